/*
 * Moves audio between the device callbacks and the sample rings. capture_proc mixes its input to
 * mono for Capture::feed, which converts the rate if needed, pushes to the ring and wakes the
 * processing thread. render_proc pulls mono samples from a ring through jitter and spreads them
 * over the output channels; monitor_proc adds an optional converter and a fifo in between. The
 * constructors size the working buffers up front, and the callbacks work in pieces that fit them.
 * Dropped samples and underruns are counted in MicShared.
 */
#include <algorithm>
#include <cstring>

#include "velmo_system/mic_io.hpp"

namespace velmo_system::macos_mic {
namespace {

// Samples are interleaved: channel c of frame k sits at data[k * channels + c]. The defaults
// describe an empty block, and channels stays at least 1 so that it can be divided by.
struct Block {
    float* data = nullptr;
    std::size_t channels = 1;
    std::size_t frames = 0;
};

// The first buffer as frames of c channels (c = 1 when it reports 0); no
// frames when it holds fewer samples than one frame.
Block frames_of(const hal::Buffer& b) noexcept {
    Block out;
    out.channels = b.channels == 0 ? 1 : b.channels;
    const std::size_t samples = b.data == nullptr ? 0 : b.byte_size / sizeof(float);
    out.data = static_cast<float*>(b.data);
    out.frames = samples < out.channels ? 0 : samples / out.channels;
    return out;
}

// Only the first buffer gets audio, so the others are silenced instead of keeping whatever they
// held.
void zero_other_buffers(hal::BufferList* output) noexcept {
    for (std::uint32_t i = 1; i < output->count; ++i) {
        hal::Buffer& b = output->buffers[i];
        if (b.data != nullptr)
            std::memset(b.data, 0, (b.byte_size / sizeof(float)) * sizeof(float));
    }
}

// With two channels, mono[1] goes to dst[2] and dst[3].
void spread(const float* mono, std::size_t n, float* dst, std::size_t channels) noexcept {
    for (std::size_t k = 0; k < n; ++k)
        for (std::size_t c = 0; c < channels; ++c) dst[k * channels + c] = mono[k];
}

}  // namespace

Capture::Capture(std::optional<RateConverter> converter_, std::unique_ptr<MicDsp> dsp_,
                 std::shared_ptr<SpscRing> ring_, std::shared_ptr<MicShared> shared_)
    : mono(kIoChunk, 0.0f),
      converter(std::move(converter_)),
      ring(std::move(ring_)),
      shared(std::move(shared_)),
      dsp(std::move(dsp_)) {}

void Capture::push(std::span<const float> block) noexcept {
    const std::size_t dropped = ring->push(block);
    if (dropped != 0) shared->overflow.fetch_add(dropped, std::memory_order_relaxed);
    // Woken even when nothing fitted: a full ring is exactly when the thread
    // must run.
    if (dsp) dsp->wake();
}

// With a converter, samples can wait inside it until a chunk is complete, so one call may lead to
// no push or to several.
void Capture::feed(std::span<const float> samples) noexcept {
    if (!converter) {
        push(samples);
        return;
    }
    converter->push(samples, [this](std::span<const float> chunk) { push(chunk); });
}

Render::Render(std::shared_ptr<SpscRing> ring_, std::shared_ptr<MicShared> shared_)
    : scratch(kIoChunk, 0.0f), ring(std::move(ring_)), shared(std::move(shared_)) {
    jitter.watch_first = jitter.rate / 4;
}

MonitorIo::MonitorIo(std::shared_ptr<SpscRing> ring_, std::optional<RateConverter> converter_)
    : fifo(kMonitorFifo), converter(std::move(converter_)), ring(std::move(ring_)) {
    if (!converter) {
        scratch.assign(kMonitorPull, 0.0f);
        max_pull_output_ = kMonitorPull;
        return;
    }
    const std::size_t in = converter->input_frames();
    // Never more than one converter chunk, so a pull completes at most one. With in = 480 and a
    // scratch of 480, the bound below is (479 + 480) / 480 = 1 chunk of output_frames.
    scratch.assign(std::min(in, kIoChunk), 0.0f);
    // The converter may already queue in - 1 samples; a pull of s more
    // completes at most (in - 1 + s) / in chunks.
    max_pull_output_ = ((in - 1 + scratch.size()) / in) * converter->output_frames();
}

// client_data must be the Capture itself, as it is cast unchecked. Input larger than kIoChunk
// frames is handled in several rounds, because mono holds no more than that.
hal::Status capture_proc(hal::ObjectId, const hal::TimeStamp*, const hal::BufferList* input,
                         const hal::TimeStamp*, hal::BufferList*, const hal::TimeStamp*,
                         void* client_data) {
    if (input == nullptr || input->count == 0 || client_data == nullptr) return 0;
    auto& cap = *static_cast<Capture*>(client_data);
    const Block in = frames_of(input->buffers[0]);
    const std::size_t c = in.channels;
    // Channels are averaged, not summed, so full-scale input on all of them stays within full
    // scale: 0.5 and 0.3 give 0.4.
    const float scale = 1.0f / static_cast<float>(c);
    for (std::size_t done = 0; done < in.frames;) {
        const std::size_t n = std::min(kIoChunk, in.frames - done);
        const float* src = in.data + done * c;
        float* mono = cap.mono.data();
        if (c == 1) {
            std::memcpy(mono, src, n * sizeof(float));
        } else {
            for (std::size_t k = 0; k < n; ++k) {
                float sum = 0.0f;
                for (std::size_t ch = 0; ch < c; ++ch) sum += src[k * c + ch];
                mono[k] = sum * scale;
            }
        }
        cap.feed(std::span<const float>(mono, n));
        done += n;
    }
    return 0;
}

hal::Status render_proc(hal::ObjectId, const hal::TimeStamp*, const hal::BufferList*,
                        const hal::TimeStamp*, hal::BufferList* output, const hal::TimeStamp*,
                        void* client_data) {
    if (output == nullptr || output->count == 0 || client_data == nullptr) return 0;
    zero_other_buffers(output);
    auto& r = *static_cast<Render*>(client_data);
    const Block out = frames_of(output->buffers[0]);
    for (std::size_t done = 0; done < out.frames;) {
        const std::size_t n = std::min(kIoChunk, out.frames - done);
        const std::span<float> step(r.scratch.data(), n);
        // Counts pulls that report a shortage, not missing samples, so one callback can add
        // several when it needs more than one round.
        if (r.jitter.pull(*r.ring, step))
            r.shared->underruns.fetch_add(1, std::memory_order_relaxed);
        // Publishes the current jitter target for other threads to read; relaxed order is enough
        // for a lone number that guards no other data.
        r.shared->slack.store(r.jitter.target, std::memory_order_relaxed);
        spread(step.data(), n, out.data + done * out.channels, out.channels);
        done += n;
    }
    return 0;
}

hal::Status monitor_proc(hal::ObjectId, const hal::TimeStamp*, const hal::BufferList*,
                         const hal::TimeStamp*, hal::BufferList* output, const hal::TimeStamp*,
                         void* client_data) {
    if (output == nullptr || output->count == 0 || client_data == nullptr) return 0;
    zero_other_buffers(output);
    auto& m = *static_cast<MonitorIo*>(client_data);
    const Block out = frames_of(output->buffers[0]);
    if (out.frames == 0) return 0;
    // Refill while a pull's worst-case output still fits twice: the bound is
    // what the converter can emit, which exceeds the pull when upsampling.
    const std::span<float> pull(m.scratch);
    // The first test stops once this callback is covered, the second before the fifo could
    // overflow. With a converter a pull may add nothing until a chunk completes, hence a loop and
    // not a single refill.
    while (m.fifo.size() < out.frames && m.fifo.size() + 2 * m.max_pull_output() < kMonitorFifo) {
        (void)m.jitter.pull(*m.ring, pull);
        if (!m.converter) {
            (void)m.fifo.try_push(pull);
        } else {
            m.converter->push(std::span<const float>(pull),
                              [&m](std::span<const float> chunk) { (void)m.fifo.try_push(chunk); });
        }
    }
    for (std::size_t k = 0; k < out.frames; ++k) {
        // Cleared for each frame, so a pop that writes nothing gives silence instead of repeating
        // the previous sample.
        float s = 0.0f;
        (void)m.fifo.pop(std::span<float>(&s, 1));
        for (std::size_t c = 0; c < out.channels; ++c) out.data[k * out.channels + c] = s;
    }
    return 0;
}

}  // namespace velmo_system::macos_mic
