// Objects and properties of the simulated audio layer, and its value types.
#include <gtest/gtest.h>

#include <vector>

#include "hal_test_util.hpp"

using namespace hal;
using haltest::read;
using haltest::read_string;

namespace {

// The world is a single object shared by the whole process, so SetUp resets it and builds the same
// two devices before each test.
class Objects : public ::testing::Test {
protected:
    void SetUp() override {
        w.reset(haltest::manual());
        auto spec = haltest::output_device("spk");
        spec.min_buffer_frames = 64;
        spec.max_buffer_frames = 1024;
        // Latencies and the safety offset all differ (24, 16 and 40), so a property that answers
        // with the wrong field or direction is noticed.
        spec.output_latency = 24;
        spec.output_safety_offset = 16;
        spec.output_data_source = kDataSourceInternalSpeaker;
        spk = w.add_device(spec);
        auto m = haltest::input_device("mic", 2);
        m.input_latency = 40;
        m.transport = kTransportUsb;
        // Added after the speakers. The device list is expected in this order.
        mic = w.add_device(m);
        w.set_default_output(spk);
        w.set_default_input(mic);
    }
    sim::World& w = sim::World::get();
    ObjectId spk = 0, mic = 0;
};

// Covers the system object: the size query, the device list, both defaults, and the lookups that
// take a qualifier.
TEST_F(Objects, DeviceListDefaultsAndTranslations) {
    std::uint32_t size = 0;
    ASSERT_EQ(get_property_data_size(kSystemObject, {kDevices}, 0, nullptr, &size), kNoError);
    // Two ids of 4 bytes each. The same variable then tells the next call how much room the vector
    // has.
    EXPECT_EQ(size, 8u);
    std::vector<ObjectId> ids(2);
    ASSERT_EQ(get_property_data(kSystemObject, {kDevices}, 0, nullptr, &size, ids.data()),
              kNoError);
    EXPECT_EQ(ids, (std::vector<ObjectId>{spk, mic}));

    ObjectId d = 0;
    ASSERT_EQ(read(kSystemObject, kDefaultOutputDevice, d), kNoError);
    EXPECT_EQ(d, spk);
    ASSERT_EQ(read(kSystemObject, kDefaultInputDevice, d), kNoError);
    EXPECT_EQ(d, mic);

    auto uid = cf::String::create("mic");
    // The qualifier is the string reference itself, so its address and the size of a pointer are
    // passed, not the characters. The String object has to outlive the call.
    cf::StringRef q = uid.get();
    size = sizeof d;
    ASSERT_EQ(get_property_data(kSystemObject, {kTranslateUidToDevice}, sizeof q, &q, &size, &d),
              kNoError);
    EXPECT_EQ(d, mic);
    auto unknown = cf::String::create("nope");
    q = unknown.get();
    ASSERT_EQ(get_property_data(kSystemObject, {kTranslateUidToDevice}, sizeof q, &q, &size, &d),
              kNoError);
    // An unknown UID is no error: the status is kNoError and the id is 0. d still held the
    // microphone from the lookup before, so the 0 was really written. Callers must check the id,
    // not just the status.
    EXPECT_EQ(d, 0u);

    const auto pid = static_cast<std::int32_t>(getpid());
    ASSERT_EQ(
        get_property_data(kSystemObject, {kTranslatePidToProcess}, sizeof pid, &pid, &size, &d),
        kNoError);
    EXPECT_EQ(d, w.own_process());
}

TEST_F(Objects, DeviceProperties) {
    EXPECT_EQ(read_string(spk, kDeviceUid), "spk");
    EXPECT_EQ(read_string(spk, kName), "spk name");
    double rate = 0;
    EXPECT_EQ(read(spk, kNominalSampleRate, rate), kNoError);
    EXPECT_EQ(rate, 48000.0);
    ValueRange range;
    EXPECT_EQ(read(spk, kBufferFrameSizeRange, range), kNoError);
    EXPECT_EQ(range.minimum, 64.0);
    EXPECT_EQ(range.maximum, 1024.0);
    std::uint32_t v = 0;
    // Latency and safety offset are kept per direction, so the scope has to be given.
    EXPECT_EQ(read(spk, kLatency, v, kScopeOutput), kNoError);
    EXPECT_EQ(v, 24u);
    EXPECT_EQ(read(spk, kSafetyOffset, v, kScopeOutput), kNoError);
    EXPECT_EQ(v, 16u);
    EXPECT_EQ(read(mic, kLatency, v, kScopeInput), kNoError);
    EXPECT_EQ(v, 40u);
    EXPECT_EQ(read(mic, kTransportType, v), kNoError);
    EXPECT_EQ(v, kTransportUsb);
    EXPECT_EQ(read(spk, kDataSource, v, kScopeOutput), kNoError);
    EXPECT_EQ(v, kDataSourceInternalSpeaker);
    // The microphone has no output side, so the property does not exist there. That is reported as
    // an unknown property, not as a zero value.
    EXPECT_EQ(read(mic, kDataSource, v, kScopeOutput), kUnknownProperty);
    EXPECT_EQ(read(spk, kDeviceIsAlive, v), kNoError);
    EXPECT_EQ(v, 1u);

    // Input streams: the speaker has none, the microphone one of two channels.
    std::uint32_t size = 0;
    EXPECT_EQ(get_property_data_size(spk, {kStreams, kScopeInput}, 0, nullptr, &size), kNoError);
    // Having no streams is a valid answer of size 0, not an error.
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(get_property_data_size(mic, {kStreams, kScopeInput}, 0, nullptr, &size), kNoError);
    EXPECT_EQ(size, 4u);
    // The first word is the number of buffers and the second the channels of the first buffer, so
    // two words are enough for a device with one stream.
    std::uint32_t cfg[2] = {};
    size = sizeof cfg;
    EXPECT_EQ(get_property_data(mic, {kStreamConfiguration, kScopeInput}, 0, nullptr, &size, cfg),
              kNoError);
    EXPECT_EQ(size, stream_configuration_size(1));
    EXPECT_EQ(cfg[0], 1u);
    EXPECT_EQ(cfg[1], 2u);
}

TEST_F(Objects, ErrorStatuses) {
    double rate = 0;
    struct Case {
        ObjectId object;
        Selector selector;
        Status want;
    } cases[] = {
        {999, kNominalSampleRate, kBadObject},
        {spk, fourcc("zzzz"), kUnknownProperty},
        {kSystemObject, kNominalSampleRate, kUnknownProperty},
    };
    for (const auto& c : cases) EXPECT_EQ(read(c.object, c.selector, rate), c.want) << c.selector;

    // Two bytes cannot hold the 8-byte rate. The read is refused instead of writing past the
    // variable or cutting the value short.
    std::uint16_t small = 0;
    EXPECT_EQ(read(spk, kNominalSampleRate, small), kBadPropertySize);

    // Buffer sizes outside the range are refused and change nothing.
    std::uint32_t frames = 2048;
    EXPECT_NE(set_property_data(spk, {kBufferFrameSize}, 0, nullptr, 4, &frames), kNoError);
    frames = 256;
    EXPECT_EQ(set_property_data(spk, {kBufferFrameSize}, 0, nullptr, 4, &frames), kNoError);
    EXPECT_EQ(read(spk, kBufferFrameSize, frames), kNoError);
    EXPECT_EQ(frames, 256u);

    // The default input must be an input device.
    ObjectId d = spk;
    // The speakers exist, so this is not kBadObject. They are refused because they have no input.
    EXPECT_EQ(set_property_data(kSystemObject, {kDefaultInputDevice}, 0, nullptr, 4, &d),
              kBadDevice);
}

TEST_F(Objects, InjectedFaultsHitOnlyTheirOperationAndSelector) {
    // Limited to one hit on one selector. The buffer size read that follows neither fails nor uses
    // up that hit.
    w.inject_fault(haltest::fault(sim::Operation::Get, kNominalSampleRate, kParamError, 1));
    double rate = 0;
    std::uint32_t frames = 0;
    EXPECT_EQ(read(spk, kBufferFrameSize, frames), kNoError);
    EXPECT_EQ(read(spk, kNominalSampleRate, rate), kParamError);
    EXPECT_EQ(read(spk, kNominalSampleRate, rate), kNoError);  // count exhausted

    // Given without a count, so here it is clear_faults that ends it.
    w.inject_fault(haltest::fault(sim::Operation::GetSize, kStreams, fourcc_status("!obj")));
    std::uint32_t size = 0;
    EXPECT_EQ(get_property_data_size(mic, {kStreams, kScopeInput}, 0, nullptr, &size), kBadObject);
    w.clear_faults();
    EXPECT_EQ(get_property_data_size(mic, {kStreams, kScopeInput}, 0, nullptr, &size), kNoError);
}

TEST_F(Objects, MissingNameGivesNullUidAndNoName) {
    w.set_name_missing(spk, true);
    // Starts as a non-null value that must never be dereferenced, so the null below can only have
    // come from the read.
    cf::StringRef s = reinterpret_cast<cf::StringRef>(1);
    // The read succeeds and hands out a null string. Code that uses a UID has to check the
    // reference as well as the status.
    EXPECT_EQ(read(spk, kDeviceUid, s), kNoError);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(read(spk, kName, s), kUnknownProperty);
}

TEST_F(Objects, RemovedDeviceLeavesTheListAndTheDefaultMoves) {
    // Added before the removal, so that there is another output device for the default to move to.
    auto other = w.add_device(haltest::output_device("hdmi"));
    w.remove_device(spk);
    ObjectId d = 0;
    EXPECT_EQ(read(kSystemObject, kDefaultOutputDevice, d), kNoError);
    EXPECT_EQ(d, other);
    double rate = 0;
    EXPECT_EQ(read(spk, kNominalSampleRate, rate), kBadObject);
}

// get_utf8 takes a start and a length in UTF-16 units, returns how many units it converted, and
// stores the bytes written separately. The two numbers differ as soon as a character is not ASCII.
TEST(CfString, PiecewiseConversionStopsAtUnconvertibleUnits) {
    // "a", lone high surrogate, "é", a pair (U+1F600), lone low surrogate.
    const char16_t units[] = {u'a', 0xD800, 0x00E9, 0xD83D, 0xDE00, 0xDC00};
    auto s = cf::String::create_utf16(std::u16string_view(units, 6));
    char buf[32];
    std::size_t bytes = 0;
    // All six units are offered, but conversion stops before index 1, the lone high surrogate.
    EXPECT_EQ(s->get_utf8(0, 6, buf, sizeof buf, &bytes), 1u);
    EXPECT_EQ(bytes, 1u);
    // Zero units means no progress. A caller that loops over a string has to step over such a unit
    // itself, or it would never end.
    EXPECT_EQ(s->get_utf8(1, 5, buf, sizeof buf, &bytes), 0u);  // the lone surrogate
    // One unit for é and two for the pair make 3 units, in 2 + 4 = 6 bytes. The lone low surrogate
    // at index 5 ends the run.
    EXPECT_EQ(s->get_utf8(2, 4, buf, sizeof buf, &bytes), 3u);  // é and the pair
    EXPECT_EQ(std::string(buf, bytes), "\xC3\xA9\xF0\x9F\x98\x80");
    // A character whose bytes do not fit is left for the next call.
    EXPECT_EQ(s->get_utf8(3, 3, buf, 3, &bytes), 0u);
    // Each lone surrogate becomes one U+FFFD, the bytes EF BF BD, while the valid pair is kept.
    EXPECT_EQ(s->to_utf8_lossy(), "a\xEF\xBF\xBD\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBD");
}

TEST(CfValues, ContainersRetainWhatTheyHold) {
    auto str = cf::String::create("x");
    {
        auto arr = cf::Array::create({str.get()});
        auto dict = cf::Dictionary::create({{"k", str.get()}, {"b", cf::Boolean::get(true)}});
        // One reference held here, one by the array and one by the dictionary.
        EXPECT_EQ(str->retain_count(), 3);
        EXPECT_EQ(cf::as_string(dict->find("k")), str.get());
        EXPECT_TRUE(cf::as_boolean(dict->find("b"))->value());
        EXPECT_EQ(dict->find("missing"), nullptr);
        // Asking for the wrong type gives null, so the casts double as type checks.
        EXPECT_EQ(cf::as_number(arr->at(0)), nullptr);
    }
    // Both containers are gone and each gave back its reference. A higher count here would be a
    // leak, a lower one a release too many.
    EXPECT_EQ(str->retain_count(), 1);
}

TEST(TapDescription, UuidIsUpperCaseStandardForm) {
    auto t = TapDescription::stereo_global_tap_excluding({7});
    const std::string u = t.uuid_string();
    ASSERT_EQ(u.size(), 36u);
    // Dashes at 8, 13, 18 and 23 split the 32 hex digits into groups of 8, 4, 4, 4 and 12. Lower
    // case fails.
    for (std::size_t i = 0; i < u.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23)
            EXPECT_EQ(u[i], '-');
        else
            EXPECT_TRUE((u[i] >= '0' && u[i] <= '9') || (u[i] >= 'A' && u[i] <= 'F')) << u;
    }
    // The same excluded list still gives a new UUID, so two taps can be told apart by it.
    EXPECT_NE(u, TapDescription::stereo_global_tap_excluding({7}).uuid_string());
}

}  // namespace

