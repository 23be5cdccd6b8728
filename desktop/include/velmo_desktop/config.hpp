// The application configuration: one compiled-in table that the shell (the
// window, the page's security policy) and the updater read. Nothing here is
// read from disk at run time.
//
// Plain constants; any thread may read them, nothing allocates.
#pragma once

#include <string_view>

namespace velmo_desktop::config {

// Identity.
inline constexpr std::string_view kProductName = "velmo";
inline constexpr std::string_view kVersion = "0.11.3";
// Also the settings folder's name under "Library/Application Support".
inline constexpr std::string_view kIdentifier = "com.durnix.velmo";
inline constexpr std::string_view kPackageName = "velmo-desktop";
inline constexpr std::string_view kDescription =
    "velmo for macOS and Linux: filters the music out of everything the computer plays";

// The one window the configuration creates; the shell makes it before the
// start-up hook runs. Sizes in logical points.
struct WindowConfig {
    std::string_view label;
    std::string_view page;
    std::string_view title;
    int width;
    int height;
    int min_width;
    int min_height;
    bool centered;
    bool maximizable;
    bool title_bar_overlay;  // the page runs under a transparent title bar
    bool title_hidden;
    bool resizable;
    bool minimizable;
    bool closable;
    bool visible;
    bool decorated;
    bool focused;
    bool transparent;
    bool always_on_top;
    bool fullscreen;
    bool maximized;
    bool content_protected;
    bool skip_taskbar;
};

inline constexpr WindowConfig kMainWindow{
    .label = "main",
    .page = "index.html",
    .title = "velmo",
    .width = 380,
    .height = 640,
    .min_width = 360,
    .min_height = 520,
    .centered = true,
    .maximizable = false,
    .title_bar_overlay = true,
    .title_hidden = true,
    .resizable = true,
    .minimizable = true,
    .closable = true,
    .visible = true,
    .decorated = true,
    .focused = true,
    .transparent = false,
    .always_on_top = false,
    .fullscreen = false,
    .maximized = false,
    .content_protected = false,
    .skip_taskbar = false,
};

// The page's content security policy up to "connect-src "; the shell
// appends the two origins of its command bridge.
inline constexpr std::string_view kCspPrefix =
    "default-src 'self'; script-src 'self'; style-src 'self'; font-src 'self'; "
    "img-src 'self' data:; connect-src ";

// Where a user downloads velmo again (no scheme): named by the driver
// installer when the driver's signature does not check out.
inline constexpr std::string_view kProductPage = "durnix.ca/velmo";

// Update component. The server's host and the signing key are deployment
// configuration: a development build names no server and carries no key, so
// the updater refuses every update instead of trusting an unsigned one.
inline constexpr std::string_view kUpdateHost = "";
inline constexpr std::string_view kUpdatePath = "/velmo/releases/{{target}}/{{arch}}/latest.json";
// Base64 of a minisign public-key file (152 characters when set).
inline constexpr std::string_view kUpdatePublicKey = "";
inline constexpr int kUpdateTimeoutSeconds = 20;

// Bundle icons.
inline constexpr std::string_view kIcons[] = {"icons/32x32.png", "icons/128x128.png",
                                              "icons/128x128@2x.png", "icons/icon.icns",
                                              "icons/icon.png"};

}  // namespace velmo_desktop::config
