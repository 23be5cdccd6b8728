// Process taps, private aggregate devices, players and the driver stand-in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "hal_test_util.hpp"

using namespace hal;

namespace {

constexpr std::uint32_t kFrames = 256;

// The aggregate device's procedure: keeps what the tap delivered and plays
// a constant 0.25 on the main sub-device.
struct AggState {
    // Position of the tap among the input buffers. It stays 0 in these tests, as the speakers
    // bring no input buffers of their own.
    std::uint32_t tap_index = 0;
    std::vector<float> tapped;  // reserved up front
    std::uint32_t input_buffers = 0;
    std::uint32_t calls = 0;
};

Status agg_proc(ObjectId, const TimeStamp*, const BufferList* in, const TimeStamp*, BufferList* out,
                const TimeStamp*, void* client) {
    auto* s = static_cast<AggState*>(client);
    ++s->calls;
    s->input_buffers = in->count;
    // Without a buffer at that index the call is still counted, but nothing is kept.
    if (in->count > s->tap_index) {
        const Buffer& b = in->buffers[s->tap_index];
        const auto* p = static_cast<const float*>(b.data);
        // Counts samples over all channels, not frames: 256 stereo frames are 512 floats.
        const std::size_t n = b.byte_size / 4;
        // Appends only while it fits the reserved room, so the vector never allocates on the IO
        // thread. A buffer that does not fit is dropped whole, and without a reserve nothing would
        // be kept.
        if (s->tapped.size() + n <= s->tapped.capacity())
            s->tapped.insert(s->tapped.end(), p, p + n);
    }
    if (out->count) {
        auto* o = static_cast<float*>(out->buffers[0].data);
        for (std::size_t i = 0; i < out->buffers[0].byte_size / 4; ++i) o[i] = 0.25f;
    }
    return 0;
}

// Our process also plays directly on the speakers: a constant 0.5.
Status own_proc(ObjectId, const TimeStamp*, const BufferList*, const TimeStamp*, BufferList* out,
                const TimeStamp*, void*) {
    auto* o = static_cast<float*>(out->buffers[0].data);
    for (std::size_t i = 0; i < out->buffers[0].byte_size / 4; ++i) o[i] = 0.5f;
    return 0;
}

class Taps : public ::testing::Test {
protected:
    void SetUp() override {
        w.reset(haltest::manual());
        spk = w.add_device(haltest::output_device("spk", kFrames));
        w.set_default_output(spk);
        sim::PlayerSpec p;
        p.name = "music";
        p.source.kind = sim::SourceKind::Impulse;
        p.source.amplitude = 0.125f;
        p.source.period_frames = 1;  // a constant 0.125: easy to tell apart in a sum
        player = w.add_player(p);
        ASSERT_EQ(device_create_io_proc_id(spk, &own_proc, nullptr, &own), kNoError);
        ASSERT_EQ(device_start(spk, own), kNoError);
        // Room for 65,536 samples, or 128 stereo buffers of 256 frames, well above what any test
        // here steps through.
        state.tapped.reserve(1 << 16);
    }

    ObjectId make_tap(std::vector<ObjectId> excluded, TapMuteBehavior mute) {
        auto desc = TapDescription::stereo_global_tap_excluding(std::move(excluded));
        desc.name = "test";
        desc.is_private = true;
        desc.mute_behavior = mute;
        ObjectId tap = 0;
        // An EXPECT, since the ASSERT macros return without a value and cannot be used in a
        // function that returns one. On failure the caller gets whatever id is in tap, 0 unless
        // the call wrote it.
        EXPECT_EQ(create_process_tap(desc, &tap), kNoError);
        // Aggregates refer to a tap by its UID, not by its object id. Only the UID of the latest
        // tap is kept.
        tap_uid = desc.uuid_string();
        return tap;
    }

