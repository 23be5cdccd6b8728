#include "velmo_system/mic_feeder.hpp"

namespace velmo_system::macos_mic {

hal::Status record_proc(hal::ObjectId, const hal::TimeStamp*, const hal::BufferList* input,
                        const hal::TimeStamp* input_time, hal::BufferList*, const hal::TimeStamp*,
                        void* client_data) {
    if (input == nullptr || input->count == 0 || client_data == nullptr) return 0;
    auto& rec = *static_cast<Recorder*>(client_data);
    const hal::Buffer& b = input->buffers[0];
    const std::size_t c = b.channels == 0 ? 1 : b.channels;
    const std::size_t samples = b.data == nullptr ? 0 : b.byte_size / sizeof(float);
    const auto* data = static_cast<const float*>(b.data);
    // Only this procedure writes the count: relaxed reads of it are exact.
    std::size_t count = rec.count.load(std::memory_order_relaxed);
    if (count == 0 && input_time != nullptr) rec.first_host_time = input_time->host_time;
    const std::size_t frames = samples / c;
    for (std::size_t f = 0; f < frames && count < rec.samples.size(); ++f)
        rec.samples[count++] = data[f * c];
    // Release: a reader that sees the count sees the samples it counts.
    rec.count.store(count, std::memory_order_release);
    return 0;
}

}  // namespace velmo_system::macos_mic
