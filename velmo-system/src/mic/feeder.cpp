/*
 * Plays a vector of samples into a Capture at the pace of a real microphone, from a thread of its
 * own. spawn_feeder hands the Capture, samples and clock to feeder_main, which asks for a realtime
 * policy and runs feed_loop. The loop sends one block per due time and goes on with silence after
 * the samples end, until ~Feeder sets the stop flag. The stop flag and start time are shared
 * between the Feeder and its thread.
 */
#include <algorithm>
#include <array>
#include <span>
#include <system_error>
#include <utility>

#include "host_time/host_time.hpp"
#include "thread_name.hpp"
#include "velmo/fatal.hpp"
#include "velmo_system/mic_feeder.hpp"

namespace velmo_system::macos_mic {
namespace {

// 256 samples at 48 kHz; the computation is a quarter of it and the
// constraint half, in nanoseconds.
constexpr std::uint64_t kPeriodNs = 5'333'000;
constexpr std::uint64_t kComputationNs = 1'333'250;
constexpr std::uint64_t kConstraintNs = 2'666'500;

// Used when spawn_feeder gets no clock. The steady clock is not moved by changes to the system
// time, so the pacing holds.
class MonotonicClock final : public FeederClock {
public:
    std::chrono::nanoseconds now() override {
        return std::chrono::steady_clock::now().time_since_epoch();
    }
    void sleep_until(std::chrono::nanoseconds when) override {
        std::this_thread::sleep_until(std::chrono::steady_clock::time_point(
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(when)));
    }
};

// Block i is due i * 256 / 48000 s after t0, computed from i each time so
// rounding never adds up.
std::chrono::nanoseconds due_after_t0(std::uint64_t block) {
    const std::uint64_t samples = block * kFeedBlock;
    // Whole seconds and the remainder are converted apart, because samples * 1'000'000'000 would
    // overflow 64 bits after about 1.8e10 samples. With blocks of 256 at 48 kHz, block 188 is
    // 48128 samples: 1 s plus 128 samples, or 1'002'666'666 ns.
    const std::uint64_t ns =
        samples / kFeedRate * 1'000'000'000u + samples % kFeedRate * 1'000'000'000u / kFeedRate;
    return std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
}

struct FeederContext {
    std::unique_ptr<Capture> capture;
    std::vector<float> samples;
    std::shared_ptr<FeederClock> clock;
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<std::atomic<std::uint64_t>> start;
};

void feed_loop(FeederContext& ctx) {
    const std::array<float, kFeedBlock> zeros{};
    const std::span<const float> file(ctx.samples);
    FeederClock& clock = *ctx.clock;
    const std::chrono::nanoseconds t0 = clock.now();
    // Acquire pairs with the release store in ~Feeder.
    if (ctx.stop->load(std::memory_order_acquire)) return;
    for (std::uint64_t i = 0;; ++i) {
        const std::chrono::nanoseconds due = t0 + due_after_t0(i);
        // A late block is fed without sleeping, so the loop catches up with the schedule instead
        // of shifting it.
        if (clock.now() < due) clock.sleep_until(due);
        velmo::rt::RealtimeScope realtime;
        // Published before the first block is fed; until then start holds 0.
        if (i == 0) ctx.start->store(host_time::now(), std::memory_order_release);
        const std::uint64_t at = i * kFeedBlock;
        if (at < file.size()) {
            // The last piece is passed on short, not padded: 300 samples go out as 256 and then
            // 44, and zeros follow from the next block.
            ctx.capture->feed(
                file.subspan(at, std::min<std::size_t>(kFeedBlock, file.size() - at)));
        } else {
            ctx.capture->feed(zeros);
        }
        if (ctx.stop->load(std::memory_order_acquire)) break;
    }
}

void feeder_main(FeederContext ctx) {
    set_thread_name(kFeederThread);
    if (auto policy = feeder_time_constraint())
        (void)thread_policy::set_time_constraint(*policy);  // a refusal keeps the usual policy
    feed_loop(ctx);
    ctx.capture.reset();  // stops the processing thread after it drained the ring
}

// numer must not be zero, which feeder_time_constraint checks first. With a timebase of 125/3,
// 5'333'000 ns becomes 127'992 ticks.
std::uint32_t to_ticks(std::uint64_t ns, const host_time::Timebase& tb) {
    return static_cast<std::uint32_t>(ns * tb.denom / tb.numer);
}

}  // namespace

std::optional<thread_policy::TimeConstraint> feeder_time_constraint() {
    host_time::Timebase tb;
    if (host_time::timebase_info(tb) != host_time::kSuccess || tb.numer == 0) return std::nullopt;
    thread_policy::TimeConstraint policy;
    policy.period = to_ticks(kPeriodNs, tb);
    policy.computation = to_ticks(kComputationNs, tb);
    policy.constraint = to_ticks(kConstraintNs, tb);
    policy.preemptible = true;
    return policy;
}

std::unique_ptr<Feeder> spawn_feeder(std::unique_ptr<Capture> capture, std::vector<float> samples,
                                     std::shared_ptr<FeederClock> clock) {
    std::unique_ptr<Feeder> feeder(new Feeder());
    feeder->stop_ = std::make_shared<std::atomic<bool>>(false);
    feeder->start_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    if (!clock) clock = std::make_shared<MonotonicClock>();
    FeederContext ctx{std::move(capture), std::move(samples), std::move(clock), feeder->stop_,
                      feeder->start_};
    try {
        feeder->thread_ = std::thread(feeder_main, std::move(ctx));
    } catch (const std::system_error&) {
        velmo::fatal(kFeederSpawnFailed);
    }
    return feeder;
}

Feeder::~Feeder() {
    if (!thread_.joinable()) return;
    // Release: the feeder that sees the flag after a block sees it set.
    stop_->store(true, std::memory_order_release);
    // May take a while: the thread first finishes its sleep and block, then destroys the Capture.
    thread_.join();
}

}  // namespace velmo_system::macos_mic
