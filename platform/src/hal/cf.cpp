/*
 * Builds reference-counted strings, numbers, booleans, arrays and dictionaries, and converts text
 * between the callers' UTF-8 and the UTF-16 that strings hold. A container retains the values it
 * keeps and releases them when destroyed, so freeing an outer container can free a whole tree.
 * Lookups and casts hand out plain pointers without adding a reference, so such a pointer is good
 * only while something else keeps the object alive.
 */
#include "hal/cf.hpp"

#include <algorithm>

namespace hal::cf {

// Relaxed order is enough: the caller already holds a reference, so the object cannot vanish, and
// the increment publishes no data.
const Object* retain(const Object* object) noexcept {
    if (object) object->count_.fetch_add(1, std::memory_order_relaxed);
    return object;
}

void release(const Object* object) noexcept {
    if (!object) return;
    // acq_rel: the last releaser must see every write made through other refs.
    if (object->count_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete object;
}

namespace {

// Expects a code point that is not a surrogate; callers replace unpaired ones or stop at them
// first. U+20AC takes the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

bool is_high(char16_t u) {
    return u >= 0xD800 && u <= 0xDBFF;
}
bool is_low(char16_t u) {
    return u >= 0xDC00 && u <= 0xDFFF;
}

// Decodes UTF-8 into UTF-16; malformed sequences become U+FFFD.
std::u16string from_utf8(std::string_view s) {
    std::u16string out;
    // UTF-16 never needs more units than UTF-8 has bytes, and a malformed byte gives one unit, so
    // this reservation suffices.
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        auto b = static_cast<unsigned char>(s[i]);
        char32_t c = 0xFFFD;
        std::size_t len = 1;
        if (b < 0x80) {
            c = b;
        } else {
            std::size_t need = (b & 0xE0) == 0xC0   ? 2
                               : (b & 0xF0) == 0xE0 ? 3
                               : (b & 0xF8) == 0xF0 ? 4
                                                    : 0;
            // A sequence cut off by the end of the input stays U+FFFD with length 1, so decoding
            // resumes at the very next byte.
            if (need && i + need <= s.size()) {
                char32_t v = b & (0x7F >> need);
                bool ok = true;
                for (std::size_t k = 1; k < need; ++k) {
                    auto cb = static_cast<unsigned char>(s[i + k]);
                    if ((cb & 0xC0) != 0x80) {
                        ok = false;
                        break;
                    }
                    v = (v << 6) | (cb & 0x3F);
                }
                // The smallest value allowed per length, which refuses overlong forms: C0 80
                // decodes to 0, below 0x80, so each of its two bytes becomes U+FFFD.
                const char32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
                if (ok && v >= min[need] && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF)) {
                    c = v;
                    len = need;
                }
            }
        }
        // Splits into a surrogate pair: U+1F600 less 0x10000 is F600, giving D83D and DE00.
        if (c >= 0x10000) {
            c -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (c >> 10));
            out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
        i += len;
    }
    return out;
}

}  // namespace

Ref<String> String::create(std::string_view utf8) {
    return Ref<String>::adopt(new String(from_utf8(utf8)));
}

Ref<String> String::create_utf16(std::u16string_view units) {
    return Ref<String>::adopt(new String(std::u16string(units)));
}

// Converts whole characters until the range ends, the buffer is full or an unpaired surrogate
// appears, and returns the units consumed so that a caller can continue from there. With room for
// 4 bytes, "a€€" writes 4 and returns 2. No terminator is written.
std::size_t String::get_utf8(std::size_t start, std::size_t count, char* out, std::size_t capacity,
                             std::size_t* bytes_written) const noexcept {
    // Clamping count before the addition keeps a huge count from wrapping the sum around.
    std::size_t end = std::min(units_.size(), start + std::min(count, units_.size()));
    std::size_t i = std::min(start, units_.size());
    std::size_t used = 0;
    while (i < end) {
        char16_t u = units_[i];
        char32_t c = u;
        std::size_t units = 1;
        if (is_high(u)) {
            // A pair split by the end of the requested range stops the conversion too.
            if (i + 1 >= end || !is_low(units_[i + 1])) break;
            c = 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(units_[i + 1]) - 0xDC00);
            units = 2;
        } else if (is_low(u)) {
            break;
        }
        std::size_t need = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
        if (used + need > capacity) break;
        std::string tmp;
        append_utf8(tmp, c);
        std::copy(tmp.begin(), tmp.end(), out + used);
        used += need;
        i += units;
    }
    if (bytes_written) *bytes_written = used;
    return i - std::min(start, units_.size());
}

