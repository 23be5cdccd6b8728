// Where the system tools live that the driver installer runs (the script
// host that asks for the administrator password, the property-list reader,
// ...). On the target each is at its fixed system path; on machines that
// lack them the stand-ins in platform/tools are used, which behave as their
// namesakes for what velmo asks of them. Callers never spell a tool's path
// themselves, so the target's code paths stay as they are.
//
// Pure functions of their argument; callable from any thread.
#pragma once

#include <string>

namespace shell_tools {

enum class Tool { Osascript, Plutil, Open };

// The full path of the tool.
std::string tool_path(Tool tool);

// The folder the audio server loads its plug-ins from
// ("/Library/Audio/Plug-Ins/HAL" on the target; elsewhere the simulated
// world's plug-in folder, when it has one).
std::string hal_plugin_folder();

// The folder of the stand-ins the administrator script takes its tools from
// in test mode; empty where the system's own tools exist.
std::string standin_folder();

}  // namespace shell_tools
