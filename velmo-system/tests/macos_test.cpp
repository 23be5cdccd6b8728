// Property helpers: status rendering, typed reads and writes, strings.
#include "velmo_system/macos.hpp"

#include <gtest/gtest.h>

#include "hal/sim.hpp"

using namespace velmo_system;
namespace sim = hal::sim;

namespace {

// The status is split into four bytes, highest first, and shown as quoted text only when all four
// lie in 0x21 to 0x7E; otherwise it is a signed decimal. 560947818 is 0x216F626A, the bytes of
// !obj, while -50 is 0xFFFFFFCE, with every byte above the range.
TEST(Check, RendersStatusAsQuotedCodeOrSignedDecimal) {
    struct Case {
        hal::Status status;
        const char* text;
    } cases[] = {
        {560947818, "'!obj'"},
        {hal::fourcc_status("who?"), "'who?'"},
        {hal::fourcc_status("nope"), "'nope'"},
        {-50, "-50"},
        {1682533920, "1682533920"},                             // 'dIn ': trailing space
        {hal::fourcc_status("a\tbc"), "1628004963"},            // control character
        {static_cast<hal::Status>(0x7F414243), "2134983235"},   // DEL
        {static_cast<hal::Status>(0xC1414243), "-1052687805"},  // above 0x7E, negative
        {static_cast<hal::Status>(0x21212121), "'!!!!'"},       // lowest printable
        {static_cast<hal::Status>(0x7E7E7E7E), "'~~~~'"},       // highest printable
    };
    for (const auto& c : cases) EXPECT_EQ(macos::status_text(c.status), c.text) << c.status;

    EXPECT_TRUE(macos::check("starting audio", 0));
    // The caller's phrase lands in front of "failed" and the rendered status, so it has to read as
    // the start of that sentence.
    auto e = macos::check("starting audio", 560947818);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().to_string(), "starting audio failed ('!obj')");
    EXPECT_TRUE(e.error().is_message());
    EXPECT_EQ(macos::check("creating the audio tap", -50).error().to_string(),
              "creating the audio tap failed (-50)");
}

TEST(ErrorTexts, FixedKindsAndMessages) {
    EXPECT_EQ(Error::system_audio_denied().to_string(),
              "velmo is not allowed to capture system audio");
    EXPECT_EQ(Error::microphone_denied().to_string(), "velmo is not allowed to use the microphone");
    EXPECT_EQ(Error::driver_missing().to_string(), "the velmo Microphone driver is not installed");
    EXPECT_EQ(Error::message("x y").to_string(), "x y");
    EXPECT_TRUE(Error::system_audio_denied().is_system_audio_denied());
    // The predicate goes by the kind of error, not its wording: a message with the same text does
    // not count as a denial.
    EXPECT_FALSE(
        Error::message("velmo is not allowed to capture system audio").is_system_audio_denied());
}

// The simulated world is one shared object, so it is reset and given a new device before each
// test.
class Props : public ::testing::Test {
protected:
    void SetUp() override {
        sim::Config c;
        c.mode = sim::ClockMode::Manual;
        w.reset(c);
        sim::DeviceSpec d;
        d.uid = "dev";
        d.name = "Device";
        d.input_channels = 2;
        d.output_channels = 2;
        d.output_latency = 12;
        d.min_buffer_frames = 32;
        dev = w.add_device(d);
    }
    sim::World& w = sim::World::get();
    hal::ObjectId dev = 0;
};

