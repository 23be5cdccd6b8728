/*
 * Runs a microphone self-test on simulated hardware and reports how closely the live recording
 * matches an offline run of the same input. mic_selftest loads the world, the models and the WAV
 * file, computes the offline twin, then makes the live run with the same configuration.
 * mic_report_lines turns both results into text, and write_outputs stores the recording, prints
 * the report and saves it. Errors come back as strings and end the test at the failing step, while
 * a failed parity check is just a line in the report.
 */
#include "velmo_desktop/mic_selftest.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string_view>
#include <system_error>
#include <vector>

#include "cli_files.hpp"
#include "hal/sim.hpp"
#include "velmo_desktop/models.hpp"
#include "velmo_system/mic_selftest.hpp"
#include "velmo_system/tcc.hpp"

namespace velmo_desktop {
namespace fs = std::filesystem;
namespace {

using cli_files::format;
using velmo::Err;
using velmo_system::Permission;
namespace mic = velmo_system::mic;
namespace macos_mic = velmo_system::macos_mic;
namespace mic_engine = velmo_system::mic_engine;

constexpr std::uint32_t kRate = 48000;
// One second of samples at kRate; kMaxLag below is half a second.
constexpr std::size_t kStart = 48000;
constexpr std::size_t kMaxLag = 24000;
constexpr double kGateDb = -70.0;

// As "{:.p}" formats a float: "NaN", "inf" and "-inf" for the values that
// have no digits.
std::string fixed(double v, int decimals) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    return format("%.*f", decimals, v);
}

// Takes the preflight answer when that function is available and gives 0 or 1. Other codes, or a
// missing function, fall through to a permission request.
Permission microphone_permission() {
    const auto& tcc = velmo_system::macos::tcc::get();
    if (tcc.preflight != nullptr) {
        const std::int32_t code =
            tcc.preflight(std::string(velmo_system::macos::kMicrophoneService).c_str(), nullptr);
        if (code == 0) return Permission::Granted;
        if (code == 1) return Permission::Denied;
    }
    return velmo_system::macos::tcc_request(velmo_system::macos::kMicrophoneService);
}

// The match is exact and case-sensitive: "HQ" or an unset variable selects standard quality.
bool high_quality_wanted() {
    const char* v = std::getenv("VELMO_MIC_QUALITY");
    if (v == nullptr) return false;
    const std::string_view q(v);
    return q == "hq" || q == "high-quality";
}

velmo::Result<mic_engine::HqModel, std::string> load_high_quality() {
    const std::string not_installed = mic_engine::HqError::not_installed().to_string();
    const auto path = find_mic_hq(std::optional<fs::path>());
    if (!path) return Err(not_installed);
    std::ifstream in(*path, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    // Reading through stream-buffer iterators leaves the stream's state alone, so this catches a
    // file that did not open. It is reported like an absent one.
    if (!in && !in.eof()) return Err(not_installed);
    auto model = mic_engine::HqModel::from_bytes(bytes);
    if (!model) return Err(model.error().to_string());
    return std::move(*model);
}

// "lag by second" entries: a lag per whole second from the second on, the
// last whole second left out.
std::string lags_by_second(const std::vector<float>& reference,
                           const std::vector<float>& recorded) {
    const std::size_t secs = recorded.size() / kRate;
    std::string list;
    // A recording of 240000 samples has five whole seconds, so k runs over 1, 2 and 3. With fewer
    // than three whole seconds the list stays empty.
    for (std::size_t k = 1; secs >= 3 && k + 2 <= secs; ++k) {
        if (!list.empty()) list += ", ";
        const auto c = mic::compare(reference, recorded, kRate * k, kMaxLag);
        // A second that cannot be aligned keeps its place in the list as "?".
        list += c ? std::to_string(c->lag) : std::string("?");
    }
    return list;
}

// Slack is counted in samples and shown in milliseconds: 480 samples at 48 kHz print as 10.0 ms.
std::vector<std::string> live_lines(const macos_mic::Selftest& live) {
    return {
        "session: " + live.info.backend + " (" + live.info.detail + ")",
        "estimated added latency: " + fixed(live.info.latency_ms, 1) +
            " ms (jitter slack floor; live slack ended at " +
            fixed(static_cast<double>(live.slack) * 1000.0 / kRate, 1) + " ms)",
        format("recorded %zu samples (", live.recorded.size()) +
            fixed(static_cast<double>(live.recorded.size()) / kRate, 2) +
            format(" s) from velmo Microphone, underruns %llu",
                   static_cast<unsigned long long>(live.underruns)),
    };
}

void add_comparison_lines(std::vector<std::string>& lines, const std::vector<float>& reference,
                          const macos_mic::Selftest& live) {
    const std::string name = kMicReferenceName;
    lines.push_back("lag by second vs " + name + ": [" + lags_by_second(reference, live.recorded) +
                    "]");
    const auto c = mic::compare(reference, live.recorded, kStart, kMaxLag);
    if (!c) {
        lines.push_back("vs " + name + ": could not align (silent input?)");
        return;
    }
    // The lag is in samples and fed_to_readable in seconds, so both are brought to seconds before
    // scaling. A lag of 480 samples plus 0.005 s gives 15.0 ms.
    const double measured_ms =
        (static_cast<double>(c->lag) / kRate + live.fed_to_readable) * 1000.0;
    lines.push_back(
        "vs " + name + format(": lag %zu samples, residual ", c->lag) + fixed(c->residual_db, 1) +
        " dB, bit-exact " + fixed(c->exact_share * 100.0, 4) +
        format("%%, compared %zu samples; ", c->compared) +
        "measured latency (fed to readable at velmo Microphone) " + fixed(measured_ms, 1) + " ms");
    // NaN fails the comparison: a residual that is no number does not pass.
    const bool pass = kGateDb > c->residual_db;
    // The gate is strict, so a residual of exactly -70 dB fails. The verdict is text only; it does
    // not change what mic_selftest returns.
    lines.push_back(std::string("PARITY ") + (pass ? "PASS" : "FAIL") + ": residual " +
                    fixed(c->residual_db, 1) + " dB (gate < -70 dB)");
}

// Steps 12 of the test: the folder, the recording, the printed report and
// its file.
velmo::Result<void, std::string> write_outputs(const fs::path& dir,
                                               const std::vector<float>& recorded,
                                               const std::string& text, std::ostream& out) {
    // The error_code overload reports failure as a value instead of throwing. A folder that
    // already exists is no error.
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return Err(dir.string() + ": " + ec.message());
    // The samples are written as they lie in memory, so the file holds little-endian floats only
    // if the machine is little-endian.
    static_assert(std::endian::native == std::endian::little);
    if (auto e = cli_files::write_file(dir / "recorded.f32", recorded.data(),
                                       recorded.size() * sizeof(float));
        !e.empty()) {
        return Err(e);
    }
    // Printing comes between the two files: a failed recording write prints nothing, but a failed
    // report write happens after the text has been shown.
    out << text << std::flush;
    if (auto e = cli_files::write_file(dir / "report.txt", text.data(), text.size()); !e.empty())
        return Err(e);
    return {};
}

}  // namespace

std::vector<std::string> mic_report_lines(Permission permission, const std::string& model_label,
                                          bool high_quality, const macos_mic::Selftest& live,
                                          const std::vector<float>& reference) {
    std::vector<std::string> lines;
    lines.push_back("microphone permission: " + std::string(velmo_system::debug_text(permission)) +
                    "; model: " + model_label +
                    "; quality: " + (high_quality ? "high-quality" : "standard"));
    for (auto& l : live_lines(live)) lines.push_back(std::move(l));
    add_comparison_lines(lines, reference, live);
    return lines;
}

velmo::Result<void, std::string> mic_selftest(const fs::path& dir, const fs::path& wav,
                                              std::optional<float> seconds, std::ostream& out) {
    // The stand-in hardware: the default world, or the scenario the
    // environment names, with real-time clocks.
    hal::sim::Config world;
    world.mode = hal::sim::ClockMode::Realtime;
    if (auto loaded = hal::sim::World::get().load_from_environment(world); !loaded)
        return Err(loaded.error());

    // The permission goes into the report; a denied one does not end the test here.
    const Permission permission = microphone_permission();
    ModelFile model = load_mic_model(std::optional<fs::path>());

    auto input = mic::read_wav_mono(wav);
    if (!input) return Err(input.error());
    // Nothing here resamples, and the lag and latency figures divide by kRate, so another rate is
    // refused.
    if (input->rate_hz != kRate)
        return Err(wav.string() + ": " + std::to_string(input->rate_hz) + " Hz, need 48 kHz");
    // Without a given length the run lasts half a second longer than the input: 480000 samples
    // give 10.5 seconds.
    const float secs = seconds.value_or(
        static_cast<float>(static_cast<double>(input->samples.size()) / kRate + 0.5));

    mic::MicConfig config;
    // Only the data is moved out; model.label must stay intact for the report below.
    config.model = std::move(model.data);
    config.quality = high_quality_wanted();
    if (config.quality) {
        auto hq = load_high_quality();
        // A missing or unreadable high-quality model ends the test; there is no fallback to
        // standard quality, which would test something other than what was asked for.
        if (!hq) return Err(hq.error());
        config.hq = std::move(*hq);
    }

    // The twin is the reference for the comparison. It must use the same samples and configuration
    // as the live run, or the residual would measure the difference in settings too.
    auto twin = mic::offline_twin(input->samples, config);
    if (!twin) return Err(twin.error().to_string());
    // Checking the folder before the live run means an unsuitable one is reported without first
    // spending the recording time.
    if (auto e = cli_files::check_folder(dir); !e.empty()) return Err(e);

    auto live = macos_mic::run_selftest(config, input->samples, secs);
    if (!live) return Err(live.error().to_string());

    const auto lines = mic_report_lines(permission, model.label, config.quality, *live, *twin);
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    return write_outputs(dir, live->recorded, text, out);
}

}  // namespace velmo_desktop