    // Builds the nested description an aggregate is created from, with one sub-device and one tap.
    // The status is returned unchecked, so tests can also use it for descriptions that must be
    // refused.
    Status make_aggregate(const std::string& tap, const std::string& sub, const std::string& main,
                          ObjectId* out) {
        using namespace cf;
        // get() only lends a reference, so these objects stay in locals until the create call has
        // returned.
        auto name = String::create("agg");
        // Always the same UID, so a second aggregate cannot be created while the first exists.
        auto uid = String::create("com.durnix.velmo.aggregate.test");
        auto sub_uid = String::create(sub);
        auto main_uid = String::create(main);
        auto tap_uid_s = String::create(tap);
        auto one = Number::create_i64(1);
        auto sub_entry = Dictionary::create({{kSubDeviceUidKey, sub_uid.get()}});
        auto subs = Array::create({sub_entry.get()});
        auto tap_entry = Dictionary::create(
            {{kSubTapUidKey, tap_uid_s.get()}, {kSubTapDriftCompensationKey, Boolean::get(true)}});
        auto taps = Array::create({tap_entry.get()});
        auto desc = Dictionary::create({{kAggregateNameKey, name.get()},
                                        {kAggregateUidKey, uid.get()},
                                        {kAggregateMainSubDeviceKey, main_uid.get()},
                                        {kAggregateIsPrivateKey, one.get()},
                                        {kAggregateSubDeviceListKey, subs.get()},
                                        {kAggregateTapListKey, taps.get()}});
        return create_aggregate_device(desc.get(), out);
    }

