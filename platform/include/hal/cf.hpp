// Reference-counted immutable values that audio properties carry: strings
// (UTF-16), numbers, booleans, arrays and dictionaries.
//
// Ownership follows the create/retain/release rule: a `create_*` call or a
// property read that returns a reference gives the caller one reference,
// which the caller gives back with `release`. `Ref<T>` does that
// automatically. Containers retain what they hold. Values are immutable, so
// any thread may read them; counts are atomic. Creating allocates; nothing
// here is for audio threads.
//
//   cf::Ref<cf::String> uid = cf::String::create("ca.durnix.velmo.mic");
//   auto tap = cf::Dictionary::create({{"uid", uid.get()}, {"drift", cf::Boolean::get(true)}});
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hal::cf {

enum class TypeId : std::uint8_t { String, Number, Boolean, Array, Dictionary };

class Object {
public:
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;
    TypeId type() const noexcept { return type_; }
    // Current count, for ownership tests.
    long retain_count() const noexcept { return count_.load(std::memory_order_relaxed); }

protected:
    explicit Object(TypeId type) noexcept : type_(type) {}
    virtual ~Object() = default;

private:
    friend const Object* retain(const Object*) noexcept;
    friend void release(const Object*) noexcept;
    const TypeId type_;
    mutable std::atomic<long> count_{1};
};

// Both accept null and do nothing then. `retain` returns its argument.
const Object* retain(const Object* object) noexcept;
void release(const Object* object) noexcept;

template <class T>
const T* retain(const T* object) noexcept {
    retain(static_cast<const Object*>(object));
    return object;
}

// Owns one reference.
template <class T>
class Ref {
public:
    Ref() = default;
    // Takes over a reference the caller owns (from create or a property read).
    static Ref adopt(const T* p) noexcept { return Ref(p); }
    // Adds a reference of its own.
    static Ref share(const T* p) noexcept { return Ref(retain(p)); }
    Ref(const Ref& o) noexcept : p_(retain(o.p_)) {}
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~Ref() { release(p_); }
    const T* get() const noexcept { return p_; }
    const T* operator->() const noexcept { return p_; }
    const T& operator*() const noexcept { return *p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    // Hands the reference to the caller.
    const T* leak() noexcept { return std::exchange(p_, nullptr); }

private:
    explicit Ref(const T* p) noexcept : p_(p) {}
    const T* p_ = nullptr;
};

class String final : public Object {
public:
    static Ref<String> create(std::string_view utf8);  // invalid UTF-8 bytes become U+FFFD
    static Ref<String> create_utf16(std::u16string_view units);

    // Length in UTF-16 units.
    std::size_t length() const noexcept { return units_.size(); }
    const std::u16string& units() const noexcept { return units_; }

    // Piecewise conversion to UTF-8. Converts units from `start`, at most
    // `count` of them, into `out` (room for `capacity` bytes); it stops before
    // the first unit that cannot be converted (a lone surrogate) or whose
    // bytes would not fit. Returns the number of units consumed and sets
    // `*bytes_written`. A return of 0 with units left means the unit at
    // `start` is unconvertible (or `capacity` is below 4).
    std::size_t get_utf8(std::size_t start, std::size_t count, char* out, std::size_t capacity,
                         std::size_t* bytes_written) const noexcept;

    bool equals(std::string_view utf8) const;
    // Whole text with every unconvertible unit as U+FFFD (for tools and tests).
    std::string to_utf8_lossy() const;

private:
    explicit String(std::u16string units) : Object(TypeId::String), units_(std::move(units)) {}
    const std::u16string units_;
};
using StringRef = const String*;

class Number final : public Object {
public:
    static Ref<Number> create_i64(std::int64_t v);
    static Ref<Number> create_f64(double v);
    bool is_float() const noexcept { return is_float_; }
    std::int64_t as_i64() const noexcept { return is_float_ ? std::int64_t(f_) : i_; }
    double as_f64() const noexcept { return is_float_ ? f_ : double(i_); }

private:
    Number(std::int64_t i, double f, bool is_float)
        : Object(TypeId::Number), i_(i), f_(f), is_float_(is_float) {}
    const std::int64_t i_;
    const double f_;
    const bool is_float_;
};

class Boolean final : public Object {
public:
    // The two shared values; never freed (retain and release are harmless).
    static const Boolean* get(bool v) noexcept;
    bool value() const noexcept { return v_; }

private:
    friend struct BooleanStorage;
    explicit Boolean(bool v) : Object(TypeId::Boolean), v_(v) {}
    const bool v_;
};

class Array final : public Object {
public:
    // Retains every element.
    static Ref<Array> create(std::initializer_list<const Object*> items);
    static Ref<Array> create(const std::vector<const Object*>& items);
    std::size_t size() const noexcept { return items_.size(); }
    const Object* at(std::size_t i) const noexcept {
        return i < items_.size() ? items_[i] : nullptr;
    }
    ~Array() override;

private:
    explicit Array(std::vector<const Object*> items)
        : Object(TypeId::Array), items_(std::move(items)) {}
    const std::vector<const Object*> items_;
};

class Dictionary final : public Object {
public:
    using Entry = std::pair<std::string_view, const Object*>;
    // Retains every value; a later duplicate key replaces an earlier one.
    static Ref<Dictionary> create(std::initializer_list<Entry> entries);
    static Ref<Dictionary> create(const std::vector<Entry>& entries);
    std::size_t size() const noexcept { return entries_.size(); }
    // Null when absent.
    const Object* find(std::string_view key) const noexcept;
    const std::vector<std::pair<std::string, const Object*>>& entries() const noexcept {
        return entries_;
    }
    ~Dictionary() override;

private:
    explicit Dictionary(std::vector<std::pair<std::string, const Object*>> e)
        : Object(TypeId::Dictionary), entries_(std::move(e)) {}
    const std::vector<std::pair<std::string, const Object*>> entries_;
};

// Typed views of an Object (null when it is absent or of another type).
const String* as_string(const Object* o) noexcept;
const Number* as_number(const Object* o) noexcept;
const Boolean* as_boolean(const Object* o) noexcept;
const Array* as_array(const Object* o) noexcept;
const Dictionary* as_dictionary(const Object* o) noexcept;

}  // namespace hal::cf
