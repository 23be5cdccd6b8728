/*
 * Checks how the mic engine moves between Standard and High quality, sample by sample. With
 * strength 0 both engines only delay their input, so a constant 1.0 fed by run_dc() comes out as
 * the bare gain of the switch, and out_gain() and in_gain() state what it should be at each
 * position. Faults are injected by storing a code in the slot's health before a block is
 * processed; the tests then look at the state, the latch and the gains that follow. Slots must be
 * new when installed, and ownership goes in and out through install_high(). The last tests cover
 * loading the model archive, its error texts and the building and recycling of slots.
 */
#include "velmo_system/mic_engine.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "velmo/realtime.hpp"

namespace velmo_system::mic_engine {
namespace {

using hq::HqSlot;
using Bytes = std::vector<std::uint8_t>;

Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The committed small archive, which the test build accepts as the shipped one.
const HqModel& test_model() {
    // Loaded once for the whole test run; the slots are then built from its weights, so a damaged
    // archive is reported on the first use.
    static const HqModel model = [] {
        auto m = HqModel::from_bytes(read_file(VELMO_TEST_HQ_ARCHIVE));
        if (!m) ADD_FAILURE() << m.error().to_string();
        return *m;
    }();
    return model;
}

// Each call builds a separate slot with its own delay and mix state, from weights that all of them
// take from the one model.
std::unique_ptr<HqSlot> new_slot() {
    auto slot = HqSlot::create(test_model().weights());
    EXPECT_TRUE(slot) << slot.error().to_string();
    return std::move(*slot);
}

// Runs `total` samples of a constant 1.0 through the engine in blocks of
// `block`; returns the output.
std::vector<float> run_dc(MicEngine& engine, std::size_t total, std::size_t block) {
    // -7 can't result from an input of 1.0 and gains between 0 and 1, so a sample the engine
    // failed to write stands out.
    std::vector<float> out(total, -7.0f);
    const std::vector<float> in(total, 1.0f);
    for (std::size_t pos = 0; pos < total; pos += block) {
        // The last block may be shorter: 1440 samples in blocks of 479 give three full blocks and
        // one of 3. A block longer than the total gives a single call.
        const std::size_t n = std::min(block, total - pos);
        engine.process(std::span<const float>(in).subspan(pos, n),
                       std::span<float>(out).subspan(pos, n));
    }
    return out;
}

// Strength 0 makes both engines plain delays (Standard 960, High quality
// 1920 samples), so a constant input shows the switch's gains exactly.
MicEngine standard_engine_warmed_up() {
    // 2000 samples are more than the delay of 960, so the output has settled at 1.0 before a test
    // starts.
    MicEngine engine(nullptr, 0.0f, nullptr);
    (void)run_dc(engine, 2000, 500);
    return engine;
}

MicEngine high_engine_warmed_up() {
    // 4000 samples cover both the slew of the mix and the delay of 1920, so the output is a steady
    // 1.0.
    MicEngine engine(nullptr, 0.0f, new_slot());
    (void)run_dc(engine, 4000, 500);  // mix slews from 1 to 0 within 480 samples
    return engine;
}

// Fade-out over 480 samples. Dividing by 481 keeps both ends off the limits: sample 0 has 480/481,
// sample 479 has 1/481, and from 480 on the gain is exactly 0.
float out_gain(std::size_t p) {
    return p < 480 ? 1.0f - static_cast<float>(p + 1) / 481.0f : 0.0f;
}
// Fade-in after a wait: sample wait has 1/480 and sample wait + 479 reaches 1. The wait equals the
// delay of the incoming engine, so it becomes audible just as its first new input leaves the
// delay. p < wait must be tested first, since the unsigned subtraction would wrap.
float in_gain(std::size_t p, std::size_t wait) {
    return p < wait ? 0.0f : std::min(static_cast<float>(p - wait + 1) / 480.0f, 1.0f);
}

TEST(MicEngineTest, SwitchGainsFollowTheScheduleWhateverTheBlocks) {
    // Single samples, sizes on both sides of the 480-sample fade, and sizes beyond the whole
    // switch, where all phases fall into one call. The gains must depend on the position only.
    for (std::size_t block : {1u, 256u, 479u, 480u, 4096u, 5000u}) {
        SCOPED_TRACE("block " + std::to_string(block));
        {
            MicEngine engine = high_engine_warmed_up();
            // Standard has to start afresh before it is switched in; the schedule then gives it
            // 960 samples to fill its delay.
            engine.reset_standard();
            engine.switch_to(MicEngineKind::Standard);
            const auto out = run_dc(engine, 1440, block);
            // Both sides of each phase change: the fade-out ends at 479, silence lasts through
            // 959, the fade-in starts at 960 and the switch ends with 1439 (960 + 480 - 1).
            for (std::size_t p : {0u, 1u, 479u, 480u, 959u, 960u, 961u, 1439u})
                EXPECT_FLOAT_EQ(out[p], out_gain(p) + in_gain(p, 960)) << "sample " << p;
            EXPECT_TRUE(engine.steady());
            EXPECT_EQ(engine.current(), MicEngineKind::Standard);
        }
        {
            MicEngine engine = standard_engine_warmed_up();
            ASSERT_TRUE(engine.install_high(new_slot()).installed);
            engine.switch_to(MicEngineKind::HighQuality);
            // During a switch the two differ: running_kind() already names the target, while
            // current() changes only when the switch is over.
            EXPECT_EQ(engine.running_kind(), MicEngineKind::HighQuality);
            EXPECT_EQ(engine.current(), MicEngineKind::Standard);
            const auto out = run_dc(engine, 2400, block);
            for (std::size_t p : {0u, 479u, 480u, 1919u, 1920u, 1921u, 2399u})
                EXPECT_FLOAT_EQ(out[p], out_gain(p) + in_gain(p, 1920)) << "sample " << p;
            EXPECT_TRUE(engine.steady());
            EXPECT_EQ(engine.current(), MicEngineKind::HighQuality);
        }
    }
}

TEST(MicEngineTest, SwitchIsNotOverBeforeItsLastSample) {
    MicEngine engine = high_engine_warmed_up();
    engine.reset_standard();
    engine.switch_to(MicEngineKind::Standard);
    (void)run_dc(engine, 1439, 1439);
    EXPECT_FALSE(engine.steady());
    EXPECT_EQ(engine.position(), 1439u);
    (void)run_dc(engine, 1, 1);
    EXPECT_TRUE(engine.steady());
}

// A fault of the incoming slot: before the Standard fade-out ends it is
// simply called off; after it, Standard restarts and fades in from silence.
TEST(MicEngineTest, FaultOfIncomingSlotAtHop100And600) {
    struct Case {
        std::size_t at;
        bool silent_restart;
    };
    // The fade-out takes 480 samples, so 100 lies inside it and 600 after it. In both cases the
    // incoming slot is still within its wait of 1920 and has not been heard.
    for (const Case c : {Case{100, false}, Case{600, true}}) {
        SCOPED_TRACE("fault at " + std::to_string(c.at));
        MicEngine engine = standard_engine_warmed_up();
        ASSERT_TRUE(engine.install_high(new_slot()).installed);
        engine.switch_to(MicEngineKind::HighQuality);
        engine.slot()->health()->store(1);
        // Run as a single block, so that the fault is acted on at position c.at; the block itself
        // still follows the fade-out.
        const auto head = run_dc(engine, c.at, c.at);
        EXPECT_FLOAT_EQ(head[0], out_gain(0));
        EXPECT_TRUE(engine.fault_latched());
        // Taking the code clears it, hence the 0 on the second call. The latch is separate and
        // stays set.
        EXPECT_EQ(engine.take_fault_code(), 1);
        EXPECT_EQ(engine.take_fault_code(), 0);
        EXPECT_EQ(engine.running_kind(), MicEngineKind::Standard);
        if (!c.silent_restart) {
            EXPECT_TRUE(engine.steady());
            const auto tail = run_dc(engine, 100, 100);
            EXPECT_FLOAT_EQ(tail[0], 1.0f);  // Standard heard in full again
            EXPECT_FLOAT_EQ(tail[99], 1.0f);
        } else {
            // Standard is already faded out here, so it can't just carry on. Its output from now
            // on is the plain fade-in with a new wait of 960, and the switch takes another 1440
            // samples.
            EXPECT_EQ(engine.state(), SwitchState::Silent);
            const auto tail = run_dc(engine, 1440, 256);
            for (std::size_t p : {0u, 479u, 480u, 959u, 960u, 1439u})
                EXPECT_FLOAT_EQ(tail[p], in_gain(p, 960)) << "sample " << p;
            EXPECT_TRUE(engine.steady());
            EXPECT_EQ(engine.current(), MicEngineKind::Standard);
        }
        // Acted on once: the faulty slot stays but raises nothing more.
        (void)run_dc(engine, 500, 500);
        // The health value is still 1 at this point; the latch is what keeps the same fault from
        // being reported again.
        EXPECT_EQ(engine.take_fault_code(), 0);
    }
}

TEST(MicEngineTest, FaultOfCurrentSlotFadesToStandard) {
    MicEngine engine = high_engine_warmed_up();
    engine.slot()->health()->store(3);
    // The fault is acted on after this block, so the block is still at full gain and the fade
    // starts with the first sample of the next run.
    const auto first = run_dc(engine, 10, 10);  // the faulty slot plays its delayed dry input
    EXPECT_FLOAT_EQ(first[9], 1.0f);
    EXPECT_EQ(engine.take_fault_code(), 3);
    EXPECT_EQ(engine.state(), SwitchState::Fading);
    EXPECT_EQ(engine.target(), MicEngineKind::Standard);
    // 333 divides neither 480 nor 960, so the phase changes fall inside blocks.
    const auto out = run_dc(engine, 1440, 333);
    for (std::size_t p : {0u, 479u, 480u, 959u, 960u, 1439u})
        EXPECT_FLOAT_EQ(out[p], out_gain(p) + in_gain(p, 960)) << "sample " << p;
    EXPECT_EQ(engine.current(), MicEngineKind::Standard);
}

TEST(MicEngineTest, FaultDuringSwitchTowardStandardLetsItRun) {
    MicEngine engine = high_engine_warmed_up();
    engine.reset_standard();
    engine.switch_to(MicEngineKind::Standard);
    engine.slot()->health()->store(1);
    (void)run_dc(engine, 100, 100);
    EXPECT_EQ(engine.take_fault_code(), 1);
    EXPECT_EQ(engine.state(), SwitchState::Fading);
    // Position 100 shows that the switch went on counting: the fault is reported, but the fade-out
    // is not started over.
    EXPECT_EQ(engine.position(), 100u);
}

TEST(MicEngineTest, InstallHighRefusals) {
    struct Case {
        const char* name;
        // Runs before the offer and spoils at most one condition, in the engine or in the slot to
        // be offered.
        std::function<void(MicEngine&, HqSlot&)> arrange;
        bool installed;
    };
    const std::vector<Case> cases = {
        {"steady Standard, fresh, healthy", [](MicEngine&, HqSlot&) {}, true},
        {"during a switch", [](MicEngine& e, HqSlot&) { e.switch_to(MicEngineKind::Standard); },
         false},
        {"slot not fresh",
         [](MicEngine&, HqSlot& s) {
             // Eight samples are enough: any processing makes a slot no longer fresh.
             std::vector<float> x(8, 0.0f);
             s.process(x, x);
         },
         false},
        {"health 1", [](MicEngine&, HqSlot& s) { s.health()->store(1); }, false},
        {"health 2", [](MicEngine&, HqSlot& s) { s.health()->store(2); }, false},
        {"health 3", [](MicEngine&, HqSlot& s) { s.health()->store(3); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MicEngine engine(nullptr, 0.4f, nullptr);
        auto slot = new_slot();
        // The pointer is kept for comparing identity, since the unique_ptr is moved into the
        // offer.
        HqSlot* offered = slot.get();
        c.arrange(engine, *slot);
        const auto offer = engine.install_high(std::move(slot));
        EXPECT_EQ(offer.installed, c.installed);
        if (c.installed) {
            EXPECT_EQ(offer.back, nullptr);
            EXPECT_EQ(engine.slot(), offered);
            // An installed slot takes over the strength at once, mix included. A slot given to the
            // constructor starts at 1 and slews instead.
            EXPECT_FLOAT_EQ(offered->mix, 0.4f);
            EXPECT_FLOAT_EQ(offered->target_mix, 0.4f);
        } else {
            // A refused slot is handed back and not destroyed, so the caller can offer the same
            // one again, as is done further down.
            EXPECT_EQ(offer.back.get(), offered);
            EXPECT_EQ(engine.slot(), nullptr);
        }
    }
    // While High quality is current, and a replaced slot comes back.
    MicEngine engine(nullptr, 1.0f, new_slot());
    auto refused = engine.install_high(new_slot());
    EXPECT_FALSE(refused.installed);
    engine.switch_to(MicEngineKind::Standard);
    (void)run_dc(engine, 1440, 1440);
    // Even after the switch the engine keeps the old slot; it comes out only when a new one
    // replaces it, and the caller then owns it.
    HqSlot* old = engine.slot();
    auto replaced = engine.install_high(std::move(refused.back));
    EXPECT_TRUE(replaced.installed);
    EXPECT_EQ(replaced.back.get(), old);
}

TEST(MicEngineTest, InstallHighClearsTheFaultLatch) {
    MicEngine engine = high_engine_warmed_up();
    engine.slot()->health()->store(1);
    (void)run_dc(engine, 2000, 500);  // fault seen after 500, switch over 1440 later
    // The latch outlasts the switch to Standard that the fault set off; installing a new slot is
    // what clears it.
    ASSERT_TRUE(engine.fault_latched());
    ASSERT_TRUE(engine.steady());
    EXPECT_TRUE(engine.install_high(new_slot()).installed);
    EXPECT_FALSE(engine.fault_latched());
}

TEST(MicEngineTest, NewSlotMixSlewsToTheStrength) {
    // The mix moves by 1/480 per sample, so going from 1 to 0.5 takes 240. After 239 samples it is
    // about 0.502, and after 241 it rests on the target without overshooting.
    MicEngine engine(nullptr, 0.5f, new_slot());
    EXPECT_FLOAT_EQ(engine.slot()->mix, 1.0f);
    EXPECT_FLOAT_EQ(engine.slot()->target_mix, 0.5f);
    (void)run_dc(engine, 239, 239);
    EXPECT_GT(engine.slot()->mix, 0.5f);
    (void)run_dc(engine, 2, 2);
    EXPECT_FLOAT_EQ(engine.slot()->mix, 0.5f);
    // Strength is held within 0 to 1, and a NaN becomes 0, so it can't get into the mix and from
    // there into the samples.
    engine.set_strength(2.0f);
    EXPECT_FLOAT_EQ(engine.slot()->target_mix, 1.0f);
    engine.set_strength(std::numeric_limits<float>::quiet_NaN());
    EXPECT_FLOAT_EQ(engine.slot()->target_mix, 0.0f);
}

TEST(MicEngineTest, MissingSlotIsSilence) {
    MicEngine engine = standard_engine_warmed_up();
    // Nothing stops a switch toward an empty slot: it runs its full 2400 samples and ends on High
    // quality, with zeros where the gain would be 1.
    engine.switch_to(MicEngineKind::HighQuality);
    const auto out = run_dc(engine, 2400, 512);
    EXPECT_FLOAT_EQ(out[2399], 0.0f);
    EXPECT_EQ(engine.current(), MicEngineKind::HighQuality);
}

TEST(MicEngineTest, ProcessHandlesTheShorterSpanAndAllocatesNothing) {
    MicEngine engine(nullptr, 1.0f, new_slot());
    // The input is longer than the output, so only 5000 samples may be processed. The marker -1 in
    // the last output sample shows whether the run got that far.
    std::vector<float> in(9000, 0.25f);
    std::vector<float> out(5000, -1.0f);
    (void)run_dc(engine, 4096, 4096);
    velmo::rt::reset_counts();
    {
        // Counting covers this scope. The vectors and the warm-up, which allocate, come before the
        // reset.
        velmo::rt::RealtimeScope rt;
        engine.process(in, out);
        engine.process(std::span<const float>(in).first(0), out);
    }
    EXPECT_EQ(velmo::rt::counts().allocations, 0u);
    EXPECT_EQ(velmo::rt::counts().frees, 0u);
    EXPECT_NE(out[4999], -1.0f);
}

TEST(HqModelTest, DigestDecides) {
    const Bytes good = read_file(VELMO_TEST_HQ_ARCHIVE);
    ASSERT_FALSE(good.empty());
    EXPECT_TRUE(HqModel::from_bytes(good));
    Bytes flipped = good;
    flipped[flipped.size() / 2] ^= 0x01;
    Bytes longer = good;
    longer.push_back(0);
    // An empty file, a single changed bit, one byte too many and one too few must all give the
    // same error, which rules out a check of the length alone.
    for (const Bytes& bad : {Bytes{}, flipped, longer, Bytes(good.begin(), good.end() - 1)}) {
        auto r = HqModel::from_bytes(bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), HqError::damaged());
    }
}

TEST(HqModelTest, Sha256OfKnownText) {
    const std::string abc = "abc";
    EXPECT_EQ(sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size())),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256_hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(HqModelTest, ErrorTexts) {
    // Compared word for word, so any change of wording has to be made here too. Where an error
    // carries a detail, it appears in brackets inside the sentence.
    EXPECT_EQ(HqError::unavailable().to_string(),
              "High quality is not available in this version; using Standard");
    EXPECT_EQ(HqError::not_installed().to_string(),
              "the High quality model is not installed with this app; using Standard");
    EXPECT_EQ(HqError::damaged().to_string(),
              "the High quality model file is damaged; using Standard");
    EXPECT_EQ(HqError::load_failed("x: y").to_string(),
              "the High quality model could not be loaded (x: y); using Standard");
    EXPECT_EQ(HqError::start_failed("z").to_string(),
              "High quality could not start (z); using Standard. To retry, choose Standard, then "
              "High quality");
    EXPECT_EQ(HqError::stopped().to_string(),
              "High quality stopped after an internal error; using Standard. To retry, choose "
              "Standard, then High quality");
}

TEST(HqSlotTest, CancelledBuildGivesUp) {
    // Set before the build starts, so create() has to look at the flag at least once and report it
    // as a failed start.
    std::atomic<bool> cancel{true};
    auto slot = HqSlot::create(test_model().weights(), &cancel);
    ASSERT_FALSE(slot);
    EXPECT_EQ(slot.error(), HqError::start_failed("cancelled"));
}

TEST(HqSlotTest, RecycledSlotIsFreshAndStartsFromSilence) {
    auto slot = new_slot();
    slot->target_mix = 0.0f;
    std::vector<float> in(3000, 1.0f);
    std::vector<float> out(3000);
    // Fills the delay with ones and brings the mix from 1 down to 0, so that leftovers would show
    // after the recycling.
    slot->process(in, out);
    EXPECT_FALSE(slot->is_usable());
    ASSERT_TRUE(slot->recycle());
    EXPECT_TRUE(slot->is_usable());
    // Recycling leaves the mix at the target and does not put it back to 1, so the next run is a
    // pure delay from its first sample.
    EXPECT_FLOAT_EQ(slot->mix, 0.0f);
    slot->process(in, out);
    EXPECT_FLOAT_EQ(out[1919], 0.0f);  // dry delay refilled with 1920 zeros
    EXPECT_FLOAT_EQ(out[1920], 1.0f);
    // A slot with a fault can't be made usable again; recycle() refuses it.
    slot->health()->store(1);
    EXPECT_FALSE(slot->recycle());
}

}  // namespace
}  // namespace velmo_system::mic_engine
