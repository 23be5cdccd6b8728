/*
 * Runs the audio service for a set time without a window and records what went in and came out.
 * The order is fixed: load the hardware world, ask for permission, load the model, arm the capture
 * buffers, start the service, print a meter line about once a second, then take the buffers, stop
 * and write the files. Report lines go to the caller's stream at once and are also gathered for
 * report.txt, which is written last. Failures that are caught return 1 with a line on the error
 * stream.
 */
#include "velmo_desktop/selftest.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "cli_files.hpp"
#include "hal/sim.hpp"
#include "velmo_desktop/models.hpp"
#include "velmo_system/service.hpp"
#include "velmo_system/tcc.hpp"

namespace velmo_desktop {
namespace fs = std::filesystem;
namespace {

using cli_files::check_folder;
using cli_files::format;
using cli_files::write_file;
using velmo_system::Cmd;
using velmo_system::Permission;

// Report lines go to standard output as they are made and to report.txt at
// the end.
class Report {
public:
    // Keeps a reference, so the stream must outlive the report.
    explicit Report(std::ostream& out) : out_(out) {}
    void line(const std::string& text) {
        // Flushed line by line, so that a run that hangs or dies still shows how far it got.
        out_ << text << '\n' << std::flush;
        text_ += text;
        text_ += '\n';
    }
    const std::string& text() const { return text_; }

private:
    std::ostream& out_;
    std::string text_;
};

// Not-a-number fails the comparison and lands on the floor; infinity is no
// level a block can have either.
float level_db(float peak) {
    // A peak of 1.0 gives 0 dB and 0.5 about -6.0 dB. The threshold 0.000001 is itself -120 dB, so
    // the floor joins the curve without a jump.
    return peak > 0.000001f && std::isfinite(peak) ? 20.0f * std::log10(peak) : -120.0f;
}

float finite_or_zero(float v) {
    return std::isfinite(v) ? v : 0.0f;
}

// A sample file holding NaN or infinity is named in the report: the meters
// cannot show it.
void report_non_finite(Report& report, const char* name, const std::vector<float>& samples) {
    const auto bad =
        std::count_if(samples.begin(), samples.end(), [](float s) { return !std::isfinite(s); });
    if (bad > 0)
        report.line(format("%s holds %lld samples that are not finite numbers", name,
                           static_cast<long long>(bad)));
}

// Used for the line in the report and for the final error, so both read alike.
constexpr const char* kDeviceLost = "output device lost: ";

std::string session_line(const velmo_system::SessionInfo& info) {
    return format("session: %s \u2192 %s @ %u Hz, ~%.0f ms added + %.0f ms device (%s)",
                  info.backend.c_str(), info.device.c_str(), info.sample_rate,
                  static_cast<double>(info.latency_ms), static_cast<double>(info.device_latency_ms),
                  info.detail.c_str());
}

bool same_session(const velmo_system::SessionInfo& a, const velmo_system::SessionInfo& b) {
    // The two latencies are left out: a session that differs in nothing else is not reported
    // again.
    return a.device == b.device && a.sample_rate == b.sample_rate && a.detail == b.detail &&
           a.backend == b.backend;
}

// Samples per capture buffer: 2 * (5 + SECONDS) * 96000 in f32; a run of no
// seconds records nothing; none when that cannot be a real allocation.
std::optional<std::size_t> capture_capacity(float seconds) {
    // Written as a negated comparison so that NaN ends here too, along with zero and negative
    // times.
    if (!(seconds > 0.0f)) return std::size_t{0};
    // For 10 seconds this is 15 * 96000 = 1,440,000 frames, thus 2,880,000 samples or 11.52 MB per
    // buffer.
    const float frames = (5.0f + seconds) * 96000.0f;
    if (std::isnan(frames) || frames <= 0.0f) return std::size_t{0};
    // A time such as 1e34 seconds overflows f32 to infinity, which must not reach the cast to
    // size_t below.
    if (!std::isfinite(frames)) return std::nullopt;
    const double samples = 2.0 * static_cast<double>(frames);
    // Two buffers of f32 must fit in this machine's memory with room to spare.
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page = sysconf(_SC_PAGE_SIZE);
    // sysconf answers -1 when it does not know; the memory limit is then skipped.
    if (pages > 0 && page > 0) {
        // Half the physical memory for both buffers together. With 8 GiB the limit is 4 GiB, which
        // at 8 bytes per sample position allows 536,870,912 samples, or about 2791 seconds.
        const double limit = static_cast<double>(pages) * static_cast<double>(page) / 2.0;
        if (samples * 2.0 * sizeof(float) > limit) return std::nullopt;
    }
    return static_cast<std::size_t>(samples);
}

// The samples as little-endian f32 (this machine's order already).
static_assert(std::endian::native == std::endian::little);

// Returns the exit code, so a caller can print and leave in one statement.
int fail(std::ostream& err, const std::string& text) {
    err << "selftest failed: " << text << '\n';
    return 1;
}

}  // namespace

std::string meter_line(double seconds, const MeterReading& m) {
    // A peak of 0.5 prints as -6.0 dB and a voice value of 0.25 as 25%. NaN or infinity prints as
    // -120.0 dB for a peak and as 0 for a percentage.
    return format("t=%4.1fs in %6.1f dB out %6.1f dB voice %3.0f%% load %4.1f%% callbacks %llu",
                  seconds, static_cast<double>(level_db(m.in_peak)),
                  static_cast<double>(level_db(m.out_peak)),
                  static_cast<double>(finite_or_zero(m.voice) * 100.0f),
                  static_cast<double>(finite_or_zero(m.load) * 100.0f),
                  static_cast<unsigned long long>(m.callbacks));
}

int run_selftest(const SelftestOptions& options, std::ostream& out, std::ostream& err) {
    // Checked before anything else, so that a bad folder is reported before time is spent on a
    // recording.
    if (auto e = check_folder(options.dir); !e.empty()) return fail(err, e);

    // The stand-in hardware: the default world, or the scenario the
    // environment names, with real-time clocks.
    hal::sim::Config world;
    world.mode = hal::sim::ClockMode::Realtime;
    if (auto loaded = hal::sim::World::get().load_from_environment(world); !loaded) {
        return fail(err, loaded.error());
    }

    Report report(out);
    const auto& tcc = velmo_system::macos::tcc::get();
    // Neither 0 nor 1, so a missing preflight function leads to a real request below, as an
    // undecided answer does.
    std::int32_t code = 2;
    if (tcc.preflight != nullptr) {
        code =
            tcc.preflight(std::string(velmo_system::macos::kAudioCaptureService).c_str(), nullptr);
    }
    Permission permission =
        code == 0   ? Permission::Granted
        : code == 1 ? Permission::Denied
                    : velmo_system::macos::tcc_request(velmo_system::macos::kAudioCaptureService);
    // A denial is reported but does not end the run.
    report.line("permission: " + std::string(velmo_system::debug_text(permission)));

    ModelFile model = load_model(std::nullopt);
    report.line("model: " + model.label);

    velmo_system::Service service(std::move(model.data));
    // Borrowed from the service, which must stay alive as long as this is used.
    auto& shared = *service.shared();

    const auto capacity = capture_capacity(options.seconds);
    if (!capacity) {
        return fail(
            err, format("%g seconds is too long to record", static_cast<double>(options.seconds)));
    }
    try {
        // Armed before Start, so the buffers are ready when the first block arrives. A size the
        // allocator or the container refuses ends as a message instead of an uncaught exception.
        shared.arm_capture(*capacity);
    } catch (const std::bad_alloc&) {
        return fail(err, "not enough memory to record " + std::to_string(options.seconds) + " s");
    } catch (const std::length_error&) {
        return fail(err, "not enough memory to record " + std::to_string(options.seconds) + " s");
    }

    service.commands().send(Cmd::Start);
    const auto started = service.wait_until(true, std::chrono::seconds(5));
    if (!started.session) {
        // Takes the armed buffers back and drops them; nothing is written for a run that never
        // started.
        shared.take_capture();
        return fail(err, started.error ? *started.error : std::string("timed out"));
    }
    report.line(session_line(*started.session));
    // The session last printed, against which watch_device compares.
    velmo_system::SessionInfo reported = *started.session;
    bool lost = false;
    // A lost device shows as a service that no longer runs and says why;
    // a service between two sessions of a rebuild has no error yet.
    const auto watch_device = [&](bool at_end) {
        const auto st = service.status();
        if (st.running && st.session) {
            // After a loss the session is printed even if it is the same as before, so the report
            // shows that it came back.
            if (lost || !same_session(*st.session, reported))
                report.line(session_line(*st.session));
            reported = *st.session;
            lost = false;
        } else if (!st.running && !lost && (st.error || at_end)) {
            report.line(kDeviceLost + st.error.value_or("the session ended"));
            lost = true;
        }
        return st;
    };

    const auto t0 = std::chrono::steady_clock::now();
    const auto elapsed = [&] {
        const double s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        return std::max(0.0, s);
    };
    // The time is tested before each sleep, so a run of 2.5 seconds sleeps three times and lasts
    // about 3. The 5 extra seconds in capture_capacity leave room for this.
    while (static_cast<double>(options.seconds) > elapsed()) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        MeterReading m;
        // Relaxed loads suffice because the numbers are only displayed; they may come from
        // different callbacks.
        m.voice = shared.voice.load(std::memory_order_relaxed);
        m.in_peak = shared.in_peak.load(std::memory_order_relaxed);
        m.out_peak = shared.out_peak.load(std::memory_order_relaxed);
        m.load = shared.load.load(std::memory_order_relaxed);
        m.callbacks = shared.callbacks.load(std::memory_order_relaxed);
        report.line(meter_line(elapsed(), m));
        watch_device(false);
    }
    // Must come before Stop, after which a stopped service would look like a lost device.
    const auto final_status = watch_device(true);

    velmo_system::CaptureBuffers captured = shared.take_capture();
    service.commands().send(Cmd::Stop);
    (void)service.wait_until(false, std::chrono::seconds(3));
    // A device lost at the end fails the run before any file is written, even though samples were
    // captured.
    if (!final_status.running) {
        service.shutdown();
        return fail(err, kDeviceLost + final_status.error.value_or("the session ended"));
    }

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
    // These lines must be added before report.txt is written below, or the file would lack them.
    report_non_finite(report, "input.f32", captured.input);
    report_non_finite(report, "output.f32", captured.output);
    // Left and right samples alternate, so 960,000 samples are 480,000 frames, or 10 seconds at
    // 48,000 Hz.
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
