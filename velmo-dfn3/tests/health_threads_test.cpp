// The health byte is the one value a Dfn3Processor shares with another
// thread: the owner of the slot watches it while the processing thread
// runs. Run under ThreadSanitizer.
#include "velmo_dfn3/dfn3_processor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using velmo_core::FRAME;
using namespace velmo_dfn3;

class FailingLater final : public HopEngine {
public:
    explicit FailingLater(int fail_at) : fail_at_(fail_at) {}
    Result<float> process_hop(std::span<const float> input, std::span<float> output) override {
        if (hops_++ == fail_at_) return velmo::Err(Error("hop failed"));
        std::copy(input.begin(), input.end(), output.begin());
        return 0.0f;
    }
    Result<void> reset() override { return velmo::Err(Error("reset failed")); }
    std::size_t latency_samples() const override { return 0; }

private:
    int fail_at_;
    int hops_ = 0;
};

TEST(Dfn3Health, AWatcherOnAnotherThreadSeesTheFirstFaultOnly) {
    auto health = make_health_byte();
    std::atomic<bool> done{false};
    std::vector<std::uint8_t> seen;
    std::thread watcher([&] {
        // Polls like the slot's owner does; records every change it sees.
        std::uint8_t last = 0;
        while (!done.load(std::memory_order_acquire)) {
            const std::uint8_t now = health->load(std::memory_order_relaxed);
            if (now != last) seen.push_back(now);
            last = now;
            std::this_thread::yield();
        }
        const std::uint8_t now = health->load(std::memory_order_relaxed);
        if (now != last) seen.push_back(now);
    });
    std::thread processing([&, h = health] {
        Dfn3Processor p(std::make_unique<FailingLater>(50), h);
        std::vector<float> in(FRAME, 0.5f), out(FRAME);
        for (int f = 0; f < 200; ++f) {
            p.process_frame(std::span<const float, FRAME>(in.data(), FRAME),
                            std::span<float, FRAME>(out.data(), FRAME));
            if (f == 100) p.reset();  // fails too, but the first fault stays
        }
        done.store(true, std::memory_order_release);
    });
    processing.join();
    watcher.join();
    EXPECT_EQ(health->load(), kHopFailed);
    EXPECT_EQ(seen, std::vector<std::uint8_t>{kHopFailed});
}

}  // namespace
