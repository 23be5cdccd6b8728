/*
 * Turns a driver plan into one AppleScript command that runs the embedded admin script with
 * administrator rights, runs it through osascript, and maps the result to a user message or a
 * DriverError. The command is quoted twice, first for the shell and then as an AppleScript string,
 * so the order of the two quoting steps matters. On failure the script's stderr is searched for a
 * marker that carries an error kind and a detail, and that kind later selects the wording the user
 * sees. A dry run stops once the script text is built and executes nothing.
 */
#include "driver/text.hpp"
#include "shell_tools/shell_tools.hpp"
#include "velmo_desktop/config.hpp"
#include "velmo_desktop/driver.hpp"
#include "velmo_driver_embedded.hpp"

namespace velmo_desktop::driver {

namespace {

constexpr std::size_t kOsascriptTextLimit = 300;

// Backslashes must be escaped here because shell_quote can emit them: the shell text 'a'\''b'
// becomes "'a'\\''b'", which AppleScript reads back as the original.
std::string applescript_literal(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        switch (c) {
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            default: out += c;
        }
    }
    out += '"';
    return out;
}

// The script's own detail, without the " (N)" exit status the prompt adds.
std::string_view cut_status(std::string_view detail) {
    if (detail.empty() || detail.back() != ')') return detail;
    const std::size_t open = detail.rfind(" (");
    if (open == std::string_view::npos) return detail;
    // For "bad (12)" the size is 8 and open is 3, so this takes 2 characters from index 5: "12".
    // The length cannot underflow, because the closing bracket lies at open + 2 or later.
    const std::string_view digits = detail.substr(open + 2, detail.size() - open - 3);
    if (digits.empty()) return detail;
    for (char c : digits) {
        // A bracket with anything but digits belongs to the message: "file (copy)" stays whole,
        // while "disk full (1)" becomes "disk full".
        if (c < '0' || c > '9') return detail;
    }
    return detail.substr(0, open);
}

// The first `limit` characters (not bytes) of valid UTF-8.
std::string first_chars(std::string_view s, std::size_t limit) {
    std::size_t i = 0;
    for (std::size_t n = 0; i < s.size() && n < limit; ++n) {
        // Takes one byte, then its continuation bytes (10xxxxxx), so the cut never splits a
        // character: "é" with limit 1 gives both of its bytes.
        ++i;
        while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xc0u) == 0x80u) ++i;
    }
    return std::string(s.substr(0, i));
}

}  // namespace

// These words are the admin script's first argument and also the action shown in the app's driver
// job, so a change here reaches both.
const char* plan_word(DriverPlan plan) {
    switch (plan) {
        case DriverPlan::Install: return "install";
        case DriverPlan::Uninstall: return "uninstall";
        case DriverPlan::Restart: return "restart";
    }
    return "restart";
}

std::string DriverError::display() const {
    switch (kind_) {
        case Kind::Unsupported: return "The microphone driver is only available on macOS.";
        case Kind::MissingBundle:
            return "This copy of velmo has no driver inside it (" + text_ +
                   "). Use install.sh from the velmo download.";
        case Kind::Cancelled: return "Cancelled. Nothing was changed.";
        case Kind::HashMismatch:
            return "The bundled driver failed its integrity check (" + text_ +
                   "). Nothing was installed; download velmo again.";
        case Kind::Script: return "Driver " + script_kind_ + ": " + text_;
        case Kind::Osascript: return "Could not ask macOS for administrator rights: " + text_;
    }
    return text_;
}

std::string DriverError::install_message() const {
    if (kind_ == Kind::Cancelled) {
        return "Cancelled. Nothing was installed, and Microphone stays off.";
    }
    if (kind_ == Kind::Script) {
        // The driver files are already in place when one of these two kinds is reported, so the
        // text must not say that the install failed.
        if (script_kind_ == "restart" || script_kind_ == "restart-timeout") {
            return std::string(
                       "Driver installed, but macOS audio did not restart, so it is not loaded "
                       "yet. Press “Restart audio”. ") +
                   HELP_TAIL;
        }
        if (script_kind_ == "foreign") {
            return "Another file is in the way (" + text_ + "). Nothing was changed.";
        }
        if (script_kind_ == "quarantine") {
            return "macOS kept the driver marked as downloaded, so it was not installed. Try "
                   "again, or use install.sh from the velmo download.";
        }
        if (script_kind_ == "bad-signature") {
            return "The driver's signature did not check out, so it was not installed. Download "
                   "velmo again from " +
                   std::string(config::kProductPage) + ".";
        }
    }
    // Kinds without install wording of their own get the general text from display() after this
    // sentence.
    return "The driver could not be installed. " + display();
}

std::string_view admin_script() { return kAdminScript; }

