#include "shell_tools/shell_tools.hpp"

namespace shell_tools {

#if defined(__APPLE__)
std::string standin_folder() { return {}; }

std::string tool_path(Tool tool) {
    switch (tool) {
        case Tool::Osascript: return "/usr/bin/osascript";
        case Tool::Plutil: return "/usr/bin/plutil";
    }
    return {};
}
#else
std::string standin_folder() { return VELMO_SOURCE_DIR "/platform/tools"; }

std::string tool_path(Tool tool) {
    switch (tool) {
        case Tool::Osascript: return standin_folder() + "/osascript";
        case Tool::Plutil: return standin_folder() + "/plutil";
    }
    return {};
}
#endif

}  // namespace shell_tools
