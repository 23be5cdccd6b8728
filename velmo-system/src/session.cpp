/*
 * Routes the system's sound through the processing pipeline and back to the default output device.
 * build() creates a muting tap on all other processes, joins it with the output device in a
 * private aggregate device, and starts a callback on that aggregate. The callback, io_proc, turns
 * the tap's audio into stereo chunks, runs the pipeline on them, publishes meters through Shared
 * and writes the result to the output. Each resource is stored in the Session as soon as it
 * exists, so the destructor can undo a partial build as well as a complete one.
 */
#include "velmo_system/session.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "velmo_system/macos.hpp"
#include "velmo_system/tcc.hpp"

namespace velmo_system::macos {
namespace {

using velmo::Err;

constexpr std::uint32_t kWantedBufferFrames = 256;
// Used only for the reported latency and detail text when the real size cannot be read; the device
// is never set to it.
constexpr std::uint32_t kFallbackBufferFrames = 512;
constexpr auto kFirstCallbackWait = std::chrono::milliseconds(500);
constexpr auto kFirstCallbackPoll = std::chrono::milliseconds(10);
// Room for one chunk of interleaved stereo, two floats per frame. io_proc relies on this by never
// processing more than kMaxChunkFrames at once.
constexpr std::size_t kScratchSamples = 2 * kMaxChunkFrames;

const char* const kNoOutput = "there is no output device";
const char* const kUnknownProcess = "Core Audio does not know this process yet";

// Shortest decimal that reads back as the same double: 48000, not 48000.0.
std::string shortest(double v) {
    // Ample for the shortest form of any double. to_chars writes no terminating zero, so the
    // string is built from the end pointer.
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

std::uint32_t round_rate(double rate) {
    if (!(rate > 0.0)) return 0;        // NaN and negatives
    const double r = std::round(rate);  // halves away from zero
    // Converting an out-of-range double to an integer is undefined, so large values and infinity
    // are capped before the cast.
    if (r >= 4294967295.0) return 4294967295u;
    return static_cast<std::uint32_t>(r);
}

// Same limits as round_rate(), but fractions are dropped: 512.9 gives 512, which keeps an upper
// bound from being exceeded.
std::uint32_t clamp_u32(double v) {
    if (!(v > 0.0)) return 0;
    if (v >= 4294967295.0) return 4294967295u;
    return static_cast<std::uint32_t>(v);  // truncates
}

// Largest absolute value, so {-0.8, 0.5} gives 0.8. An empty span gives 0.
float peak(std::span<const float> samples) noexcept {
    float p = 0.0f;
    for (float s : samples) {
        const float a = std::fabs(s);
        if (a > p) p = a;  // NaN never compares greater
    }
    return p;
}

}  // namespace

// For example "tap 44100 Hz x2 → 48000 Hz, 256 frame buffers".
std::string detail_line(double tap_rate, std::uint32_t tap_channels, std::uint32_t rate,
                        std::uint32_t buffer_frames) {
    return "tap " + shortest(tap_rate) + " Hz x" + std::to_string(tap_channels) + " \u2192 " +
           std::to_string(rate) + " Hz, " + std::to_string(buffer_frames) + " frame buffers";
}

// On success the session is already running. May block for about half a second while waiting for
// the first callback, so it belongs on a thread that can afford that.
velmo::Result<std::unique_ptr<Session>, Error> Session::build(
    const std::optional<std::vector<std::uint8_t>>& model, const std::shared_ptr<Shared>& shared,
    const Notifier& notifier) {
    // The session tears down whatever it holds when this returns early.
    std::unique_ptr<Session> s(new Session());

    const tcc::Tcc& entries = tcc::get();
    // Any nonzero answer ends the build before Core Audio is asked for anything. Without a
    // preflight function the check is skipped, and the wait for a first callback further down can
    // still report a denial.
    if (entries.preflight != nullptr &&
        entries.preflight(std::string(kAudioCaptureService).c_str(), nullptr) != 0) {
        return Err(Error::system_audio_denied());
    }

    auto out_dev = get<hal::ObjectId>(hal::kSystemObject, hal::kDefaultOutputDevice,
                                      hal::kScopeGlobal, "reading the default output device");
    if (!out_dev) return Err(std::move(out_dev).error());
    const hal::ObjectId output = *out_dev;
    // The read can succeed and still yield object 0 when no device exists. This error is not a
    // denial, so the supervisor keeps wanted set and tries again when a device appears.
    if (output == 0) return Err(Error::message(kNoOutput));

    auto uid = get_string(output, hal::kDeviceUid, "reading the output device id");
    if (!uid) return Err(std::move(uid).error());
    auto name = get_string(output, hal::kName, "reading the output device name");
    // The name is for display only, so failing to read it falls back to the id instead of failing
    // the build.
    const std::string device_name = name ? *name : *uid;

    const std::int32_t pid = static_cast<std::int32_t>(getpid());
    hal::ObjectId process = 0;
    {
        std::uint32_t size = sizeof process;
        const hal::PropertyAddress addr{hal::kTranslatePidToProcess, hal::kScopeGlobal,
                                        hal::kElementMain};
        auto st = check(
            "finding this process in Core Audio",
            hal::get_property_data(hal::kSystemObject, addr, sizeof pid, &pid, &size, &process));
        if (!st) return Err(std::move(st).error());
        // As with the device, a successful call may return 0, and the tap could then not exclude
        // this process.
        if (process == 0) return Err(Error::message(kUnknownProcess));
    }

    // This process is left out of the tap because it plays the processed sound; otherwise its own
    // output would be captured again.
    hal::TapDescription tap_desc = hal::TapDescription::stereo_global_tap_excluding({process});
    tap_desc.name = kTapName;
    tap_desc.is_private = true;
    // Silences the original sound of the tapped processes, so the listener hears only what io_proc
    // writes and not both versions.
    tap_desc.mute_behavior = hal::TapMuteBehavior::Muted;
    const std::string tap_uuid = tap_desc.uuid_string();
    {
        auto st = check("creating the audio tap", hal::create_process_tap(tap_desc, &s->tap_));
        if (!st) return Err(std::move(st).error());
    }

    // Only feeds the detail text, yet a failed read still ends the build.
    auto tap_format = get<hal::StreamDescription>(s->tap_, hal::kTapFormat, hal::kScopeGlobal,
                                                  "reading the tap format");
    if (!tap_format) return Err(std::move(tap_format).error());

    {
        using namespace hal::cf;
        auto agg_uid = String::create(std::string(kAggregateUidPrefix) + tap_uuid);
        auto agg_name = String::create(kAggregateName);
        auto main_uid = String::create(*uid);
        auto one = Number::create_i64(1);
        auto zero = Number::create_i64(0);
        // The real output device is the only sub-device and also the main one, so the aggregate
        // plays through it and follows its clock.
        auto sub = Dictionary::create({{hal::kSubDeviceUidKey, main_uid.get()}});
        auto subs = Array::create({sub.get()});
        auto tap_uid = String::create(tap_uuid);
        // Tap and device may run on different clocks; drift compensation keeps the tap aligned
        // with the main device.
        auto tap_entry =
            Dictionary::create({{hal::kSubTapUidKey, tap_uid.get()},
                                {hal::kSubTapDriftCompensationKey, Boolean::get(true)}});
        auto taps = Array::create({tap_entry.get()});
        auto desc = Dictionary::create({
            {hal::kAggregateNameKey, agg_name.get()},
            {hal::kAggregateUidKey, agg_uid.get()},
            {hal::kAggregateMainSubDeviceKey, main_uid.get()},
            {hal::kAggregateIsPrivateKey, one.get()},
            {hal::kAggregateIsStackedKey, zero.get()},
            {hal::kAggregateTapAutoStartKey, one.get()},
            {hal::kAggregateSubDeviceListKey, subs.get()},
            {hal::kAggregateTapListKey, taps.get()},
        });
        auto st = check("creating the aggregate device",
                        hal::create_aggregate_device(desc.get(), &s->aggregate_));
        if (!st) return Err(std::move(st).error());
    }

    // Taken from the aggregate, not from the tap, because the callback runs at the aggregate's
    // rate.
    auto nominal = get<double>(s->aggregate_, hal::kNominalSampleRate, hal::kScopeGlobal,
                               "reading the sample rate");
    if (!nominal) return Err(std::move(nominal).error());
    const std::uint32_t rate = round_rate(*nominal);

    // Created before the callback is installed, so the setup work stays off the audio thread.
    auto pipeline = Pipeline::with_channels(rate, 2, model, shared);
    if (!pipeline) return Err(std::move(pipeline).error());

    // Buffer size: 256 frames within what the device allows; failures here
    // only mean the device keeps its own size.
    {
        auto range = get<hal::ValueRange>(s->aggregate_, hal::kBufferFrameSizeRange,
                                          hal::kScopeGlobal, "reading the buffer size range");
        const hal::ValueRange r = range ? *range : hal::ValueRange{};
        const std::uint32_t lo = clamp_u32(r.minimum);
        const std::uint32_t hi = clamp_u32(r.maximum);
        // A range of 512 to 4096 gives 512, and one of 14 to 128 gives 128. The inner max is
        // needed because std::clamp is undefined when the lower bound exceeds the upper.
        const std::uint32_t wanted = std::clamp(kWantedBufferFrames, lo, std::max(lo, hi));
        if (hi > 0) {
            (void)set(s->aggregate_, hal::kBufferFrameSize, hal::kScopeGlobal, wanted,
                      "setting the buffer size");
        }
    }
    // Read back because the device may have refused or adjusted the requested size.
    auto frames = get<std::uint32_t>(s->aggregate_, hal::kBufferFrameSize, hal::kScopeGlobal,
                                     "reading the buffer size");
    const std::uint32_t buffer_frames = frames ? *frames : kFallbackBufferFrames;
    // Asked of the real output device, not the aggregate. A failed read counts as 0.
    auto lat = get<std::uint32_t>(output, hal::kLatency, hal::kScopeOutput, "latency");
    auto safety = get<std::uint32_t>(output, hal::kSafetyOffset, hal::kScopeOutput, "safety");
    const std::uint32_t device_latency = lat ? *lat : 0;
    const std::uint32_t safety_offset = safety ? *safety : 0;

    const Bridge* bridge = (*pipeline)->bridge();
    // Bridge latency, plus 20 ms worth of frames, plus two buffers. At 48000 Hz with 256 frame
    // buffers and no bridge this is 960 + 512 = 1472 frames, or about 30.7 ms.
    const std::uint64_t q = (bridge ? bridge->latency() : 0) + rate / 50 +
                            2 * static_cast<std::uint64_t>(buffer_frames);
    s->latency_frames_ = q;
    s->buffer_frames_ = buffer_frames;
    const float rate_f = static_cast<float>(rate);
    s->info_.device = device_name;
    s->info_.detail =
        detail_line(tap_format->sample_rate, tap_format->channels_per_frame, rate, buffer_frames);
    s->info_.backend = kBackend;
    s->info_.sample_rate = rate;
    s->info_.latency_ms = static_cast<float>(q) * 1000.0f / rate_f;
    s->info_.engine_latency_ms = 0.0f;
    // Reported apart from latency_ms, which does not include it. Widening to 64 bits keeps the sum
    // from wrapping; 100 + 44 frames at 48000 Hz give 3 ms.
    s->info_.device_latency_ms =
        static_cast<float>(static_cast<std::uint64_t>(device_latency) + safety_offset) * 1000.0f /
        rate_f;

    auto state = std::make_unique<IoState>();
    state->pipeline = std::move(*pipeline);
    // Scratch memory is allocated here so that the callback itself never has to.
    state->input.assign(kScratchSamples, 0.0f);
    state->output.assign(kScratchSamples, 0.0f);
    // The number of input buffers the callback skips to reach the tap: a count of 1 makes it read
    // buffers[1].
    state->tap_index = stream_count(output);
    // The session must own the state before the next step, which hands Core Audio a raw pointer to
    // it.
    s->io_state_ = std::move(state);

    {
        auto st = check(
            "installing the audio callback",
            hal::device_create_io_proc_id(s->aggregate_, &io_proc, s->io_state_.get(), &s->proc_));
        if (!st) return Err(std::move(st).error());
    }
    {
        auto st = check("starting audio", hal::device_start(s->aggregate_, s->proc_));
        if (!st) return Err(std::move(st).error());
        // Set only after a successful start, so the destructor does not stop a device that never
        // ran.
        s->started_ = true;
    }

    // Without a granted answer the system may refuse the capture silently:
    // no IO callback ever comes. Give it 500 ms to show life.
    if (tcc_permission(entries, kAudioCaptureService) != Permission::Granted) {
        const auto deadline = std::chrono::steady_clock::now() + kFirstCallbackWait;
        // Relies on the counter being zero on entry. The supervisor's stop() resets it; a count
        // left from an earlier session would end this wait at once.
        while (shared->callbacks.load(std::memory_order_relaxed) == 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return Err(Error::system_audio_denied());
            }
            std::this_thread::sleep_for(kFirstCallbackPoll);
        }
    }