bool String::equals(std::string_view utf8) const {
    return units_ == from_utf8(utf8);
}

std::string String::to_utf8_lossy() const {
    std::string out;
    for (std::size_t i = 0; i < units_.size(); ++i) {
        char16_t u = units_[i];
        if (is_high(u) && i + 1 < units_.size() && is_low(units_[i + 1])) {
            append_utf8(
                out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(units_[i + 1]) - 0xDC00));
            ++i;
        } else if (is_high(u) || is_low(u)) {
            append_utf8(out, 0xFFFD);
        } else {
            append_utf8(out, u);
        }
    }
    return out;
}

Ref<Number> Number::create_i64(std::int64_t v) {
    return Ref<Number>::adopt(new Number(v, 0.0, false));
}

Ref<Number> Number::create_f64(double v) {
    return Ref<Number>::adopt(new Number(0, v, true));
}

struct BooleanStorage {
    // Never released below one, so never freed.
    static const Boolean* value(bool v) {
        static const Boolean* t = new Boolean(true);
        static const Boolean* f = new Boolean(false);
        return v ? t : f;
    }
};

const Boolean* Boolean::get(bool v) noexcept {
    return BooleanStorage::value(v);
}

Ref<Array> Array::create(std::initializer_list<const Object*> items) {
    return create(std::vector<const Object*>(items));
}

Ref<Array> Array::create(const std::vector<const Object*>& items) {
    // An item listed twice is retained twice, matching the destructor, which releases once per
    // slot.
    for (auto* o : items) retain(o);
    return Ref<Array>::adopt(new Array(items));
}

Array::~Array() {
    for (auto* o : items_) release(o);
}

Ref<Dictionary> Dictionary::create(std::initializer_list<Entry> entries) {
    return create(std::vector<Entry>(entries));
}

Ref<Dictionary> Dictionary::create(const std::vector<Entry>& entries) {
    std::vector<std::pair<std::string, const Object*>> e;
    for (const auto& [k, v] : entries) {
        // Retained before the old value is released, since both may be the same object. On a
        // duplicate key the last value wins in the first one's place: a=1, b=2, a=3 gives a=3,
        // b=2.
        retain(v);
        auto it = std::find_if(e.begin(), e.end(), [&](const auto& p) { return p.first == k; });
        if (it != e.end()) {
            release(it->second);
            it->second = v;
        } else {
            e.emplace_back(std::string(k), v);
        }
    }
    return Ref<Dictionary>::adopt(new Dictionary(std::move(e)));
}

const Object* Dictionary::find(std::string_view key) const noexcept {
    for (const auto& [k, v] : entries_)
        if (k == key) return v;
    // A key stored with a null value gives the same answer as a missing key.
    return nullptr;
}

Dictionary::~Dictionary() {
    for (auto& [k, v] : entries_) release(v);
}

const String* as_string(const Object* o) noexcept {
    return o && o->type() == TypeId::String ? static_cast<const String*>(o) : nullptr;
}
const Number* as_number(const Object* o) noexcept {
    return o && o->type() == TypeId::Number ? static_cast<const Number*>(o) : nullptr;
}
const Boolean* as_boolean(const Object* o) noexcept {
    return o && o->type() == TypeId::Boolean ? static_cast<const Boolean*>(o) : nullptr;
}
const Array* as_array(const Object* o) noexcept {
    return o && o->type() == TypeId::Array ? static_cast<const Array*>(o) : nullptr;
}
const Dictionary* as_dictionary(const Object* o) noexcept {
    return o && o->type() == TypeId::Dictionary ? static_cast<const Dictionary*>(o) : nullptr;
}

}  // namespace hal::cf
