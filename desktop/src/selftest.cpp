#include "velmo_desktop/selftest.hpp"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <new>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "hal/sim.hpp"
#include "velmo/output_file.hpp"
#include "velmo_desktop/models.hpp"
#include "velmo_system/service.hpp"
#include "velmo_system/tcc.hpp"

namespace velmo_desktop {
namespace fs = std::filesystem;
namespace {

using velmo_system::Cmd;
using velmo_system::Permission;

// Report lines go to standard output as they are made and to report.txt at
// the end.
class Report {
public:
    explicit Report(std::ostream& out) : out_(out) {}
    void line(const std::string& text) {
        out_ << text << '\n' << std::flush;
        text_ += text;
        text_ += '\n';
    }
    const std::string& text() const { return text_; }

private:
    std::ostream& out_;
    std::string text_;
};

__attribute__((format(printf, 1, 2))) std::string format(const char* fmt, ...) {
    char buf[1024];
    va_list args;
    va_start(args, fmt);
    const int n = std::vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    if (n < 0) return {};
    return std::string(buf, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buf - 1));
}

float level_db(float peak) {
    return peak > 0.000001f ? 20.0f * std::log10(peak) : -120.0f;
}

// Samples per capture buffer: 2 * (5 + SECONDS) * 96000 in f32; a run of no
// seconds records nothing; none when that cannot be a real allocation.
std::optional<std::size_t> capture_capacity(float seconds) {
    if (!(seconds > 0.0f)) return std::size_t{0};
    const float frames = (5.0f + seconds) * 96000.0f;
    if (std::isnan(frames) || frames <= 0.0f) return std::size_t{0};
    if (!std::isfinite(frames)) return std::nullopt;
    const double samples = 2.0 * static_cast<double>(frames);
    // Two buffers of f32 must fit in this machine's memory with room to spare.
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page = sysconf(_SC_PAGE_SIZE);
    if (pages > 0 && page > 0) {
        const double limit = static_cast<double>(pages) * static_cast<double>(page) / 2.0;
        if (samples * 2.0 * sizeof(float) > limit) return std::nullopt;
    }
    return static_cast<std::size_t>(samples);
}

// Empty on success, else "PATH: reason". An existing file is replaced only
// once the new one is complete, and only if the user may write it.
std::string write_file(const fs::path& path, const void* data, std::size_t bytes) {
    auto out = velmo::OutputFile::open(path.string());
    if (!out) return out.error();
    if (auto r = out->write(data, bytes); !r) return r.error();
    if (auto r = out->commit(); !r) return r.error();
    return {};
}

// The samples as little-endian f32 (this machine's order already).
static_assert(std::endian::native == std::endian::little);

int fail(std::ostream& err, const std::string& text) {
    err << "selftest failed: " << text << '\n';
    return 1;
}

}  // namespace

int run_selftest(const SelftestOptions& options, std::ostream& out, std::ostream& err) {
    // The stand-in hardware: the default world, or the scenario the
    // environment names, with real-time clocks.
    hal::sim::Config world;
    world.mode = hal::sim::ClockMode::Realtime;
    if (auto loaded = hal::sim::World::get().load_from_environment(world); !loaded) {
        return fail(err, loaded.error());
    }

    Report report(out);
    const auto& tcc = velmo_system::macos::tcc::get();
    std::int32_t code = 2;
    if (tcc.preflight != nullptr) {
        code =
            tcc.preflight(std::string(velmo_system::macos::kAudioCaptureService).c_str(), nullptr);
    }
    Permission permission =
        code == 0   ? Permission::Granted
        : code == 1 ? Permission::Denied
                    : velmo_system::macos::tcc_request(velmo_system::macos::kAudioCaptureService);
    report.line("permission: " + std::string(velmo_system::debug_text(permission)));

    ModelFile model = load_model(std::nullopt);
    report.line("model: " + model.label);

    velmo_system::Service service(std::move(model.data));
    auto& shared = *service.shared();

    const auto capacity = capture_capacity(options.seconds);
    if (!capacity) {
        return fail(
            err, format("%g seconds is too long to record", static_cast<double>(options.seconds)));
    }
    try {
        shared.arm_capture(*capacity);
    } catch (const std::bad_alloc&) {
        return fail(err, "not enough memory to record " + std::to_string(options.seconds) + " s");
    } catch (const std::length_error&) {
        return fail(err, "not enough memory to record " + std::to_string(options.seconds) + " s");
    }

    service.commands().send(Cmd::Start);
    const auto started = service.wait_until(true, std::chrono::seconds(5));
    if (!started.session) {
        shared.take_capture();
        return fail(err, started.error ? *started.error : std::string("timed out"));
    }
    const auto& info = *started.session;
    report.line(format("session: %s \u2192 %s @ %u Hz, ~%.0f ms added + %.0f ms device (%s)",
                       info.backend.c_str(), info.device.c_str(), info.sample_rate,
                       static_cast<double>(info.latency_ms),
                       static_cast<double>(info.device_latency_ms), info.detail.c_str()));

    const auto t0 = std::chrono::steady_clock::now();
    const auto elapsed = [&] {
        const double s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        return std::max(0.0, s);
    };
    while (static_cast<double>(options.seconds) > elapsed()) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const float voice = shared.voice.load(std::memory_order_relaxed);
        const float in_peak = shared.in_peak.load(std::memory_order_relaxed);
        const float out_peak = shared.out_peak.load(std::memory_order_relaxed);
        const float load = shared.load.load(std::memory_order_relaxed);
        const auto callbacks = shared.callbacks.load(std::memory_order_relaxed);
        report.line(
            format("t=%4.1fs in %6.1f dB out %6.1f dB voice %3.0f%% load %4.1f%% callbacks %llu",
                   elapsed(), static_cast<double>(level_db(in_peak)),
                   static_cast<double>(level_db(out_peak)), static_cast<double>(voice * 100.0f),
                   static_cast<double>(load * 100.0f), static_cast<unsigned long long>(callbacks)));
    }

    velmo_system::CaptureBuffers captured = shared.take_capture();
    service.commands().send(Cmd::Stop);
    (void)service.wait_until(false, std::chrono::seconds(3));

    std::error_code ec;
    fs::create_directories(options.dir, ec);
    if (ec) return fail(err, options.dir.string() + ": " + ec.message());
    if (auto e = write_file(options.dir / "input.f32", captured.input.data(),
                            captured.input.size() * sizeof(float));
        !e.empty()) {
        return fail(err, e);
    }
    if (auto e = write_file(options.dir / "output.f32", captured.output.data(),
                            captured.output.size() * sizeof(float));
        !e.empty()) {
        return fail(err, e);
    }
    report.line(format("recorded %zu frames at %u Hz (stereo f32le)", captured.input.size() / 2,
                       captured.rate));
    if (auto e = write_file(options.dir / "report.txt", report.text().data(), report.text().size());
        !e.empty()) {
        return fail(err, e);
    }
    service.shutdown();
    return 0;
}

}  // namespace velmo_desktop
