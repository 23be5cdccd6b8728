/*
 * Chooses what the program does from its first argument: a driver plan, a microphone self-test,
 * the default-input guard, a self-test or, for everything else, the desktop application. dispatch
 * compares args[1] with the mode names and passes the whole list on, so the handlers count from
 * args[0], the program's name. The handlers here return 2 for wrong usage and 1 for a failure,
 * with a message on err; the guard's last step supplies its own exit code.
 */
#include "velmo_desktop/cli.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <ostream>

#include "hal/sim.hpp"
#include "velmo_desktop/driver.hpp"
#include "velmo_desktop/handover.hpp"
#include "velmo_desktop/mic_selftest.hpp"
#include "velmo_desktop/run.hpp"
#include "velmo_desktop/selftest.hpp"

namespace velmo_desktop {
namespace {

// The audio world this process shares with the application.
velmo::Result<void, std::string> load_world() {
    hal::sim::Config world;
    world.mode = hal::sim::ClockMode::Realtime;
    return hal::sim::World::get().load_from_environment(world);
}

int driver_plan(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    if (args.size() < 3) {
        err << kUsageDriverPlan << '\n';
        return 2;
    }
    const std::string& word = args[2];
    DriverPlan plan;
    if (word == "install") {
        plan = DriverPlan::Install;
    } else if (word == "uninstall") {
        plan = DriverPlan::Uninstall;
    } else if (word == "restart") {
        plan = DriverPlan::Restart;
    } else {
        err << kUsageDriverPlan << '\n';
        return 2;
    }
    const auto outcome = driver::run(plan, driver::find_bundled(std::nullopt), true);
    if (!outcome) {
        err << outcome.error().display() << '\n';
        return 1;
    }
    out << outcome->message << '\n';
    return 0;
}

int mic_selftest_mode(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    if (args.size() < 4) {
        err << kUsageMicSelftest << '\n';
        return 2;
    }
    // A time that cannot be read ends up the same as one left out: mic_selftest gets none.
    const std::optional<float> seconds =
        args.size() >= 5 ? parse_seconds(args[4]) : std::optional<float>();
    if (auto r = mic_selftest(args[2], args[3], seconds, out); !r) {
        err << "mic selftest failed: " << r.error() << '\n';
        return 1;
    }
    return 0;
}

int guard(const std::vector<std::string>& args, std::ostream& err) {
    const auto pid = args.size() >= 4 ? parse_pid(args[2]) : std::nullopt;
    // One test covers both too few arguments and an unreadable process id.
    if (!pid) {
        err << kUsageGuard << '\n';
        return 2;
    }
    const std::filesystem::path state_file = args[3];
    // The state file is checked before the audio world is loaded, so a refused path ends here with
    // no device work begun.
    if (auto why = guard_refusal(state_file)) {
        err << "default-input guard: " << *why << '\n';
        return 1;
    }
    if (auto world = load_world(); !world) {
        err << "default-input guard: " << world.error() << '\n';
        return 1;
    }
    // Ids above 2147483647 read as negative: no such application, so the
    // guard hands back at once.
    return default_input_guard(static_cast<std::int32_t>(*pid), state_file);
}

}  // namespace

// Reads an optional sign and then one whole number: "-1.5" gives -1.5, while "2s" and an empty
// text give none. Negative, infinite and nan values are returned like others, so a caller that
// needs a range has to test for it.
std::optional<float> parse_seconds(std::string_view text) {
    std::string_view t = text;
    bool negative = false;
    if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
        negative = t.front() == '-';
        t.remove_prefix(1);
    }
    // from_chars takes no sign of its own before "inf"/"nan" and no "+".
    if (t.empty() || t.front() == '+' || t.front() == '-') return std::nullopt;
    float v = 0.0f;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // Tested before the error code because from_chars moves past the number on a range error too,
    // so trailing text is refused in both cases.
    if (end != t.data() + t.size()) return std::nullopt;
    // from_chars leaves v unchanged on a range error, so the text is read again as a double, whose
    // wider range tells 1e39 (made infinite) from 1e-50 (made zero).
    if (ec == std::errc::result_out_of_range) {
        // Too large becomes infinite, too small becomes zero, as a float
        // parse that rounds would give.
        double d = 0.0;
        const auto r = std::from_chars(t.data(), t.data() + t.size(), d);
        const bool huge = r.ec == std::errc::result_out_of_range || std::abs(d) > 1.0;
        v = huge ? std::numeric_limits<float>::infinity() : 0.0f;
    } else if (ec != std::errc()) {
        return std::nullopt;
    }
    return negative ? -v : v;
}

// "+12" gives 12, while "+", "-1", "12a" and 4294967296, one above the 32-bit limit, give none.
std::optional<std::uint32_t> parse_pid(std::string_view text) {
    std::string_view t = text;
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint32_t v = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
    return v;
}

int dispatch(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    return dispatch(args, out, err, [] {
        run();
        return 0;
    });
}

int dispatch(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
             const std::function<int()>& desktop) {
    const std::string mode = args.size() >= 2 ? args[1] : std::string();
    if (mode == "--driver-plan") return driver_plan(args, out, err);
    if (mode == "--mic-selftest") return mic_selftest_mode(args, out, err);
    if (mode == "--default-input-guard") return guard(args, err);
    if (mode == "--selftest") {
        SelftestOptions opt;
        if (args.size() >= 3) opt.dir = args[2];
        if (args.size() >= 4) {
            // An unreadable time is not an error here; the default in opt stays.
            if (auto s = parse_seconds(args[3])) opt.seconds = *s;
        }
        return run_selftest(opt, out, err);
    }
    // An unknown option is not refused: it starts the desktop application, as no argument does.
    return desktop();
}

}  // namespace velmo_desktop