namespace {

TEST(OddDevices, AnInvertedBufferRangeIsReportedAsIsAndAcceptsItsMinimum) {
    auto& w = sim::World::get();
    w.reset(haltest::manual());
    auto spec = haltest::output_device("odd");
    spec.min_buffer_frames = 512;
    spec.max_buffer_frames = 128;
    auto dev = w.add_device(spec);
    ValueRange r;
    ASSERT_EQ(read(dev, kBufferFrameSizeRange, r), kNoError);
    EXPECT_EQ(r.minimum, 512.0);
    EXPECT_EQ(r.maximum, 128.0);
    // Lies between the two limits as numbers, yet below the minimum of 512, so it is refused. With
    // the limits swapped no size satisfies both, and the minimum is accepted all the same.
    std::uint32_t frames = 256;
    EXPECT_NE(set_property_data(dev, {kBufferFrameSize}, 0, nullptr, 4, &frames), kNoError);
    frames = 512;
    EXPECT_EQ(set_property_data(dev, {kBufferFrameSize}, 0, nullptr, 4, &frames), kNoError);
}

TEST(OddDevices, DefaultWritesCanLagOrNeverShow) {
    auto& w = sim::World::get();
    w.reset(haltest::manual());
    auto a = w.add_device(haltest::input_device("a"));
    auto b = w.add_device(haltest::input_device("b"));
    w.set_default_input(a);
    auto current = [] {
        ObjectId d = 0;
        read(kSystemObject, kDefaultInputDevice, d);
        return d;
    };

    // The write reports success at once, but reads show the old default until 300 ms have passed:
    // still a at 299 ms, b at exactly 300.
    w.set_default_write_delay(std::chrono::milliseconds(300));
    ASSERT_EQ(set_property_data(kSystemObject, {kDefaultInputDevice}, 0, nullptr, 4, &b), kNoError);
    EXPECT_EQ(current(), a);
    w.advance(std::chrono::milliseconds(299));
    EXPECT_EQ(current(), a);
    w.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(current(), b);

    // With no delay value at all, a write is accepted and never takes effect. The status alone
    // therefore does not tell whether the default has changed; it has to be read back.
    w.set_default_write_delay(std::nullopt);
    ASSERT_EQ(set_property_data(kSystemObject, {kDefaultInputDevice}, 0, nullptr, 4, &a), kNoError);
    w.advance(std::chrono::seconds(5));
    EXPECT_EQ(current(), b);
}

}  // namespace
