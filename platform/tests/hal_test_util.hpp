// Helpers shared by the audio layer's tests.
#pragma once

#include <cstdint>
#include <string>

#include "hal/hal.hpp"
#include "hal/sim.hpp"

namespace haltest {

// The display name is derived from the uid, so "spk" becomes "spk name".
inline hal::sim::DeviceSpec output_device(std::string uid, std::uint32_t buffer = 512) {
    hal::sim::DeviceSpec d;
    d.uid = uid;
    d.name = uid + " name";
    d.output_channels = 2;
    d.buffer_frames = buffer;
    return d;
}

// Output channels are set to 0 outright, so the device is a pure microphone whatever DeviceSpec
// defaults to.
inline hal::sim::DeviceSpec input_device(std::string uid, std::uint32_t channels = 1) {
    hal::sim::DeviceSpec d;
    d.uid = uid;
    d.name = uid + " name";
    d.input_channels = channels;
    d.output_channels = 0;
    return d;
}

template <class T>
hal::Status read(hal::ObjectId object, hal::Selector selector, T& out,
                 hal::Scope scope = hal::kScopeGlobal) {
    // The size goes in by pointer, preset to sizeof(T), and what the call leaves there is dropped.
    // Only the returned status tells a caller whether to use out.
    std::uint32_t size = sizeof(T);
    return hal::get_property_data(object, {selector, scope, hal::kElementMain}, 0, nullptr, &size,
                                  &out);
}

inline std::string read_string(hal::ObjectId object, hal::Selector selector) {
    hal::cf::StringRef s = nullptr;
    if (read(object, selector, s) != hal::kNoError || !s) return "<none>";
    auto owned = hal::cf::Ref<hal::cf::String>::adopt(s);
    return owned->to_utf8_lossy();
}

}  // namespace haltest

namespace haltest {

// World time moves when a test calls advance(). The world_id names the state that processes share.
inline hal::sim::Config manual(std::string world_id = {}) {
    hal::sim::Config c;
    c.mode = hal::sim::ClockMode::Manual;
    c.world_id = std::move(world_id);
    return c;
}

inline hal::sim::Config realtime() {
    hal::sim::Config c;
    c.mode = hal::sim::ClockMode::Realtime;
    return c;
}

inline hal::sim::Fault fault(hal::sim::Operation op, hal::Selector selector, hal::Status status,
                             int count = -1) {
    hal::sim::Fault f;
    f.operation = op;
    f.selector = selector;
    f.status = status;
    f.count = count;
    return f;
}

}  // namespace haltest
