// velmo-sim-run [SCENARIO.json] [--seconds N]
//
// Loads the scenario (or, without one, VELMO_SIM_SCENARIO or the default
// world), runs its clocks in real time and prints the devices, every
// property event the layer announces and, twice a second, the level each
// output device plays.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dispatch/dispatch.hpp"
#include "hal/hal.hpp"
#include "hal/sim.hpp"

namespace {

using namespace hal;

// Held by the event block and by the level loop, which print from different threads, so that a
// levels line built from several printf calls is not split by an event.
std::mutex g_print;
// Set before the listeners are added, so event callbacks only read it.
std::chrono::steady_clock::time_point g_start;

double elapsed_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - g_start).count();
}

// The highest byte comes first: 0x61626364 prints as 'abcd'.
std::string code_text(std::uint32_t c) {
    std::string s(4, ' ');
    for (int i = 0; i < 4; ++i) s[std::size_t(i)] = static_cast<char>((c >> (24 - 8 * i)) & 0xFF);
    return "'" + s + "'";
}

// Returns false on any error. Most callers ignore that, so they set v beforehand and a property
// the device lacks prints as that starting value.
template <class T>
bool read(ObjectId o, Selector s, T& v, Scope scope = kScopeGlobal) {
    std::uint32_t size = sizeof v;
    return get_property_data(o, {s, scope, kElementMain}, 0, nullptr, &size, &v) == kNoError;
}

std::string text(ObjectId o, Selector s) {
    cf::StringRef r = nullptr;
    if (!read(o, s, r) || !r) return "?";
    // Adopting takes over the reference the property call handed out, so it is released when owned
    // goes out of scope.
    auto owned = cf::Ref<cf::String>::adopt(r);
    return owned->to_utf8_lossy();
}

std::vector<ObjectId> devices() {
    std::uint32_t size = 0;
    if (get_property_data_size(kSystemObject, {kDevices}, 0, nullptr, &size) != kNoError) return {};
    // An id takes 4 bytes, so a size of 12 means three devices. The list is cut again after the
    // second call, which may return fewer bytes than the first announced.
    std::vector<ObjectId> ids(size / 4);
    if (ids.empty() ||
        get_property_data(kSystemObject, {kDevices}, 0, nullptr, &size, ids.data()) != kNoError)
        return {};
    ids.resize(size / 4);
    return ids;
}

// The first word is the number of streams and the next ones hold the channels of each: {2, 2, 1}
// gives 3. The bound of 8 keeps the loop inside the nine words. A failed query counts as no
// channels.
std::uint32_t channels(ObjectId d, Scope scope) {
    std::uint32_t cfg[9] = {};
    std::uint32_t size = sizeof cfg;
    if (get_property_data(d, {kStreamConfiguration, scope, kElementMain}, 0, nullptr, &size, cfg) !=
        kNoError)
        return 0;
    std::uint32_t total = 0;
    for (std::uint32_t i = 0; i < cfg[0] && i < 8; ++i) total += cfg[i + 1];
    return total;
}

void print_devices() {
    ObjectId din = 0, dout = 0;
    read(kSystemObject, kDefaultInputDevice, din);
    read(kSystemObject, kDefaultOutputDevice, dout);
    std::printf("devices:\n");
    for (ObjectId d : devices()) {
        double rate = 0;
        std::uint32_t buffer = 0, transport = 0;
        read(d, kNominalSampleRate, rate);
        read(d, kBufferFrameSize, buffer);
        read(d, kTransportType, transport);
        std::printf("  %3u %-28s \"%s\" %.0f Hz, in %u ch, out %u ch, %u frames, %s%s%s\n", d,
                    text(d, kDeviceUid).c_str(), text(d, kName).c_str(), rate,
                    channels(d, kScopeInput), channels(d, kScopeOutput), buffer,
                    code_text(transport).c_str(), d == din ? " [default input]" : "",
                    d == dout ? " [default output]" : "");
    }
    auto drv = sim::World::get().driver();
    // The temporary version string lives until the end of the whole printf statement, so its
    // c_str() is still valid when printed.
    std::printf("driver: %s%s%s\n", drv.installed ? "installed" : "not installed",
                drv.loaded ? ", loaded" : "",
                drv.version.empty() ? "" : (", version " + drv.version).c_str());
}

