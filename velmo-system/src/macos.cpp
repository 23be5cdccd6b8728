/*
 * Wraps hal property calls so that failures come back as Error values with readable text. set
 * passes its status through check, which names the attempted action and renders the code with
 * status_text. get_string fetches a string reference and converts it with to_utf8, while
 * stream_count reports a failure as zero.
 */
#include "velmo_system/macos.hpp"

namespace velmo_system::macos {

namespace {
// How many UTF-8 bytes one conversion call may produce.
constexpr std::size_t kChunkBytes = 32;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
}  // namespace

// Takes the code's bytes from the highest down: 0x77686174 gives 'what' in quotes. One byte
// outside 0x21 to 0x7E, a space included, makes the whole code print as a decimal number.
std::string status_text(hal::Status status) {
    const auto code = static_cast<std::uint32_t>(status);
    char c[4];
    bool printable = true;
    for (int i = 0; i < 4; ++i) {
        c[i] = static_cast<char>((code >> (24 - 8 * i)) & 0xFF);
        const auto b = static_cast<unsigned char>(c[i]);
        printable = printable && b >= 0x21 && b <= 0x7E;
    }
    if (!printable) return std::to_string(status);
    std::string text(6, '\'');
    for (int i = 0; i < 4; ++i) text[static_cast<std::size_t>(i) + 1] = c[i];
    return text;
}

velmo::Result<void, Error> check(std::string_view what, hal::Status status) {
    if (status == hal::kNoError) return {};
    std::string text(what);
    text.append(" failed (").append(status_text(status)).append(")");
    return velmo::Err(Error::message(std::move(text)));
}

velmo::Result<void, Error> set(hal::ObjectId object, hal::Selector selector, hal::Scope scope,
                               std::uint32_t value, std::string_view what) {
    const hal::PropertyAddress address{selector, scope, hal::kElementMain};
    return check(what, hal::set_property_data(object, address, 0, nullptr, sizeof value, &value));
}

std::string to_utf8(const hal::cf::String& string) {
    std::string out;
    const std::size_t length = string.length();
    std::size_t at = 0;
    char chunk[kChunkBytes];
    while (at < length) {
        std::size_t written = 0;
        // used counts string units and written counts bytes, which differ outside ASCII, so only
        // used may advance at. Both branches below move at forward, which is what ends the loop.
        const std::size_t used = string.get_utf8(at, length - at, chunk, sizeof chunk, &written);
        out.append(chunk, written);
        if (used == 0) {
            // The unit at `at` cannot be converted (a lone surrogate): show
            // the replacement character and move past it.
            out.append(kReplacement);
            at += 1;
        } else {
            at += used;
        }
    }
    return out;
}

velmo::Result<std::string, Error> get_string(hal::ObjectId object, hal::Selector selector,
                                             std::string_view what) {
    auto ref = get<hal::cf::StringRef>(object, selector, hal::kScopeGlobal, what);
    if (!ref) return velmo::Err(std::move(ref).error());
    // A successful read can still deliver a null reference; it must be caught here because owned
    // is dereferenced below.
    if (*ref == nullptr) return velmo::Err(Error::message(std::string(what) + ": empty"));
    auto owned = hal::cf::Ref<hal::cf::String>::adopt(*ref);
    return to_utf8(*owned);
}

std::uint32_t stream_count(hal::ObjectId device) {
    std::uint32_t size = 0;
    const hal::PropertyAddress address{hal::kStreams, hal::kScopeInput, hal::kElementMain};
    if (hal::get_property_data_size(device, address, 0, nullptr, &size) != hal::kNoError) return 0;
    // Each stream id takes 4 bytes, so a size of 8 means two input streams.
    return size / 4;
}

}  // namespace velmo_system::macos
