// The page polls "state" every 80 ms while it is visible. Reported: the
// time of one poll with the device cache fresh, and with a refresh due
// (device list of eight inputs from a scripted directory), against that
// 80 ms period.
#include <benchmark/benchmark.h>

#include <chrono>

#include "velmo_desktop/app.hpp"
#include "velmo_desktop/commands.hpp"

namespace {
using namespace velmo_desktop;

class EightInputs final : public mic::MicDirectory {
public:
    std::uint8_t driver_state() override { return 0; }
    velmo_system::Permission mic_permission() override { return velmo_system::Permission::Granted; }
    std::vector<mic::InputDevice> inputs() override {
        std::vector<mic::InputDevice> list;
        for (int i = 0; i < 8; ++i) {
            list.push_back(
                {"uid-" + std::to_string(i), "Microphone " + std::to_string(i), 48000, i == 0});
        }
        return list;
    }
};

std::shared_ptr<App> make_app(const Clock& clock) {
    AppParts parts;
    parts.model_label = "voice mask";
    parts.mic_model_label = "mic model";
    parts.service = std::make_shared<velmo_system::Service>(std::nullopt);
    parts.mic = mic::make_mic_service({});
    parts.directory = std::make_shared<EightInputs>();
    parts.settings = Settings::fresh();
    parts.clock = clock;
    return App::create(std::move(parts));
}

void BM_StatePollCacheFresh(benchmark::State& state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto app = make_app([t0] { return t0; });
    const CommandContext context{app};
    for (auto _ : state) {
        auto reply = handle_command(context, "state", "{}");
        benchmark::DoNotOptimize(reply.json);
    }
}
BENCHMARK(BM_StatePollCacheFresh);

void BM_StatePollRefreshDue(benchmark::State& state) {
    auto app = make_app({});
    const CommandContext context{app};
    for (auto _ : state) {
        app->refresh_devices();
        auto reply = handle_command(context, "state", "{}");
        benchmark::DoNotOptimize(reply.json);
    }
}
BENCHMARK(BM_StatePollRefreshDue);

}  // namespace

BENCHMARK_MAIN();
