// Saves two different settings files in turn into the path it is given,
// forever, as App::save does; the crash trials kill it at random moments.
#include <cstdio>
#include <string>

#include "velmo_desktop/settings.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: velmo-settings-saver PATH\n", stderr);
        return 2;
    }
    const std::filesystem::path path = argv[1];
    velmo_desktop::Settings a = velmo_desktop::Settings::fresh();
    a.strength = 0.25f;
    velmo_desktop::Settings b = velmo_desktop::Settings::fresh();
    b.strength = 0.75f;
    b.was_on = true;
    // A longer file spreads a write over more of the time a kill can hit.
    b.mic_input = std::string(16384, 'm');
    const std::string texts[] = {velmo_desktop::serialize_settings(a),
                                 velmo_desktop::serialize_settings(b)};
    for (unsigned i = 0;; ++i) {
        if (!velmo_desktop::write_file_atomic(path, texts[i % 2])) return 1;
        if (i == 0) {
            std::puts("saving");
            std::fflush(stdout);
        }
    }
}