TEST_F(Props, GetSetAndStreamCount) {
    // The fixture sets no rate, so 48000 is the spec's default. The caller picks the value type: a
    // double here, 32 bits for latency and buffer size.
    auto rate = macos::get<double>(dev, hal::kNominalSampleRate, hal::kScopeGlobal,
                                   "reading the sample rate");
    ASSERT_TRUE(rate);
    EXPECT_EQ(*rate, 48000.0);
    auto lat = macos::get<std::uint32_t>(dev, hal::kLatency, hal::kScopeOutput, "latency");
    ASSERT_TRUE(lat);
    EXPECT_EQ(*lat, 12u);
    ASSERT_TRUE(
        macos::set(dev, hal::kBufferFrameSize, hal::kScopeGlobal, 256, "setting the buffer size"));
    EXPECT_EQ(*macos::get<std::uint32_t>(dev, hal::kBufferFrameSize, hal::kScopeGlobal, "b"), 256u);
    // Streams are counted, not channels: two channels each way still give 1. An unknown object
    // gives 0 instead of an error.
    EXPECT_EQ(macos::stream_count(dev), 1u);
    EXPECT_EQ(macos::stream_count(999), 0u);

    auto bad = macos::get<double>(999, hal::kNominalSampleRate, hal::kScopeGlobal,
                                  "reading the sample rate");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string(), "reading the sample rate failed ('!obj')");
    // The fault names object 0 rather than dev, yet it has to hit the write to dev below and make
    // it fail with -50.
    w.inject_fault(sim::Fault{sim::Operation::Set, hal::kBufferFrameSize, 0, -50, 1});
    EXPECT_EQ(
        macos::set(dev, hal::kBufferFrameSize, hal::kScopeGlobal, 128, "setting the buffer size")
            .error()
            .to_string(),
        "setting the buffer size failed (-50)");
}

TEST_F(Props, GetStringReadsNamesAndReportsNullAndFailures) {
    EXPECT_EQ(*macos::get_string(dev, hal::kName, "name"), "Device");
    EXPECT_EQ(*macos::get_string(dev, hal::kDeviceUid, "uid"), "dev");
    w.set_name_missing(dev, true);  // the UID reads as a null reference
    // A read that succeeds but delivers null is an error of its own, and its text carries no
    // status because there is none to show.
    auto empty = macos::get_string(dev, hal::kDeviceUid, "reading the output device name");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().to_string(), "reading the output device name: empty");
    // The same switch makes the name read itself fail, so this text does include a status.
    auto failed = macos::get_string(dev, hal::kName, "reading the output device name");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "reading the output device name failed ('who?')");
}

// Each unpaired surrogate turns into its own U+FFFD (EF BF BD), so two high ones in a row give
// two. D83D followed by DE00 is a valid pair, U+1F600, and becomes four bytes.
TEST(ToUtf8, LoneSurrogatesBecomeReplacementCharacters) {
    struct Case {
        std::u16string units;
        // The second row's literal is split before its b, since b is a hex digit and would be
        // taken into the \xBD escape.
        std::string utf8;
    } cases[] = {
        {u"plain", "plain"},
        {std::u16string{u'a', char16_t(0xD800), u'b'},
         "a\xEF\xBF\xBD"
         "b"},
        {std::u16string{char16_t(0xDC00)}, "\xEF\xBF\xBD"},
        {std::u16string{char16_t(0xD800), char16_t(0xD800)}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {std::u16string{char16_t(0xD83D), char16_t(0xDE00)}, "\xF0\x9F\x98\x80"},
        {std::u16string{u'x', char16_t(0xD83D)}, "x\xEF\xBF\xBD"},  // pair cut off at the end
    };
    for (const auto& c : cases) {
        auto s = hal::cf::String::create_utf16(c.units);
        EXPECT_EQ(macos::to_utf8(*s), c.utf8);
    }
}

TEST(ToUtf8, LongTextsCrossTheChunkBoundaryIntact) {
    // 40 three-byte characters: chunks of 32 bytes never split one.
    std::u16string units(40, char16_t(0x20AC));
    // The stray low surrogate sits after 21 characters, 63 bytes into the output, so the
    // replacement is also tested well past the first 32 bytes.
    units.insert(units.begin() + 21, char16_t(0xDFFF));
    std::string want;
    for (int i = 0; i < 40; ++i) {
        // The replacement comes before character 21, matching the insertion above, for 41 * 3 =
        // 123 bytes in total.
        if (i == 21) want += "\xEF\xBF\xBD";
        want += "\xE2\x82\xAC";
    }
    EXPECT_EQ(macos::to_utf8(*hal::cf::String::create_utf16(units)), want);
}

}  // namespace