// Peak level of the samples from index from onward: a peak of 0.5 gives -6.0 dB. The floor of -120
// dB matches a peak of 1e-6, keeps log10 away from zero and is also the result when there are no
// new samples.
double level_db(const std::vector<float>& s, std::size_t from) {
    float peak = 0;
    for (std::size_t i = from; i < s.size(); ++i) peak = std::max(peak, std::fabs(s[i]));
    return peak <= 1e-6f ? -120.0 : 20.0 * std::log10(double(peak));
}

}  // namespace

int main(int argc, char** argv) {
    std::string scenario;
    double seconds = 3.0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc) {
            // Text that is not a number gives 0, and the level loop then does not run at all.
            seconds = std::atof(argv[++i]);
        } else if (a == "-h" || a == "--help" || (!a.empty() && a[0] == '-')) {
            std::fprintf(stderr, "usage: velmo-sim-run [SCENARIO.json] [--seconds N]\n");
            return 2;
        } else {
            scenario = a;
        }
    }
    auto& world = sim::World::get();
    sim::Config config;
    // This is a request only; the scenario can still end up on a manual clock, so the code below
    // asks world.mode() instead of reading config.
    config.mode = sim::ClockMode::Realtime;
    auto loaded = scenario.empty() ? world.load_from_environment(config)
                                   : world.load_scenario(scenario, config);
    if (!loaded) {
        std::fprintf(stderr, "velmo-sim-run: %s\n", loaded.error().c_str());
        return 1;
    }
    if (world.mode() != sim::ClockMode::Realtime)
        std::printf("note: the scenario asks for a manual clock; running it in steps of 10 ms\n");
    g_start = std::chrono::steady_clock::now();
    print_devices();

    // Events: the system object's lists and defaults, each device's state.
    auto queue = dispatch::Queue::create("velmo-sim-run.events");
    ListenerBlock block([](std::uint32_t n, const PropertyAddress* a) {
        std::lock_guard g(g_print);
        for (std::uint32_t i = 0; i < n; ++i)
            std::printf("%7.3f s  event %s\n", elapsed_s(), code_text(a[i].selector).c_str());
    });
    for (Selector s : {kDevices, kDefaultInputDevice, kDefaultOutputDevice})
        add_property_listener(kSystemObject, {s}, queue, block);
    // For each recorded output device, how many samples earlier rounds have already measured.
    std::map<ObjectId, std::size_t> seen;
    std::map<ObjectId, std::string> uids;  // devices may go while we run
    // Only devices present now get listeners and a level column. One that appears later shows up
    // through the kDevices event and in the final list.
    for (ObjectId d : devices()) {
        for (Selector s : {kDeviceIsAlive, kNominalSampleRate, kDeviceIsRunningSomewhere})
            add_property_listener(d, {s}, queue, block);
        add_property_listener(d, {kDataSource, kScopeOutput}, queue, block);
        if (channels(d, kScopeOutput) > 0) {
            world.record(d, true);
            seen[d] = 0;
            uids[d] = text(d, kDeviceUid);
        }
    }

    const auto step = std::chrono::milliseconds(500);
    // Counts half-second rounds, not measured time: 3.0 gives six rounds, and 1.2 gives three,
    // which is 1.5 s.
    for (double t = 0; t < seconds; t += 0.5) {
        if (world.mode() == sim::ClockMode::Realtime)
            std::this_thread::sleep_for(step);
        else
            world.advance(step);
        // Locked only after the wait, so events can print while this thread sleeps or advances the
        // clock.
        std::lock_guard g(g_print);
        std::printf("%7.3f s  levels:", elapsed_s());
        for (auto& [d, from] : seen) {
            auto rec = world.recorded(d);
            // An empty recording after an earlier round had samples means the device has gone. One
            // that has not played yet also has an empty recording, but its from is still 0, so it
            // prints as -120 dB.
            if (rec.empty() && from > 0) {
                std::printf("  %s gone", uids[d].c_str());
                continue;
            }
            std::printf("  %s %.1f dB", uids[d].c_str(), level_db(rec, from));
            // The next round starts where this one stopped: after 24000 samples it looks at index
            // 24000 onward, so each level covers only new sound.
            from = rec.size();
        }
        std::printf("\n");
    }
    // Lets the event callbacks already queued finish first, so their lines come before the final
    // device list, which prints without the lock.
    queue.barrier();
    print_devices();
    world.reset();
    return 0;
}
