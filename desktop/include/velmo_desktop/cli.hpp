// Program entry: the command-line modes.
//
// Only the first argument selects a mode ("--selftest", "--driver-plan",
// "--mic-selftest", "--default-input-guard", matched byte for byte); anything
// else starts the desktop application. Exit codes: 0 success, 1 after a
// one-line failure on standard error, 2 after the mode's usage line.
// Runs on the main thread; the self-test blocks for its whole run.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmo_desktop {

inline constexpr const char* kUsageDriverPlan =
    "usage: velmo --driver-plan install|uninstall|restart";
inline constexpr const char* kUsageMicSelftest = "usage: velmo --mic-selftest DIR IN.wav [SECONDS]";
inline constexpr const char* kUsageGuard =
    "usage: velmo --default-input-guard <app-pid> <state-file>";

// A decimal floating-point number read as f32: optional sign, fraction,
// exponent, "inf" and "nan"; nothing else around it.
std::optional<float> parse_seconds(std::string_view text);
// An unsigned 32-bit decimal with an optional leading "+", nothing else.
std::optional<std::uint32_t> parse_pid(std::string_view text);

// Runs the mode the arguments select (element 0 is the program path) and
// returns the process's exit code.
// The desktop application (`run`) does not return.
int dispatch(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
// As above, with `desktop` in place of the desktop application.
int dispatch(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
             const std::function<int()>& desktop);

// velmo's main(): collects the arguments and dispatches.
int main(int argc, char** argv);

}  // namespace velmo_desktop