    sim::World& w = sim::World::get();
    ObjectId spk = 0, player = 0;
    IoProcId own = nullptr;
    std::string tap_uid;
    AggState state;
};

TEST_F(Taps, MutedTapExcludingUsCapturesThePlayersAndKeepsThemFromTheSpeakers) {
    w.record(spk, true);
    w.step(2);  // before the tap: players and our own sound both play
    auto before = w.recorded(spk);
    // Two cycles of 256 frames in two channels, 1024 samples.
    ASSERT_EQ(before.size(), 2u * kFrames * 2);
    // What we write is presented one buffer later; the player is heard as it plays.
    EXPECT_FLOAT_EQ(before.front(), 0.125f);
    // 0.125 from the player plus our 0.5, which was written in the first cycle and is heard in the
    // second.
    EXPECT_FLOAT_EQ(before.back(), 0.625f);

    // Our process is excluded, so its sound is neither captured nor muted. Otherwise the
    // aggregate's own output would come back into the tap.
    make_tap({w.own_process()}, TapMuteBehavior::Muted);
    ObjectId agg = 0;
    ASSERT_EQ(make_aggregate(tap_uid, "spk", "spk", &agg), kNoError);
    double rate = 0;
    ASSERT_EQ(haltest::read(agg, kNominalSampleRate, rate), kNoError);
    EXPECT_EQ(rate, 48000.0);
    std::uint32_t size = 0;
    ASSERT_EQ(get_property_data_size(agg, {kStreams, kScopeInput}, 0, nullptr, &size), kNoError);
    EXPECT_EQ(size, 4u);  // the speakers have no input: the tap is buffer 0
    IoProcId id = nullptr;
    ASSERT_EQ(device_create_io_proc_id(agg, &agg_proc, &state, &id), kNoError);
    ASSERT_EQ(device_start(agg, id), kNoError);
    // Drops the two cycles from before the tap, so the check below starts at the aggregate's first
    // cycle.
    w.clear_recording(spk);
    w.step(4);

    EXPECT_EQ(state.calls, 4u);
    EXPECT_EQ(state.input_buffers, 1u);
    ASSERT_EQ(state.tapped.size(), 4u * kFrames * 2);
    // The tap holds the player only, never our own 0.5 or 0.25.
    for (float s : state.tapped) ASSERT_FLOAT_EQ(s, 0.125f);
    // The speakers get our sound (direct and through the aggregate), not the
    // player; the aggregate's first buffer is heard one cycle after it is written.
    auto heard = w.recorded(spk);
    ASSERT_EQ(heard.size(), 4u * kFrames * 2);
    for (std::size_t i = 0; i < heard.size(); ++i)
        ASSERT_FLOAT_EQ(heard[i], i < kFrames * 2 ? 0.5f : 0.75f) << "at " << i;

    // Taken apart in the reverse order of creation: the procedure, then the aggregate, then the
    // tap it names.
    ASSERT_EQ(device_stop(agg, id), kNoError);
    ASSERT_EQ(device_destroy_io_proc_id(agg, id), kNoError);
    ASSERT_EQ(destroy_aggregate_device(agg), kNoError);
    ObjectId tap_id = 0;
    // Room for a single id, which is enough because this test made one tap.
    std::uint32_t n = sizeof tap_id;
    ASSERT_EQ(get_property_data(kSystemObject, {kTaps}, 0, nullptr, &n, &tap_id), kNoError);
    ASSERT_EQ(destroy_process_tap(tap_id), kNoError);
    w.clear_recording(spk);
    w.step(2);
    auto after = w.recorded(spk);
    ASSERT_EQ(after.size(), 2u * kFrames * 2);
    // The player is heard again at once; the aggregate's last buffer still
    // plays out, then only our direct sound is left.
    EXPECT_FLOAT_EQ(after.front(), 0.875f);
    // The aggregate's 0.25 has ended, which leaves 0.125 + 0.5.
    EXPECT_FLOAT_EQ(after.back(), 0.625f);
}

TEST_F(Taps, UnmutedTapThatIncludesUsHearsOurOwnSound) {
    // Nothing is excluded, so the tap also hears our own process, including what the aggregate
    // plays.
    make_tap({}, TapMuteBehavior::Unmuted);
    ObjectId agg = 0;
    ASSERT_EQ(make_aggregate(tap_uid, "spk", "spk", &agg), kNoError);
    IoProcId id = nullptr;
    ASSERT_EQ(device_create_io_proc_id(agg, &agg_proc, &state, &id), kNoError);
    ASSERT_EQ(device_start(agg, id), kNoError);
    w.record(spk, true);
    // Three cycles are needed: the aggregate writes its 0.25 in the first, it is heard in the
    // second, and the tap delivers that in the third.
    w.step(3);
    // Player 0.125 + our direct 0.5 + the aggregate's 0.25, each as heard
    // during the cycle before.
    EXPECT_FLOAT_EQ(state.tapped.back(), 0.875f);
    // An unmuted tap takes nothing away, so the speakers carry the same full sum.
    EXPECT_FLOAT_EQ(w.recorded(spk).back(), 0.875f);
}

// The aggregate's procedure keeps what the tap delivers and plays it, unchanged.
Status passthrough_proc(ObjectId, const TimeStamp*, const BufferList* in, const TimeStamp*,
                        BufferList* out, const TimeStamp*, void* client) {
    auto* s = static_cast<AggState*>(client);
    // Used without looking at count, so this procedure is only for an aggregate with at least one
    // input and one output buffer.
    const Buffer& src = in->buffers[0];
    const Buffer& dst = out->buffers[0];
    const auto* p = static_cast<const float*>(src.data);
    if (s->tapped.size() + src.byte_size / 4 <= s->tapped.capacity())
        s->tapped.insert(s->tapped.end(), p, p + src.byte_size / 4);
    // Copies no more than the smaller of the two buffers, as input and output sizes need not
    // match.
    std::copy_n(static_cast<const float*>(src.data), std::min(src.byte_size, dst.byte_size) / 4,
                static_cast<float*>(dst.data));
    return 0;
}

TEST_F(Taps, TapAndPresentedOutputAreEachOneBufferLate) {
    // Our own tone and the constant player would cover the clicks, so both go before the click
    // player is added.
    ASSERT_EQ(device_stop(spk, own), kNoError);
    w.remove_player(player);
    sim::PlayerSpec p;
    p.name = "clicks";
    p.source.kind = sim::SourceKind::Impulse;
    p.source.amplitude = 0.5f;
    p.source.period_frames = 1000;  // not a multiple of the buffer: lands mid-buffer
    w.add_player(p);
    // Muting matters here: an audible player would put its direct clicks into the recording next
    // to those that went through the aggregate.
    make_tap({w.own_process()}, TapMuteBehavior::Muted);
    ObjectId agg = 0;
    ASSERT_EQ(make_aggregate(tap_uid, "spk", "spk", &agg), kNoError);
    IoProcId id = nullptr;
    ASSERT_EQ(device_create_io_proc_id(agg, &passthrough_proc, &state, &id), kNoError);
    ASSERT_EQ(device_start(agg, id), kNoError);
    w.record(spk, true);
    // 12 cycles are 3072 frames. A click played at 2000 is heard at 2512, while one played at 3000
    // would reach the tap only at 3256.
    w.step(12);

    auto clicks = [](const std::vector<float>& v) {
        std::vector<std::size_t> at;
        // Looks at the first channel of each stereo frame, so the positions are in frames and can
        // be compared with the player's period.
        for (std::size_t i = 0; i < v.size() / 2; ++i)
            if (v[2 * i] != 0.0f) at.push_back(i);
        return at;
    };
    // Played at 0, 1000, 2000 (3000 falls past the end): the tap hands each over one buffer
    // later, and what the aggregate writes is heard one buffer after that.
    EXPECT_EQ(clicks(state.tapped),
              (std::vector<std::size_t>{kFrames, 1000 + kFrames, 2000 + kFrames}));
    EXPECT_EQ(clicks(w.recorded(spk)),
              (std::vector<std::size_t>{2 * kFrames, 1000 + 2 * kFrames, 2000 + 2 * kFrames}));
}

TEST_F(Taps, WithoutCapturePermissionTheAggregateGetsNoCalls) {
    w.set_capture_allowed(false);
    make_tap({w.own_process()}, TapMuteBehavior::Muted);
    ObjectId agg = 0;
    ASSERT_EQ(make_aggregate(tap_uid, "spk", "spk", &agg), kNoError);
    IoProcId id = nullptr;
    ASSERT_EQ(device_create_io_proc_id(agg, &agg_proc, &state, &id), kNoError);
    // Creating and starting succeed even without permission. The lack of calls is the only sign a
    // client gets.
    ASSERT_EQ(device_start(agg, id), kNoError);
    w.step(5);
    EXPECT_EQ(state.calls, 0u);
}

TEST_F(Taps, InvalidAggregateDescriptionsAreRefused) {
    make_tap({w.own_process()}, TapMuteBehavior::Muted);
    // This device exists, so the third case fails because the main device is not among the
    // sub-devices, not because it is unknown.
    w.add_device(haltest::output_device("other"));
    ObjectId agg = 0;
    EXPECT_EQ(make_aggregate(tap_uid, "missing", "missing", &agg), kBadDevice);
    EXPECT_EQ(make_aggregate("no-such-tap", "spk", "spk", &agg), kBadObject);
    EXPECT_EQ(make_aggregate(tap_uid, "spk", "other", &agg), kIllegalOperation);  // main not a sub
    // The same description with valid names is accepted, which shows that the refusals above came
    // from the names. It also holds the UID for the next check.
    ASSERT_EQ(make_aggregate(tap_uid, "spk", "spk", &agg), kNoError);
    ObjectId again = 0;
    EXPECT_EQ(make_aggregate(tap_uid, "spk", "spk", &again), kIllegalOperation);  // UID in use
    auto empty = cf::Dictionary::create({});
    EXPECT_EQ(create_aggregate_device(empty.get(), &again), kIllegalOperation);
    w.inject_fault(haltest::fault(sim::Operation::CreateTap, 0, kParamError, 1));
    ObjectId tap = 0;
    EXPECT_EQ(create_process_tap(TapDescription::stereo_global_tap_excluding({}), &tap),
              kParamError);
}

TEST_F(Taps, TapFormatIsStereoFloatAtTheOutputRate) {
    ObjectId tap = make_tap({}, TapMuteBehavior::Muted);
    StreamDescription f;
    ASSERT_EQ(haltest::read(tap, kTapFormat, f), kNoError);
    EXPECT_EQ(f.sample_rate, 48000.0);
    EXPECT_EQ(f.channels_per_frame, 2u);
    EXPECT_EQ(f.format_id, kFormatLinearPcm);
    EXPECT_EQ(haltest::read_string(tap, kTapUid), tap_uid);
}

// ---- Driver ----

struct MicCapture {
    // Must be reserved before the start; mic_in keeps only what fits.
    std::vector<float> first_channel;
};

Status impulse_out(ObjectId, const TimeStamp* now, const BufferList*, const TimeStamp*,
                   BufferList* out, const TimeStamp*, void*) {
    const Buffer& b = out->buffers[0];
    auto* o = static_cast<float*>(b.data);
    const std::uint32_t frames = b.byte_size / 4 / b.channels;
    // Writes a single 1.0 frame at sample time 1000 and silence elsewhere. In a call stamped 512,
    // for instance, it lands at i = 488, so the position does not depend on the buffer size.
    for (std::uint32_t i = 0; i < frames; ++i)
        for (std::uint32_t c = 0; c < b.channels; ++c)
            o[i * b.channels + c] = (std::uint64_t(now->sample_time) + i == 1000) ? 1.0f : 0.0f;
    return 0;
}

Status mic_in(ObjectId, const TimeStamp*, const BufferList* in, const TimeStamp*, BufferList*,
              const TimeStamp*, void* client) {
    auto* m = static_cast<MicCapture*>(client);
    const Buffer& b = in->buffers[0];
    const auto* p = static_cast<const float*>(b.data);
    for (std::uint32_t i = 0; i < b.byte_size / 4 / b.channels; ++i)
        if (m->first_channel.size() < m->first_channel.capacity())
            m->first_channel.push_back(p[i * b.channels]);
    return 0;
}

TEST(Driver, LoopbackComesOutOfTheMicrophoneAfterTheStatedLatency) {
    auto& w = sim::World::get();
    w.reset(haltest::manual());
    EXPECT_FALSE(w.find_device(sim::kDriverMicUid));
    w.driver_load();  // not installed: nothing
    EXPECT_FALSE(w.find_device(sim::kDriverMicUid));
    w.driver_install("1.2.0");
    w.driver_load();
    EXPECT_EQ(w.driver().version, "1.2.0");
    EXPECT_TRUE(w.driver().loaded);
    auto loop = *w.find_device(sim::kDriverLoopbackUid);
    auto mic = *w.find_device(sim::kDriverMicUid);
    EXPECT_EQ(haltest::read_string(mic, kName), "velmo Microphone");
    double rate = 0;
    ASSERT_EQ(haltest::read(loop, kNominalSampleRate, rate), kNoError);
    EXPECT_EQ(rate, 48000.0);
    rate = 44100;
    // The driver's devices run at a fixed rate; even a common one such as 44100 is refused.
    EXPECT_NE(set_property_data(loop, {kNominalSampleRate}, 0, nullptr, 8, &rate), kNoError);

    // Different buffer sizes on the two sides must not change the delay.
    std::uint32_t frames = 128;
    ASSERT_EQ(set_property_data(mic, {kBufferFrameSize}, 0, nullptr, 4, &frames), kNoError);
    MicCapture cap;
    // More than the 3840 frames captured below, so no frame is dropped and an index in the capture
    // equals the microphone's frame number.
    cap.first_channel.reserve(8192);
    IoProcId out_id = nullptr, in_id = nullptr;
    ASSERT_EQ(device_create_io_proc_id(loop, &impulse_out, nullptr, &out_id), kNoError);
    ASSERT_EQ(device_create_io_proc_id(mic, &mic_in, &cap, &in_id), kNoError);
    ASSERT_EQ(device_start(loop, out_id), kNoError);
    std::uint32_t running = 0;
    ASSERT_EQ(haltest::read(loop, kDeviceIsRunningSomewhere, running), kNoError);
    EXPECT_EQ(running, 1u);
    // Time stands still between the two starts in manual mode, so both sides count their frames
    // from the same moment.
    ASSERT_EQ(device_start(mic, in_id), kNoError);
    w.step_device(mic, 30);  // 3840 frames
    ASSERT_GE(cap.first_channel.size(), 3000u);
    auto peak = std::max_element(cap.first_channel.begin(), cap.first_channel.end());
    EXPECT_EQ(*peak, 1.0f);
    // Written at frame 1000, so it has to appear at index 1000 plus the stated latency, to the
    // exact frame.
    EXPECT_EQ(peak - cap.first_channel.begin(), 1000 + sim::kDriverLatencyFrames);
    // A second full-scale sample would mean that part of the loopback was delivered twice.
    EXPECT_EQ(std::count(cap.first_channel.begin(), cap.first_channel.end(), 1.0f), 1);

    w.driver_unload();
    EXPECT_FALSE(w.find_device(sim::kDriverLoopbackUid));
    // Unloading removes the devices but leaves the driver installed, so it can be loaded again
    // without a new install.
    EXPECT_TRUE(w.driver().installed);
}

// ---- Default world ----

TEST(DefaultWorld, BuiltInDevicesAndTheDemoPlayerAreHeard) {
    auto& w = sim::World::get();
    sim::Config c = haltest::manual();
    ASSERT_TRUE(w.load_default(c));
    auto spk = w.find_device("BuiltInSpeakerDevice");
    auto mic = w.find_device("BuiltInMicrophoneDevice");
    // Checked before either is dereferenced, as a lookup that finds nothing gives an empty result.
    ASSERT_TRUE(spk && mic);
    ObjectId d = 0;
    ASSERT_EQ(haltest::read(kSystemObject, kDefaultInputDevice, d), kNoError);
    EXPECT_EQ(d, *mic);
    w.record(*spk, true);
    w.step(200);  // about two seconds of the clip
    auto heard = w.recorded(*spk);
    float peak = 0;
    for (float s : heard) peak = std::max(peak, std::fabs(s));
    // No procedure of ours is running, so anything heard comes from the player of the default
    // world. The samples swing both ways, hence the peak of absolute values.
    EXPECT_GT(peak, 0.01f);
}

}  // namespace
