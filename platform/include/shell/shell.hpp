// The application shell: one window showing the program's web page, a tray
// icon with a menu, and the event loop they live in.
//
// What the program has already checked before it calls in here: the tray's
// items and texts, the icon image's bytes, the page's files and their content
// types, and every command's arguments (the shell passes the page's JSON
// through unread). What each backend must still check itself:
//   - the page comes only from `Config::assets`, served under `Config::csp`
//     through the shell's own address scheme; every navigation elsewhere,
//     every new window and every other scheme is refused;
//   - a bridge message that is not {command: string, args: object} is
//     answered with an error and never reaches `Handlers::command`;
//   - setting a check item's state from the program never reaches
//     `Handlers::menu`: only the user's click does;
//   - the application is unique per session: a second start asks the first
//     to `Handlers::reopen` and ends;
//   - SIGTERM and SIGINT end the loop through `Handlers::exit`, like "quit".
//
// Threads: `create` and `run` on the process's main thread, and every
// handler is called there, one at a time. `post`, `post_and_wait` and `exit`
// may be called from any thread; the other methods only on the main thread
// (from a handler or a posted task). Nothing here blocks except
// `post_and_wait` (until the main thread ran the task or the loop ended) and
// `run`.
//
// The backend of this build is GTK with a WebKit view and an AppIndicator
// tray; `create` is the one place that picks it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmo/result.hpp"

namespace shell {

struct WindowSpec {
    std::string label;
    std::string title;
    int width = 0;  // logical points
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    bool resizable = true;
    bool maximizable = true;
    bool title_hidden = false;
    std::string page;  // the asset path shown first, e.g. "/index.html"
};

// One page file: what the program's asset table holds.
struct Asset {
    std::string content_type;
    std::string bytes;
};
using AssetLookup = std::function<std::optional<Asset>(std::string_view path)>;

// The origins the bridge uses, for the page's "connect-src".
inline constexpr std::string_view kBridgeOrigins = "ipc: http://ipc.localhost";

// An element carrying this attribute moves the window when the user presses
// the primary button on it (the page's header and footer). Presses on links
// and form controls inside it stay theirs.
inline constexpr std::string_view kDragRegionAttribute = "data-drag-region";

struct Config {
    std::string app_id;  // reverse-domain identifier, also the uniqueness key
    WindowSpec window;
    AssetLookup assets;
    std::string csp;  // the Content-Security-Policy header of every page file
};

enum class ItemKind : std::uint8_t { Check, Item, Separator };

struct TrayItem {
    ItemKind kind = ItemKind::Item;
    std::string id;  // empty for a separator
    std::string text;
    bool checked = false;
    bool enabled = true;
    bool operator==(const TrayItem&) const = default;
};

struct TraySpec {
    std::string id;
    std::string tooltip;
    std::string icon_png;  // the image's bytes, decoded and checked by the backend
    bool icon_is_template = true;
    std::vector<TrayItem> items;
};

// The tray as the backend last set it; tests read it. `clicks` counts, per
// item in order, how often the menu handler was called for it.
struct TrayModel {
    std::string id;
    std::string tooltip;
    std::vector<TrayItem> items;
    std::vector<int> clicks;
};

// A command's answer: the JSON text of the result, or an error text that
// rejects the page's promise.
struct BridgeReply {
    bool ok = true;
    std::string text;
};

class Shell;

struct Handlers {
    // Called once, after the window exists and before it is shown; an error
    // is fatal to the application.
    std::function<velmo::Result<void, std::string>(Shell&)> startup;
    std::function<BridgeReply(std::string_view command, std::string_view args_json)> command;
    std::function<void(Shell&, std::string_view item_id)> menu;
    // Another start of the program while this one runs.
    std::function<void(Shell&)> reopen;
    // The loop is about to end (quit, SIGTERM, SIGINT): the one place that
    // may wait.
    std::function<void(Shell&)> exit;
};

class Shell : public std::enable_shared_from_this<Shell> {
public:
    virtual ~Shell() = default;

    // Runs the event loop until `exit`; returns its exit code. A second
    // start returns 0 at once after handing over to the first.
    virtual int run(Handlers handlers) = 0;
    // Any thread: ends the loop with `code` after `Handlers::exit`.
    virtual void exit(int code) = 0;
    // Any thread: runs `task` on the main thread later; false when the loop
    // has ended.
    virtual bool post(std::function<void()> task) = 0;
    // Any thread but the main one: runs `task` there and waits for it; false
    // when the loop ended first (the task then never runs).
    virtual bool post_and_wait(std::function<void()> task) = 0;

    // ---- Main thread ----
    virtual void show_window() = 0;  // also de-minimises and focuses
    virtual void hide_window() = 0;
    virtual bool window_visible() const = 0;
    // As the window's close button: the shell hides instead of closing.
    virtual void request_close() = 0;

    virtual velmo::Result<void, std::string> set_tray(const TraySpec& spec) = 0;
    // Sets the check mark without calling `Handlers::menu`.
    virtual void set_checked(std::string_view item_id, bool checked) = 0;
    virtual void set_tooltip(std::string_view text) = 0;
    virtual TrayModel tray_model() const = 0;
    // As a click on the item: calls `Handlers::menu` the way the user would.
    virtual void click(std::string_view item_id) = 0;

    // How often a press on a drag region started moving the window; tests
    // read it.
    virtual int window_moves() const = 0;

    // Runs `body` as the body of an async function in the page and calls
    // `done` on the main thread with true and the JSON of what it returned,
    // or false and the error text. For tests and diagnostics; the page's
    // security policy still applies to what the script does.
    virtual void run_script(std::string body,
                            std::function<void(bool ok, std::string result)> done) = 0;

    // The folder of the application's own resources; none when it has none.
    virtual std::optional<std::filesystem::path> resource_dir() const = 0;
};

// The backend of this build. Never fails: a display that cannot be opened
// shows when `run` starts (it then returns 1 with a message on stderr).
std::shared_ptr<Shell> create(Config config);

}  // namespace shell
