#include "shell_tools/shell_tools.hpp"

#if !defined(__APPLE__)
#include "hal/sim.hpp"
#endif

namespace shell_tools {

namespace {
constexpr const char* kSystemPluginFolder = "/Library/Audio/Plug-Ins/HAL";
}  // namespace

#if defined(__APPLE__)
std::string standin_folder() { return {}; }

std::string hal_plugin_folder() { return kSystemPluginFolder; }

std::string tool_path(Tool tool) {
    switch (tool) {
        case Tool::Osascript: return "/usr/bin/osascript";
        case Tool::Plutil: return "/usr/bin/plutil";
        // Its fixed place rather than the search path: a folder early on the
        // path could otherwise put another program in its stead.
        case Tool::Open: return "/usr/bin/open";
    }
    return {};
}
#else
std::string standin_folder() { return VELMO_SOURCE_DIR "/platform/tools"; }

std::string hal_plugin_folder() {
    std::string folder = hal::sim::World::get().plugin_folder();
    return folder.empty() ? kSystemPluginFolder : folder;
}

std::string tool_path(Tool tool) {
    switch (tool) {
        case Tool::Osascript: return standin_folder() + "/osascript";
        case Tool::Plutil: return standin_folder() + "/plutil";
        case Tool::Open: return standin_folder() + "/open";
    }
    return {};
}
#endif

}  // namespace shell_tools
