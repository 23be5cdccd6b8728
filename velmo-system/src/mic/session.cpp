/*
 * Builds and tears down the audio route from a microphone, or from samples in file mode, to the
 * velmo loopback device. The input side gets the input ring together with the processing, whose
 * sink pushes finished blocks into the render ring and, while the monitor is on, into the monitor
 * ring as well. Device callbacks installed through install() serve the loopback device, the
 * microphone and the monitor output. build() checks the devices first, then starts processing,
 * render and input in that order. teardown() stops the input before the render side, and it also
 * copes with a session that was only partly built.
 */
#include <algorithm>
#include <cstdio>

#include "velmo_system/macos.hpp"
#include "velmo_system/mic_devices.hpp"
#include "velmo_system/mic_session.hpp"
#include "velmo_system/tcc.hpp"

namespace velmo_system::macos_mic {
namespace {

using velmo::Err;

// Assumed when a device does not report its buffer size.
constexpr std::uint32_t kFallbackBuffer = 512;
constexpr std::int32_t kPreflightDenied = 1;
constexpr const char* kFileDevice = "file (selftest)";

// Converting a double outside the target's range is undefined in C++, so both ends are cut off
// first. The negated test also sends NaN to 0; 511.9 becomes 511.
std::uint32_t saturate_u32(double v) {
    if (!(v > 0.0)) return 0;
    if (v >= 4294967295.0) return 4294967295u;
    return static_cast<std::uint32_t>(v);
}

// Needs a failing status, because the error is taken from the result without a test.
Error step_error(const char* what, hal::Status status) {
    return macos::check(what, status).error();
}

const char* engine_word(MicEngineKind kind) {
    return kind == MicEngineKind::HighQuality ? "high-quality" : "standard";
}

// The same figures as in MicService::status(), which replaces this share when the engine changes.
float engine_latency_ms(MicEngineKind kind) {
    return kind == MicEngineKind::HighQuality ? 40.0f : 20.0f;
}

// The callback gets a raw pointer to the context, so io takes ownership before the callback is
// registered and the context keeps its address while io lives. started is set once the device has
// really started, which tells a running callback from one that is merely registered.
template <class Context>
velmo::Result<std::unique_ptr<IoProc<Context>>, Error> install(hal::ObjectId device,
                                                               hal::IoProc proc,
                                                               std::unique_ptr<Context> context,
                                                               const char* installing,
                                                               const char* starting) {
    auto io = std::make_unique<IoProc<Context>>();
    io->device = device;
    io->context = std::move(context);
    hal::Status st = hal::device_create_io_proc_id(device, proc, io->context.get(), &io->id);
    if (st != hal::kNoError) {
        io->id = nullptr;
        return Err(step_error(installing, st));
    }
    st = hal::device_start(device, io->id);
    if (st != hal::kNoError) return Err(step_error(starting, st));  // io releases what it made
    io->started = true;
    return io;
}

}  // namespace

// Returns null when the registration fails. The block is emptied in that case, so the destructor
// does not try to remove a listener that was never added.
std::unique_ptr<Listener> Listener::create(hal::ObjectId object, hal::Selector selector,
                                           hal::Scope scope, Notifier notifier) {
    std::unique_ptr<Listener> l(new Listener());
    l->queue_ = dispatch::Queue::create(kListenerQueue);
    // The block keeps the notifier it was made with: a session whose
    // notifier is replaced later must not redirect its earlier listeners.
    l->block_ = hal::ListenerBlock(
        [notify = std::move(notifier)](std::uint32_t, const hal::PropertyAddress*) {
            if (notify) notify();
        });
    l->address_ = {selector, scope, hal::kElementMain};
    l->object_ = object;
    if (hal::add_property_listener(object, l->address_, l->queue_, l->block_) != hal::kNoError) {
        l->block_ = {};
        return nullptr;
    }
    return l;
}

// Removal has to name the same object, address, queue and block as the registration, which is why
// they are all kept as members.
Listener::~Listener() {
    if (block_) (void)hal::remove_property_listener(object_, address_, queue_, block_);
}

// Asks for kWantedBuffer within the device's range and returns the size read back, since the
// device may not have taken the request. With a wanted size of 256, a range of 512 to 4096 leads
// to a request for 512. Without a usable range the size is left alone and just read.
std::uint32_t set_buffer(hal::ObjectId device) {
    auto range = macos::get<hal::ValueRange>(device, hal::kBufferFrameSizeRange, hal::kScopeGlobal,
                                             "buffer range");
    if (range && range->maximum > 0.0) {
        const std::uint32_t lo = saturate_u32(range->minimum);
        const std::uint32_t hi = saturate_u32(range->maximum);
        // std::clamp requires its lower bound not to exceed the upper one; the max keeps that true
        // for a reversed range.
        const std::uint32_t wanted = std::clamp(kWantedBuffer, lo, std::max(lo, hi));
        (void)macos::set(device, hal::kBufferFrameSize, hal::kScopeGlobal, wanted, "buffer size");
    }
    auto size =
        macos::get<std::uint32_t>(device, hal::kBufferFrameSize, hal::kScopeGlobal, "buffer size");
    return size ? *size : kFallbackBuffer;
}

// Counts frames at the device's own rate, not at 48 kHz. A value that cannot be read counts as 0.
std::uint32_t device_latency(hal::ObjectId device) {
    auto lat = macos::get<std::uint32_t>(device, hal::kLatency, hal::kScopeInput, "latency");
    auto safety = macos::get<std::uint32_t>(device, hal::kSafetyOffset, hal::kScopeInput, "safety");
    return (lat ? *lat : 0) + (safety ? *safety : 0);
}

// Adds up in 48 kHz samples, so the input buffer is rescaled first: 512 frames at 44100 Hz become
// 512 * 48000 / 44100 = 557, rounded down. The cast widens the product to 64 bits before it can
// overflow. input_rate must not be 0.
std::uint64_t route_latency(std::uint32_t input_buffer, std::uint32_t input_rate,
                            std::size_t converter_latency, MicEngineKind kind,
                            std::uint32_t render_buffer) {
    const std::uint64_t path =
        kind == MicEngineKind::HighQuality ? kHighQualityPath : kStandardPath;
    return static_cast<std::uint64_t>(input_buffer) * kRouteRate / input_rate + converter_latency +
           path + render_buffer;
}

velmo::Result<std::unique_ptr<MicSession>, Error> MicSession::build(
    const MicConfig& config, const std::shared_ptr<mic::MicShared>& shared,
    std::optional<Notifier> notifier, std::optional<std::vector<float>> samples,
    std::shared_ptr<FeederClock> feeder_clock) {
    // Whatever is built is torn down when an early return drops `s`.
    std::unique_ptr<MicSession> s(new MicSession());

    const auto mic = device_for_uid(kMicUid);
    const auto loopback = device_for_uid(kLoopbackUid);
    if (!mic || !loopback) return Err(Error::driver_missing());
    s->loopback_device_ = *loopback;
    if (const std::uint32_t rate = nominal_rate(*loopback); rate != kRouteRate) {
        return Err(Error::message("the velmo Microphone driver runs at " + std::to_string(rate) +
                                  " Hz; velmo needs 48000 Hz"));
    }
    // Has to run before start_render(), which starts this very device and would make it count as
    // running. If the property cannot be read, the build goes on.
    if (auto busy = macos::get<std::uint32_t>(*loopback, hal::kDeviceIsRunningSomewhere,
                                              hal::kScopeGlobal, "running");
        busy && *busy != 0) {
        return Err(Error::message(kLoopbackBusy));
    }

    const bool file_mode = samples.has_value();
    std::optional<std::string> input_note;
    if (file_mode) {
        s->input_rate_ = kRouteRate;
    } else {
        const macos::tcc::Tcc& tcc = macos::tcc::get();
        // The preflight function can be absent, and then the check is skipped. Of its answers just
        // the denied one stops the build here.
        if (tcc.preflight != nullptr &&
            tcc.preflight(std::string(macos::kMicrophoneService).c_str(), nullptr) ==
                kPreflightDenied) {
            return Err(Error::microphone_denied());
        }
        auto input = resolve_input(config.input);
        if (!input) return Err(Error::message(input.error()));
        s->input_device_ = input->device;
        input_note = input->note;
        auto rate = macos_mic::input_rate(input->device);
        if (!rate) return Err(Error::message(rate.error()));
        s->input_rate_ = *rate;
    }

    // The rings and the flag are shared pointers, so the sink's copies keep them alive for as long
    // as the processing holds the sink.
    s->render_ring_ = SpscRing::create();
    s->monitor_ring_ = SpscRing::create();
    s->monitor_on_ = std::make_shared<std::atomic<bool>>(false);
    s->input_ring_ = SpscRing::create();
    // Runs on the processing thread: what does not fit is dropped uncounted
    // (the render side counts its underruns). Acquire pairs with the release
    // store in set_monitor, which drains the monitor ring before it.
    mic::MicDsp::Sink sink = [render = s->render_ring_, monitor = s->monitor_ring_,
                              on = s->monitor_on_](std::span<const float> block) {
        (void)render->push(block);
        if (on->load(std::memory_order_acquire)) (void)monitor->push(block);
    };
    auto dsp = mic::MicDsp::start(config, shared, s->input_ring_, std::move(sink), kWantedBuffer);
    if (!dsp) return Err(Error::message(dsp.error()));
    s->dsp_ = std::move(*dsp);
    // Read now, because start_capture() or start_feeder() moves dsp_ out of the session.
    s->kind_ = s->dsp_->starting_kind();

    std::optional<RateConverter> converter;
    if (s->input_rate_ != kRouteRate) {
        auto c = RateConverter::create(s->input_rate_, kRouteRate);
        if (!c) return Err(std::move(c).error());
        converter = std::move(*c);
    }
    // Taken before the converter is moved into the capture context. A device already at 48 kHz has
    // no converter and adds nothing.
    const std::size_t converter_latency = converter ? converter->latency() : 0;

    // The render callback starts before any input does, so the render ring already has its reader
    // when the first blocks arrive.
    if (auto r = s->start_render(shared); !r) return Err(std::move(r).error());
    std::string device_name = kFileDevice;
    std::uint32_t in_latency = 0;
    if (file_mode) {
        s->start_feeder(std::move(*samples), shared, std::move(feeder_clock));
    } else {
        if (auto r = s->start_capture(std::move(converter), shared); !r)
            return Err(std::move(r).error());
        device_name = macos_mic::name(s->input_device_);
        in_latency = device_latency(s->input_device_);
    }

    // The listeners take copies of the notifier, which is moved into the session at the end for
    // the monitor's use.
    if (notifier) s->install_listeners(*notifier);

    // A microphone's block holds a buffer's worth of samples that waited for
    // the last one; the feeder hands a file's block over the moment it is
    // due, so nothing waits on that side.
    const std::uint32_t capture_wait = file_mode ? 0 : s->input_buffer_;
    s->latency_samples_ = route_latency(capture_wait, s->input_rate_, converter_latency, s->kind_,
                                        s->render_buffer_);
    const std::string note = input_note ? "; " + *input_note : std::string();
    SessionInfo& info = s->info_;
    info.device = device_name;
    info.detail = device_name + " @ " + std::to_string(s->input_rate_) + " Hz -> " +
                  engine_word(s->kind_) + " engine 48 kHz -> velmo Microphone, " +
                  std::to_string(s->input_buffer_) + "/" + std::to_string(s->render_buffer_) +
                  " frame buffers" + note;
    info.backend = kBackend;
    info.sample_rate = s->input_rate_;
    // Samples at 48 kHz to milliseconds: 960 samples give 960 * 1000 / 48000 = 20 ms.
    info.latency_ms = static_cast<float>(s->latency_samples_) * 1000.0f / 48000.0f;
    info.engine_latency_ms = engine_latency_ms(s->kind_);
    // Divided by the input's own rate, since device_latency() counts in it: 441 frames at 44100 Hz
    // are 10 ms. This figure is kept apart and is not part of latency_ms.
    info.device_latency_ms =
        static_cast<float>(in_latency) * 1000.0f / static_cast<float>(s->input_rate_);
    s->notifier_ = std::move(notifier);
    return s;
}

velmo::Result<void, Error> MicSession::start_render(const std::shared_ptr<mic::MicShared>& shared) {
    render_buffer_ = set_buffer(loopback_device_);
    auto io =
        install(loopback_device_, &render_proc, std::make_unique<Render>(render_ring_, shared),
                "installing the velmo Microphone callback", "starting velmo Microphone");
    if (!io) return Err(std::move(io).error());
    render_ = std::move(*io);
    return {};
}

// Hands dsp_ over to the capture context. If the install fails, the context goes away with its
// IoProc and takes the processing with it, so dsp_ is empty either way.
velmo::Result<void, Error> MicSession::start_capture(
    std::optional<RateConverter> converter, const std::shared_ptr<mic::MicShared>& shared) {
    input_buffer_ = set_buffer(input_device_);
    auto io = install(
        input_device_, &capture_proc,
        std::make_unique<Capture>(std::move(converter), std::move(dsp_), input_ring_, shared),
        "installing the microphone callback", "starting the microphone");
    if (!io) return Err(std::move(io).error());
    capture_ = std::move(*io);
    return {};
}

void MicSession::start_feeder(std::vector<float> samples,
                              const std::shared_ptr<mic::MicShared>& shared,
                              std::shared_ptr<FeederClock> clock) {
    // A file plays at 48 kHz and in blocks of 256, as the route expects.
    input_buffer_ = kWantedBuffer;
    // No converter is passed, since build() sets the input rate to the route rate in file mode.
    feeder_ =
        spawn_feeder(std::make_unique<Capture>(std::nullopt, std::move(dsp_), input_ring_, shared),
                     std::move(samples), std::move(clock));
}

void MicSession::install_listeners(const Notifier& notifier) {
    const auto add = [&](hal::ObjectId object, hal::Selector selector) {
        if (auto l = Listener::create(object, selector, hal::kScopeGlobal, notifier))
            listeners_.push_back(std::move(l));
    };
    if (input_device_ != 0) {  // file mode has no input device to watch
        add(input_device_, hal::kDeviceIsAlive);
        add(input_device_, hal::kNominalSampleRate);
    }
    add(loopback_device_, hal::kNominalSampleRate);
}

MicSession::~MicSession() {
    teardown();
}

// The input goes first so that no new audio enters, then the monitor, then the render callback.
// close_monitor() needs monitor_on_, so that pointer is dropped after it. A second call finds the
// members empty and does nothing.
void MicSession::teardown() {
    listeners_.clear();
    capture_.reset();  // stops the processing thread with its context
    feeder_.reset();   // in file mode the feeder holds that context
    dsp_.reset();      // when the build failed before the capture took it
    close_monitor();
    notifier_.reset();
    render_.reset();
    monitor_ring_.reset();
    monitor_on_.reset();
}

void MicSession::close_monitor() {
    // The flag drops before the callback goes, so the sink stops feeding the ring. It is null when
    // a build failed before creating it.
    if (monitor_on_) monitor_on_->store(false, std::memory_order_release);
    monitor_.reset();
    monitor_listeners_.clear();
}

// Closes the monitor first even when it is to be on, so a repeated call moves it to the output
// that is the default now.
MonitorState MicSession::set_monitor(bool on) {
    close_monitor();
    if (!on) return MonitorState::off();
    const auto output = default_device(hal::kDefaultOutputDevice);
    if (!output) return MonitorState::failed(kNoOutputDevice);
    // Placed before the headphone checks on purpose of order: a refused output is still watched,
    // so plugging in headphones can fire the notifier and lead to another try. Without a notifier
    // nothing is watched.
    if (notifier_) {
        if (auto l = Listener::create(*output, hal::kDataSource, hal::kScopeOutput, *notifier_))
            monitor_listeners_.push_back(std::move(l));
        if (auto l = Listener::create(*output, hal::kDeviceIsAlive, hal::kScopeGlobal, *notifier_))
            monitor_listeners_.push_back(std::move(l));
    }
    const std::string output_name = name(*output);
    auto kind =
        macos::get<std::uint32_t>(*output, hal::kTransportType, hal::kScopeGlobal, "transport");
    // AirPlay, DisplayPort and HDMI outputs are refused, and built-in ones need a sign of
    // headphones. Other transports, or one that cannot be read, go straight to start_monitor().
    if (kind) {
        if (*kind == hal::kTransportAirPlay || *kind == hal::kTransportDisplayPort ||
            *kind == hal::kTransportHdmi) {
            return MonitorState::needs_headphones(output_name);
        }
        if (*kind == hal::kTransportBuiltIn) {
            auto source = macos::get<std::uint32_t>(*output, hal::kDataSource, hal::kScopeOutput,
                                                    "data source");
            // Either sign is enough: the active data source or the device uid. The uid match is
            // case-sensitive.
            const bool headphones = (source && *source == hal::kDataSourceHeadphones) || [&] {
                auto u = macos::get_string(*output, hal::kDeviceUid, "device uid");
                return u && u->find("Headphone") != std::string::npos;
            }();
            if (!headphones) return MonitorState::needs_headphones(output_name);
        }
    }
    return start_monitor(*output);
}

// Expects the monitor to be closed, as set_monitor() leaves it. The converter runs the other way
// from the one in build(), from 48 kHz to the output's rate, and is left out when the two are
// equal.
MonitorState MicSession::start_monitor(hal::ObjectId output) {
    const std::uint32_t rate = nominal_rate(output);
    if (rate == 0) return MonitorState::failed("could not read the output's sample rate");
    std::optional<RateConverter> converter;
    if (rate != kRouteRate) {
        auto c = RateConverter::create(kRouteRate, rate);
        if (!c) return MonitorState::failed(c.error().to_string());
        converter = std::move(*c);
    }
    // Nothing else reads the ring while the monitor is off.
    monitor_ring_->skip(monitor_ring_->len());
    (void)set_buffer(output);
    auto io = install(output, &monitor_proc,
                      std::make_unique<MonitorIo>(monitor_ring_, std::move(converter)),
                      "installing the monitor callback", "starting the monitor");
    if (!io) return MonitorState::failed(io.error().to_string());
    monitor_ = std::move(*io);
    // Set last, so the sink starts pushing once a running callback reads the ring. The failure
    // returns above leave the flag off and the ring unfed.
    monitor_on_->store(true, std::memory_order_release);
    return MonitorState::on(name(output));
}

}  // namespace velmo_system::macos_mic
