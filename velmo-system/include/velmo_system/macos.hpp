// Reading and writing audio hardware properties with errors the services
// can show: every status goes through `check`, which renders a failure as
// "<what> failed (<code>)", the code as a quoted four-character code when
// all four bytes are printable ASCII other than a space ('!obj'), else as a
// signed decimal (-50, 1682533920).
//
//   auto rate = macos::get<double>(dev, hal::kNominalSampleRate, hal::kScopeGlobal,
//                                  "reading the sample rate");
//   if (!rate) return velmo::Err(rate.error());
//
// Stateless; any thread may call these, but never an IO procedure (the
// hardware layer takes locks and may allocate). Element is always the main
// one and no qualifier is passed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "hal/hal.hpp"
#include "velmo/result.hpp"
#include "velmo_system/error.hpp"

namespace velmo_system::macos {

// "'!obj'" or "-50": the status as `check` shows it.
std::string status_text(hal::Status status);

// Status 0 succeeds; anything else is Error::Message "<what> failed (<code>)".
velmo::Result<void, Error> check(std::string_view what, hal::Status status);

// Reads a fixed-size property value (data size = sizeof(T)).
template <class T>
velmo::Result<T, Error> get(hal::ObjectId object, hal::Selector selector, hal::Scope scope,
                            std::string_view what) {
    static_assert(std::is_trivially_copyable_v<T>);
    T value{};
    std::uint32_t size = sizeof(T);
    const hal::PropertyAddress address{selector, scope, hal::kElementMain};
    auto st = check(what, hal::get_property_data(object, address, 0, nullptr, &size, &value));
    if (!st) return velmo::Err(std::move(st).error());
    return value;
}

// Writes a u32 property value.
velmo::Result<void, Error> set(hal::ObjectId object, hal::Selector selector, hal::Scope scope,
                               std::uint32_t value, std::string_view what);

// Reads a string property (global scope). A null reference is
// Error::Message "<what>: empty". Units that cannot be converted become
// U+FFFD, so the text is always valid UTF-8.
velmo::Result<std::string, Error> get_string(hal::ObjectId object, hal::Selector selector,
                                             std::string_view what);

// The string's text, converted 32 bytes at a time, every unconvertible unit
// replaced by U+FFFD. Does not release the string.
std::string to_utf8(const hal::cf::String& string);

// Number of input streams of `device`; 0 when the size query fails.
std::uint32_t stream_count(hal::ObjectId device);

}  // namespace velmo_system::macos
