// The virtual-microphone driver as the application sees it: the archive
// inside the application, driver versions and the status texts of the
// microphone card, and the runner that installs, removes or reloads the
// driver through the administrator script.
//
// The application never holds administrator rights. `run` builds one
// AppleScript text that runs the embedded script (compiled in, never written
// to disk) with the user's password, and turns the script's one-line answer
// into a message or a `DriverError`. The archive's expected digest is built
// into the program, not read from a file an unprivileged user could change.
//
// Threads: every function is synchronous and keeps no state. `run` blocks
// for the password prompt and the script (call it off the main thread,
// except in the command-line mode); `installed_version` runs a child process
// for at most two seconds. Nothing here is for audio threads.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmo/result.hpp"
#include "velmo_desktop/ports.hpp"

namespace velmo_desktop::driver {

inline constexpr const char* kHalFolder = "/Library/Audio/Plug-Ins/HAL";
inline constexpr const char* kDriverFolder = "/Library/Audio/Plug-Ins/HAL/velmo.driver";
inline constexpr const char* kBundleName = "velmo.driver";
inline constexpr const char* kTarName = "velmo-driver.tar";
inline constexpr const char* kDigestName = "velmo-driver.tar.sha256";
inline constexpr const char* kVersionName = "velmo-driver.version";

inline constexpr const char* HELP_TAIL =
    "If it still does not appear, run “sudo killall coreaudiod” in Terminal, or restart your "
    "Mac.";
inline constexpr const char* PASSWORD_LINE =
    "macOS asks for your password once, and sound pauses for about 2 seconds.";

// The driver archive inside the application.
struct BundledDriver {
    std::filesystem::path tar;
    std::string sha256;  // 64 lower-case hexadecimal digits
    std::optional<std::string> version;
};

class DriverError {
public:
    enum class Kind : std::uint8_t { Unsupported, MissingBundle, Cancelled, HashMismatch, Script, Osascript };

    static DriverError unsupported() { return DriverError(Kind::Unsupported, {}, {}); }
    static DriverError missing_bundle(std::string text) {
        return DriverError(Kind::MissingBundle, {}, std::move(text));
    }
    static DriverError cancelled() { return DriverError(Kind::Cancelled, {}, {}); }
    static DriverError hash_mismatch(std::string text) {
        return DriverError(Kind::HashMismatch, {}, std::move(text));
    }
    static DriverError script(std::string kind, std::string detail) {
        return DriverError(Kind::Script, std::move(kind), std::move(detail));
    }
    static DriverError osascript(std::string text) {
        return DriverError(Kind::Osascript, {}, std::move(text));
    }

    Kind kind() const { return kind_; }
    // The script's failure kind (Script only).
    const std::string& script_kind() const { return script_kind_; }
    // The carried text: the detail for Script, else the variant's text.
    const std::string& text() const { return text_; }

    // What the user reads.
    std::string display() const;
    // The longer text shown after a failed install.
    std::string install_message() const;

    bool operator==(const DriverError&) const = default;

private:
    DriverError(Kind kind, std::string script_kind, std::string text)
        : kind_(kind), script_kind_(std::move(script_kind)), text_(std::move(text)) {}
    Kind kind_;
    std::string script_kind_;
    std::string text_;
};

struct DriverOutcome {
    std::string message;  // for the user, or the AppleScript text on a dry run
    bool dry_run = false;
};

// What a system tool printed. Invalid UTF-8 reads as U+FFFD.
struct ExecOutput {
    std::string stdout_text;
    std::string stderr_text;
    bool success = false;  // exit status 0; a signal is never a success
};

// The one way driver code runs a system tool.
class Exec {
public:
    virtual ~Exec() = default;
    // Runs the program with the arguments; an error text when it cannot be
    // started or waited for.
    virtual velmo::Result<ExecOutput, std::string> run(const std::string& program,
                                                       const std::vector<std::string>& args) = 0;
};

// Child processes with standard input from the null device and both output
// pipes read together until they close, so neither can stall the child.
// With a time limit, a child still running when it passes is killed and the
// call fails.
class RealExec final : public Exec {
public:
    RealExec() = default;
    explicit RealExec(std::chrono::milliseconds time_limit) : time_limit_(time_limit) {}
    velmo::Result<ExecOutput, std::string> run(const std::string& program,
                                               const std::vector<std::string>& args) override;

private:
    std::optional<std::chrono::milliseconds> time_limit_;
};

// --- the archive and versions ---

// The digest-file format: the first white-space separated word, 64
// hexadecimal digits in either case; returned in lower case.
std::optional<std::string> parse_digest(std::string_view text);

// The archive's digest built into this program; empty when the build had no
// archive.
std::string_view built_in_digest();

// Looks for the archive in the resource folder, then in "../Resources" next
// to the executable; the first folder holding it decides.
velmo::Result<BundledDriver, DriverError> find_bundled(
    const std::optional<std::filesystem::path>& resources);
// The same over explicit candidate folders and digest.
velmo::Result<BundledDriver, DriverError> find_bundled_in(
    const std::vector<std::filesystem::path>& candidates, std::string_view digest);

// 1 to 4 dot-separated parts of 1 to 6 ASCII digits, after trimming.
std::optional<std::string> parse_version(std::string_view text);
std::array<std::uint64_t, 4> version_parts(std::string_view version);
DriverFreshness freshness(const std::optional<std::string>& installed,
                          const std::optional<std::string>& archive);

// The installed bundle's version from its Info.plist: "?" when unreadable
// (the reader is killed after two seconds), none when there is no bundle.
std::optional<std::string> installed_version();
std::optional<std::string> installed_version(Exec& exec, const std::filesystem::path& info_plist);

// The installed bundle: kDriverFolder on the target, the same bundle in the
// platform's plug-in folder elsewhere.
std::filesystem::path installed_folder();
bool driver_folder_present();

DriverStatusView status_view(std::uint8_t code, std::uint8_t reason, bool bundled);

// --- the administrator script and its runner ---

// "install", "uninstall" or "restart".
const char* plan_word(DriverPlan plan);

// The administrator script as built into the program.
std::string_view admin_script();

// 'text' with each ' written as '\''.
std::string shell_quote(std::string_view text);

// The AppleScript that runs the script for the plan.
velmo::Result<std::string, DriverError> plan_applescript(
    DriverPlan plan, const velmo::Result<BundledDriver, DriverError>& bundled);

// The error the script's (or the prompt's) standard error stands for.
DriverError parse_failure(std::string_view stderr_text);

velmo::Result<DriverOutcome, DriverError> run(
    DriverPlan plan, const velmo::Result<BundledDriver, DriverError>& bundled, bool dry_run);
velmo::Result<DriverOutcome, DriverError> run(
    DriverPlan plan, const velmo::Result<BundledDriver, DriverError>& bundled, bool dry_run,
    Exec& exec);

// The driver port of the application: status through the functions above,
// jobs through App::run_driver.
std::shared_ptr<DriverPort> make_port();

}  // namespace velmo_desktop::driver