    {
        auto queue = dispatch::Queue::create(kRouteQueueLabel);
        Notifier notify = notifier;
        hal::ListenerBlock block([notify](std::uint32_t, const hal::PropertyAddress*) {
            if (notify) notify();
        });
        const hal::PropertyAddress addr{hal::kDefaultOutputDevice, hal::kScopeGlobal,
                                        hal::kElementMain};
        // A failure here is tolerated: audio already runs, and the empty listener_ tells the
        // destructor there is nothing to remove.
        if (hal::add_property_listener(hal::kSystemObject, addr, queue, block) == hal::kNoError) {
            s->listener_queue_ = std::move(queue);
            s->listener_ = std::move(block);
        }
    }
    return s;
}

// Undoes build() roughly in reverse. Zero, null or false members mark steps that were never
// reached, so every release is conditional.
Session::~Session() {
    if (listener_) {
        const hal::PropertyAddress addr{hal::kDefaultOutputDevice, hal::kScopeGlobal,
                                        hal::kElementMain};
        (void)hal::remove_property_listener(hal::kSystemObject, addr, listener_queue_, listener_);
        listener_ = {};
        listener_queue_ = {};
    }
    if (started_) (void)hal::device_stop(aggregate_, proc_);
    if (proc_ != nullptr) (void)hal::device_destroy_io_proc_id(aggregate_, proc_);
    // Freed only after the callback is stopped and destroyed, because io_proc uses this memory
    // through a raw pointer.
    io_state_.reset();
    // The aggregate refers to the tap, so it goes first.
    if (aggregate_ != 0) (void)hal::destroy_aggregate_device(aggregate_);
    if (tap_ != 0) (void)hal::destroy_process_tap(tap_);
}

// Runs on Core Audio's IO thread, where a late return is audible, so it uses preallocated scratch
// memory, atomics and a capture lock it only tries to take.
hal::Status io_proc(hal::ObjectId, const hal::TimeStamp*, const hal::BufferList* input,
                    const hal::TimeStamp*, hal::BufferList* output, const hal::TimeStamp*,
                    void* client_data) {
    if (output == nullptr || output->count == 0 || client_data == nullptr) return 0;
    auto& st = *static_cast<IoState*>(client_data);
    Pipeline& pipeline = *st.pipeline;
    Shared& shared = *pipeline.shared();
    const std::uint32_t rate = pipeline.rate();

    hal::Buffer& out = output->buffers[0];
    // A channel count of 0 is read as 1 to avoid dividing by zero. 2048 bytes with 2 channels are
    // 512 samples, or 256 frames; a null buffer gives 0 frames and skips the loop.
    const std::size_t out_ch = out.channels == 0 ? 1 : out.channels;
    const std::size_t out_samples = out.data == nullptr ? 0 : out.byte_size / sizeof(float);
    const std::size_t out_frames = out_samples / out_ch;
    auto* out_data = static_cast<float*>(out.data);

    // A tap buffer with no data counts as no frames.
    const float* tap = nullptr;
    std::size_t tap_ch = 1;
    std::size_t tap_frames = 0;
    if (input != nullptr && input->count > st.tap_index) {
        const hal::Buffer& b = input->buffers[st.tap_index];
        if (b.data != nullptr) {
            tap = static_cast<const float*>(b.data);
            tap_ch = b.channels == 0 ? 1 : b.channels;
            tap_frames = (b.byte_size / sizeof(float)) / tap_ch;
        }
    }

    // Splits the buffer to fit the scratch memory: kMaxChunkFrames + 10 frames take two passes,
    // the second with n = 10.
    for (std::size_t done = 0; done < out_frames;) {
        const std::size_t n = std::min(kMaxChunkFrames, out_frames - done);
        float* in = st.input.data();
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t f = done + i;
            float l = 0.0f;
            float r = 0.0f;
            // Frames the tap did not deliver stay silent, so the output is still filled
            // completely. Mono is copied to both sides; beyond two channels only the first two are
            // used, so frame 3 of a 4-channel tap reads samples 12 and 13.
            if (tap != nullptr && f < tap_frames) {
                l = tap[f * tap_ch];
                r = tap_ch == 1 ? l : tap[f * tap_ch + 1];
            }
            in[2 * i] = l;
            in[2 * i + 1] = r;
        }
        const auto t0 = std::chrono::steady_clock::now();
        const std::span<const float> chunk_in(in, 2 * n);
        const std::span<float> chunk_out(st.output.data(), 2 * n);
        pipeline.process(chunk_in, chunk_out);

        (void)shared.capture_chunk(rate, chunk_in, chunk_out);

        const float in_peak = peak(chunk_in);
        // Relaxed order suffices because each meter stands alone; a reader may see values from
        // neighbouring chunks.
        shared.in_peak.store(in_peak, std::memory_order_relaxed);
        shared.out_peak.store(peak(chunk_out), std::memory_order_relaxed);
        // On near-silent input the meter shows 0 instead of the engine's value.
        shared.voice.store(in_peak > 0.0001f ? pipeline.engine().voice() : 0.0f,
                           std::memory_order_relaxed);
        shared.callbacks.fetch_add(1, std::memory_order_relaxed);
        shared.frames.fetch_add(n, std::memory_order_relaxed);
        // Counts consecutive chunks whose peak is exactly zero; one audible chunk starts it over.
        if (in_peak == 0.0f) {
            shared.silent_blocks.fetch_add(1, std::memory_order_relaxed);
        } else {
            shared.silent_blocks.store(0, std::memory_order_relaxed);
        }

        // Load is processing time over the chunk's playing time, smoothed by 2% per chunk. With
        // 480 frames at 48000 Hz (10 ms) and 1 ms of work the ratio is 0.1, which moves a load of
        // 0 to 0.002. Time spent copying to the output below is not included.
        const double block = rate > 0 ? static_cast<double>(n) / rate : 0.0;
        if (block > 0.0) {
            const auto dt = std::chrono::steady_clock::now() - t0;
            const double elapsed = std::max(0.0, std::chrono::duration<double>(dt).count());
            const float ratio = static_cast<float>(elapsed / block);
            pipeline.load += (ratio - pipeline.load) * 0.02f;
            shared.load.store(pipeline.load, std::memory_order_relaxed);
        }

        const float* res = st.output.data();
        if (out_data != nullptr) {
            float* dst = out_data + done * out_ch;
            if (out.channels < 2) {
                for (std::size_t i = 0; i < n; ++i) {
                    // Mono output gets the average of both sides: 0.8 and 0.4 give 0.6.
                    dst[i * out_ch] = (res[2 * i] + res[2 * i + 1]) * 0.5f;
                }
            } else {
                for (std::size_t i = 0; i < n; ++i) {
                    dst[i * out_ch] = res[2 * i];
                    dst[i * out_ch + 1] = res[2 * i + 1];
                    // Channels past the stereo pair are silenced so they do not play stale data.
                    for (std::size_t c = 2; c < out_ch; ++c) dst[i * out_ch + c] = 0.0f;
                }
            }
        }
        done += n;
    }

    // Only the first output buffer carries sound; the others are zeroed for the same reason.
    for (std::uint32_t b = 1; b < output->count; ++b) {
        hal::Buffer& extra = output->buffers[b];
        if (extra.data != nullptr) {
            std::memset(extra.data, 0, (extra.byte_size / sizeof(float)) * sizeof(float));
        }
    }
    return 0;
}

}  // namespace velmo_system::macos