std::string shell_quote(std::string_view s) {
    std::string out = "'";
    for (char c : s) {
        // Nothing can be escaped inside single quotes, so a quote closes the string, adds an
        // escaped quote and opens a new string: it's becomes 'it'\''s'.
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    out += '\'';
    return out;
}

velmo::Result<std::string, DriverError> plan_applescript(
    DriverPlan plan, const velmo::Result<BundledDriver, DriverError>& bundled) {
    // The archive matters for an install alone; uninstall and restart go on without one. This
    // check also guards the dereference of bundled below.
    if (plan == DriverPlan::Install && !bundled) return velmo::Err(bundled.error());
    std::string command = "/bin/bash -c ";
    command += shell_quote(admin_script());
    // With bash -c the first word after the command text becomes $0. The plan is therefore $1, and
    // for an install the archive path is $2 and its hash $3.
    command += " velmo-admin ";
    command += plan_word(plan);
    if (plan == DriverPlan::Install) {
        const std::string path = bundled->tar.string();
        if (!text::is_utf8(path)) return velmo::Err(DriverError::missing_bundle("path is not UTF-8"));
        command += ' ';
        command += shell_quote(path);
        command += ' ';
        command += shell_quote(bundled->sha256);
    }
    std::string script = "do shell script ";
    script += applescript_literal(command);
    script += " with administrator privileges";
    return script;
}

DriverError parse_failure(std::string_view err) {
    // Tested before the marker, so a dismissed prompt is reported as cancelled whatever else
    // stderr holds. The number does not depend on the system language, unlike the wording.
    if (err.find("(-128)") != std::string_view::npos ||
        err.find("User canceled") != std::string_view::npos) {
        return DriverError::cancelled();
    }
    constexpr std::string_view kMark = "velmo-driver-error:";
    if (const std::size_t at = err.find(kMark); at != std::string_view::npos) {
        std::string_view rest = err.substr(at + kMark.size());
        // Keeps the first report when the marker occurs twice. If find returns npos, substr keeps
        // the whole rest.
        rest = rest.substr(0, rest.find(kMark));
        rest = rest.substr(0, rest.find('\n'));
        if (!rest.empty() && rest.back() == '\r') rest.remove_suffix(1);
        // "restart:timed out (1)" gives kind "restart" and detail "timed out". Without a colon the
        // whole rest is the kind and the detail is empty.
        const std::size_t colon = rest.find(':');
        const std::string_view kind = text::trim(rest.substr(0, colon));
        const std::string_view detail =
            colon == std::string_view::npos ? std::string_view{}
                                            : cut_status(text::trim(rest.substr(colon + 1)));
        if (kind == "hash-mismatch") return DriverError::hash_mismatch(std::string(detail));
        if (kind == "missing-bundle") return DriverError::missing_bundle(std::string(detail));
        return DriverError::script(std::string(kind), std::string(detail));
    }
    const std::string_view trimmed = text::trim(err);
    if (trimmed.empty()) return DriverError::osascript("osascript failed with no message");
    return DriverError::osascript(first_chars(trimmed, kOsascriptTextLimit));
}

velmo::Result<DriverOutcome, DriverError> run(
    DriverPlan plan, const velmo::Result<BundledDriver, DriverError>& bundled, bool dry_run,
    Exec& exec) {
    auto script = plan_applescript(plan, bundled);
    if (!script) return velmo::Err(script.error());
    // An install without a usable archive has already failed above, so a dry run reports that as
    // well.
    if (dry_run) return DriverOutcome{*script, true};

    auto out = exec.run(shell_tools::tool_path(shell_tools::Tool::Osascript), {"-e", *script});
    // Two different failures: here the command gave no result at all, below osascript ran and
    // explained itself on stderr.
    if (!out) return velmo::Err(DriverError::osascript(out.error()));
    if (!out->success) return velmo::Err(parse_failure(out->stderr_text));
    switch (plan) {
        case DriverPlan::Install:
            return DriverOutcome{"Driver installed. Choose “velmo Microphone” in your call app.",
                                 false};
        case DriverPlan::Restart: return DriverOutcome{"Core Audio restarted.", false};
        case DriverPlan::Uninstall:
            // Removing a driver that is not there counts as success; the script tells the two
            // cases apart on stdout.
            if (out->stdout_text.find("velmo-driver-ok:absent") != std::string::npos) {
                return DriverOutcome{"The driver was not installed.", false};
            }
            return DriverOutcome{"Driver removed.", false};
    }
    return velmo::Err(DriverError::unsupported());
}

velmo::Result<DriverOutcome, DriverError> run(
    DriverPlan plan, const velmo::Result<BundledDriver, DriverError>& bundled, bool dry_run) {
    RealExec exec;
    return run(plan, bundled, dry_run, exec);
}

}  // namespace velmo_desktop::driver
