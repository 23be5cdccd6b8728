// A second process for the default-input tests.
//   default_input_helper save-loop <state file>
//     writes "r" to standard output once loaded, then saves
//     Saved{previous "new-<n>", pid n} for n = 2, 3, ... until killed;
//   default_input_helper default-input <world id>
//     joins the shared stand-in world and prints the default input's UID.
#include <cstdio>
#include <cstring>
#include <string>

#include "hal/sim.hpp"
#include "velmo_system/default_input.hpp"

namespace {

int save_loop(const char* path) {
    std::fputs("r", stdout);
    std::fflush(stdout);
    for (std::uint32_t n = 2;; ++n) {
        velmo_system::default_input::Saved saved{"new-" + std::to_string(n), n};
        if (!velmo_system::default_input::save(path, saved)) return 1;
    }
}

int print_default_input(const char* world_id) {
    hal::sim::Config config;
    config.mode = hal::sim::ClockMode::Manual;
    config.world_id = world_id;
    if (!hal::sim::World::get().load_default(config)) return 1;
    velmo_system::macos_mic::CoreAudioDevices devices;
    const auto uid = devices.default_input();
    std::printf("%s\n", uid ? uid->c_str() : "<none>");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "save-loop") == 0) return save_loop(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "default-input") == 0) return print_default_input(argv[2]);
    std::fprintf(stderr, "usage: default_input_helper save-loop PATH | default-input WORLD\n");
    return 2;
}
