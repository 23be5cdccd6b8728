/*
 * Tests the parts of a microphone self-test from the inside out, then the whole route. First come
 * the WAV reader, the comparison that aligns a recording with a reference, the recording callback
 * and the paced feeder, each on made-up data or a scripted clock. Then the offline rendering and
 * the complete self-test run, the latter against a simulated audio world. Finally the pieces are
 * joined on simulated time: a file is fed through a live session, recorded at the virtual
 * microphone and compared bit for bit with its offline rendering. The simulated world is global,
 * so tests that change it reset it afterwards.
 */
#include "velmo_system/mic_selftest.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <thread>

#include "hal/sim.hpp"
#include "host_time/host_time.hpp"
#include "thread_policy/thread_policy.hpp"
#include "velmo_core/zkr.hpp"
#include "velmo_system/mic_engine.hpp"
#include "velmo_system/mic_feeder.hpp"
#include "velmo_system/mic_session.hpp"

namespace velmo_system {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using macos_mic::Capture;
using macos_mic::Feeder;
using macos_mic::FeederClock;
using macos_mic::Recorder;
using mic::compare;
using mic::Comparison;
using mic::SpscRing;

// Polls about once a millisecond, for at least 10 seconds before giving up, and checks one last
// time so that a condition met during the final sleep still counts.
template <class Pred>
bool wait_for(Pred done) {
    for (int i = 0; i < 10000 && !done(); ++i) std::this_thread::sleep_for(1ms);
    return done();
}

// ---- WAV reader ----

// A WAV file from raw sample bytes: format tag 1 (integer), 3 (float) or
// 0xFFFE (extensible, with the matching sub-format).
std::string wav_bytes(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate,
                      std::uint16_t bits, const std::string& data, bool float_sub = false) {
    std::string out;
    // Writes the low n bytes of v, lowest first, as RIFF requires.
    const auto put = [&](std::uint64_t v, int n) {
        for (int i = 0; i < n; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    const bool ext = tag == 0xFFFE;
    const std::uint32_t fmt_size = ext ? 40 : 16;
    out += "RIFF";
    // The RIFF size leaves out its own 8-byte header: 4 for the form type, 8 plus the body for the
    // format chunk, 8 plus the samples for the data chunk. Four 16-bit mono samples give 4 + 8 +
    // 16 + 8 + 8 = 44.
    put(4 + 8 + fmt_size + 8 + data.size(), 4);
    out += "WAVEfmt ";
    put(fmt_size, 4);
    put(tag, 2);
    put(channels, 2);
    put(rate, 4);
    // Bytes per frame over all channels: 16-bit stereo gives 2 * 16 / 8 = 4.
    const std::uint32_t align = channels * bits / 8;
    put(rate * align, 4);
    put(align, 2);
    put(bits, 2);
    if (ext) {
        // The size of the extension that follows: 2 bytes of valid bits, 4 of channel mask and 16
        // of GUID make 22. Together with this field that is the 24 bytes by which the chunk grows
        // from 16 to 40.
        put(22, 2);
        put(bits, 2);
        put(channels == 1 ? 4 : 3, 4);
        put(float_sub ? 3 : 1, 2);  // the GUID's first two bytes: the format tag
        // The length is passed explicitly because the bytes contain zeros, at which a plain C
        // string would end.
        out += std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
    }
    out += "data";
    put(data.size(), 4);
    out += data;
    return out;
}

// Packs values as little-endian samples. A smaller byte count drops the high bytes, which turns an
// int32 into a 24-bit sample: -8388608 is 0xFF800000 and becomes 00 00 80. The copy into u puts
// the value in its low bytes only on a little-endian host.
template <class T>
std::string le(std::initializer_list<T> values, int bytes = sizeof(T)) {
    std::string out;
    for (T v : values) {
        std::uint64_t u = 0;
        std::memcpy(&u, &v, sizeof(T));
        for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((u >> (8 * i)) & 0xff));
    }
    return out;
}

class WavTest : public testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run at the same time out of each other's
        // directory.
        dir_ = fs::temp_directory_path() / ("velmo-wav-" + std::to_string(getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path write(const std::string& name, const std::string& bytes) {
        const fs::path p = dir_ / name;
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // the file is complete when the path is returned.
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    fs::path dir_;
};

TEST_F(WavTest, IntegersScaleByTheirWidthFloatsStayAndOnlyTheFirstChannelIsKept) {
    struct Case {
        const char* name;
        std::string file;
        std::vector<float> want;
        std::uint32_t rate;
    };
    // Integers are divided by 2^(bits - 1), so the negative end reaches exactly -1 and the
    // positive end stays one step short of 1. Unsigned 8-bit samples are first centred on 128: 0
    // gives -1, 255 gives 127/128 and 128 gives 0.
    const float i16_max = 32767.0f / 32768.0f;
    const std::vector<Case> cases = {
        {"16-bit mono",
         wav_bytes(1, 1, 48000, 16, le<std::int16_t>({-32768, 32767, 0, 16384})),
         {-1.0f, i16_max, 0.0f, 0.5f},
         48000},
        {"16-bit stereo keeps the left",
         wav_bytes(1, 2, 44100, 16, le<std::int16_t>({-32768, 5, 32767, 6, 100, -100})),
         {-1.0f, i16_max, 100.0f / 32768.0f},
         44100},
        {"8-bit unsigned",
         wav_bytes(1, 1, 8000, 8, std::string("\x00\xff\x80", 3)),
         {-1.0f, 127.0f / 128.0f, 0.0f},
         8000},
        {"24-bit",
         wav_bytes(1, 1, 48000, 24, le<std::int32_t>({-8388608, 8388607, 1}, 3)),
         {-1.0f, 8388607.0f / 8388608.0f, 1.0f / 8388608.0f},
         48000},
        {"32-bit integer",
         wav_bytes(1, 1, 48000, 32,
                   le<std::int32_t>({std::numeric_limits<std::int32_t>::min(), 1 << 16})),
         {-1.0f, 1.0f / 32768.0f},
         48000},
        {"float beyond full scale, unclipped",
         wav_bytes(3, 2, 48000, 32, le<float>({1.5f, 9.0f, -2.25f, 9.0f, 0.125f, 9.0f})),
         {1.5f, -2.25f, 0.125f},
         48000},
        {"extensible 16-bit stereo",
         wav_bytes(0xFFFE, 2, 48000, 16, le<std::int16_t>({16384, -1, -16384, -1})),
         {0.5f, -0.5f},
         48000},
        {"extensible float",
         wav_bytes(0xFFFE, 1, 96000, 32, le<float>({0.25f, -0.75f}), true),
         {0.25f, -0.75f},
         96000},
        {"no samples", wav_bytes(1, 1, 48000, 16, ""), {}, 48000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = mic::read_wav_mono(write("case.wav", c.file));
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(got->rate_hz, c.rate);
        // Compared without a tolerance: the divisors are powers of two and the chosen values fit a
        // float exactly.
        EXPECT_EQ(got->samples, c.want);
    }
}

TEST_F(WavTest, FailuresNameThePath) {
    const fs::path missing = dir_ / "missing.wav";
    const fs::path text = write("notes.wav", "these are not samples, only words about them");
    // A file the library reads that is no WAV file.
    std::string au = ".snd";
    // This format stores its numbers with the highest byte first, hence the loop from byte 3 down
    // to 0. The data size of 4 covers two 16-bit samples.
    for (std::uint32_t v : {24u, 4u, 3u, 48000u, 1u}) {  // header, size, 16-bit, rate, mono
        for (int i = 3; i >= 0; --i) au.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    }
    au += std::string("\x01\x00\x02\x00", 4);
    const fs::path other = write("sound.au", au);
    for (const fs::path& p : {missing, text, other}) {
        SCOPED_TRACE(p.string());
        const auto got = mic::read_wav_mono(p);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().rfind(p.string() + ": ", 0), 0u) << got.error();
        // Something must follow the path and the colon, so an error without a reason fails.
        EXPECT_GT(got.error().size(), p.string().size() + 2);
    }
}

// ---- compare ----

std::vector<float> noise(std::size_t n, std::uint32_t seed) {
    std::vector<float> v(n);
    std::uint32_t x = seed;
    for (float& s : v) {
        x = x * 1664525u + 1013904223u;
        s = static_cast<float>(static_cast<std::int32_t>(x >> 8) - (1 << 23)) / 16777216.0f;
    }
    return v;
}

// Shifts the signal back by the given number of samples, with zeros before it. What would land
// past the length is cut off, and a longer length is filled up with zeros.
std::vector<float> delayed(const std::vector<float>& x, std::size_t by, std::size_t length) {
    std::vector<float> out(length, 0.0f);
    for (std::size_t i = 0; i < x.size() && i + by < length; ++i) out[i + by] = x[i];
    return out;
}

TEST(CompareTest, ADelayedExactCopyGivesItsLagAndAnExactMatch) {
    const auto ref = noise(100000, 7);
    // The recording ends before the reference: it bounds the comparison.
    const auto rec = delayed(ref, 1200, 96200);
    const auto c = compare(ref, rec, 48000, 24000);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->lag, 1200u);
    // An exact copy leaves a residual of 0, whose level in dB is minus infinity, not a very low
    // number.
    EXPECT_EQ(c->residual_db, -std::numeric_limits<double>::infinity());
    EXPECT_EQ(c->exact_share, 1.0);
    // Here the recording sets the limit: 96200 - 48000 - 1200 = 47000 samples remain, while the
    // reference would still offer 52000.
    EXPECT_EQ(c->compared, 96200u - 48000u - 1200u);
}

TEST(CompareTest, AResidualAndTheExactShareCountWhatDiffers) {
    const auto ref = noise(60000, 3);
    auto rec = delayed(ref, 10, 60010);
    // Every other sample 1% off: residual 10 log10(0.01^2 / 2) = -43 dB.
    for (std::size_t i = 48010; i < rec.size(); i += 2) rec[i] *= 1.01f;
    // The comparison covers reference samples 48000 to 59999. At lag 10 the first of them meets
    // recording sample 48010, where the changes begin, so half of the 12000 pairs are untouched.
    const auto c = compare(ref, rec, 48000, 100);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->lag, 10u);
    EXPECT_NEAR(c->residual_db, -43.0, 0.3);
    EXPECT_NEAR(c->exact_share, 0.5, 0.001);
}

TEST(CompareTest, NoResultCases) {
    const std::size_t s = 1000;
    const auto loud = noise(s + 5000, 5);
    struct Case {
        const char* name;
        std::vector<float> ref;
        std::vector<float> rec;
    };
    std::vector<float> silent_window = loud;
    std::fill(silent_window.begin() + s, silent_window.end(), 0.0f);
    // With a start of 1000 and windows of 512, the first window needs samples up to 1512. A
    // reference of 1512 has the bound 1512 - 512 = 1000, equal to the start, which leaves no
    // window to search. A recording of 1511 misses the end of the first window by one sample.
    const std::vector<Case> cases = {
        {"reference shorter than a window", noise(511, 1), noise(5000, 1)},
        {"reference of exactly start + 512: the bound is the start",
         std::vector<float>(loud.begin(), loud.begin() + s + 512), loud},
        {"silent search range", silent_window, silent_window},
        {"recording one short of the first window at lag 0", loud,
         std::vector<float>(loud.begin(), loud.begin() + s + 511)},
        {"empty recording", loud, {}},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(compare(c.ref, c.rec, s, 0)) << c.name;
    }
    // Silent from the start on, loud before it: nothing to compare either.
    std::vector<float> late_silence = loud;
    std::fill(late_silence.begin() + s, late_silence.end(), 0.0f);
    EXPECT_FALSE(compare(late_silence, loud, s, 100));
}

// The window bound (reference - 512) and the comparison's length
// min(reference - start, recording - start - lag) are floored at 0; the rows
// sit on the boundaries where a term reaches 0 or one window.
TEST(CompareTest, SignalsShorterThanTheStartUnderflowedTheLengths) {
    const std::size_t s = 1000;
    const auto ref = noise(s + 513, 9);  // one window at s (the bound is s + 1)
    struct Case {
        const char* name;
        std::size_t rec_length;
        std::size_t lag;
        std::optional<std::size_t> compared;
    };
    // The reference has 1513 samples, 513 of them from the start on. A recording of 1903 at lag 3
    // leaves 1903 - 1000 - 3 = 900, so the smaller 513 is compared; one of 1512 at lag 0 leaves
    // 512.
    const std::vector<Case> cases = {
        {"recording holds the window exactly at lag 0", s + 512, 0, 512},
        {"recording holds the window exactly at lag 3", s + 3 + 512, 3, 512},
        {"recording longer than the reference", s + 3 + 900, 3, 513},
        {"recording ends inside the window at every lag", s + 511, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto rec = delayed(ref, c.lag, c.rec_length);
        const auto got = compare(ref, rec, s, 3);
        // Has to stop the test on a mismatch, because both optionals are read below once the
        // result is known to exist.
        ASSERT_EQ(got.has_value(), c.compared.has_value());
        if (!got) continue;
        EXPECT_EQ(got->lag, c.lag);
        EXPECT_EQ(got->compared, *c.compared);
    }
    // 700 samples end before the start of 1000, and the 300 below are fewer than one window. In
    // unsigned arithmetic 700 - 1000 and 300 - 512 would wrap to huge lengths unless floored at 0.
    const std::vector<float> short_ref(ref.begin(), ref.begin() + 700);
    EXPECT_FALSE(compare(short_ref, ref, s, 3));
    EXPECT_FALSE(compare(std::vector<float>(ref.begin(), ref.begin() + 300), ref, s, 3));
    EXPECT_FALSE(compare(ref, short_ref, s, 3));
    // A start far beyond both signals is no alignment, not an overflow.
    EXPECT_FALSE(compare(ref, ref, std::numeric_limits<std::size_t>::max() - 10, 24000));
}

TEST(CompareTest, OfEquallyLoudWindowsTheLaterOneIsUsed) {
    // The same 512-sample burst at s and at s + 1024, nothing else. The
    // recording trails by 100 but lost its first burst: aligned on the first
    // window it would match the second burst at lag 1124, on the second at
    // lag 100.
    const std::size_t s = 2000;
    const auto burst = noise(512, 11);
    std::vector<float> ref(s + 4000, 0.0f);
    std::copy(burst.begin(), burst.end(), ref.begin() + s);
    std::copy(burst.begin(), burst.end(), ref.begin() + s + 1024);
    std::vector<float> rec(ref.size() + 200, 0.0f);
    std::copy(burst.begin(), burst.end(), rec.begin() + s + 1024 + 100);
    // The lag limit of 2000 admits both 100 and 1124, so the answer depends on nothing but the
    // window that was chosen.
    const auto c = compare(ref, rec, s, 2000);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->lag, 100u);
}

TEST(CompareTest, OnEqualResidualsTheSmallerLagWins) {
    // A periodic reference matches at every whole period.
    std::vector<float> ref(6000);
    // The period is 64 samples, so within the limit of 200 the lags 0, 64, 128 and 192 all fit
    // without a residual.
    for (std::size_t i = 0; i < ref.size(); ++i) ref[i] = (i % 64) < 32 ? 0.5f : -0.5f;
    const auto c = compare(ref, ref, 1000, 200);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->lag, 0u);
}

// ---- recorder ----

TEST(RecorderTest, KeepsChannelZeroOfEveryFrameUntilFull) {
    // Room for 5 samples while each full call brings 3 frames of 4 channels, so the second call
    // fits only in part. The values count up from 0, which makes channel 0 read 0, 4, 8.
    Recorder rec(5);
    std::vector<float> four(3 * 4);
    for (std::size_t i = 0; i < four.size(); ++i) four[i] = static_cast<float>(i);
    hal::Buffer b{4, static_cast<std::uint32_t>(four.size() * sizeof(float)), four.data()};
    hal::BufferList list{1, &b};
    hal::TimeStamp t0;
    t0.host_time = 1000;
    hal::TimeStamp t1;
    t1.host_time = 2000;

    // An empty buffer records nothing; the first time stamp waits for the
    // first sample.
    hal::Buffer empty{4, 0, nullptr};
    hal::BufferList none{1, &empty};
    EXPECT_EQ(macos_mic::record_proc(0, nullptr, &none, &t0, nullptr, nullptr, &rec), 0);
    EXPECT_EQ(rec.count.load(), 0u);
    EXPECT_EQ(macos_mic::record_proc(0, nullptr, &list, &t1, nullptr, nullptr, &rec), 0);
    EXPECT_EQ(rec.count.load(), 3u);
    EXPECT_EQ(rec.first_host_time, 2000u);
    EXPECT_EQ(macos_mic::record_proc(0, nullptr, &list, &t0, nullptr, nullptr, &rec), 0);
    EXPECT_EQ(rec.count.load(), 5u);
    EXPECT_EQ(rec.first_host_time, 2000u);
    // Three samples from the first full call and two from the second; the third of the second
    // call, another 8, found no room and was dropped.
    EXPECT_EQ(rec.samples, (std::vector<float>{0.0f, 4.0f, 8.0f, 0.0f, 4.0f}));
    // No buffer list, no buffers, no context: nothing happens.
    hal::BufferList zero{0, nullptr};
    EXPECT_EQ(macos_mic::record_proc(0, nullptr, nullptr, &t0, nullptr, nullptr, &rec), 0);
    EXPECT_EQ(macos_mic::record_proc(0, nullptr, &zero, &t0, nullptr, nullptr, &rec), 0);
    EXPECT_EQ(macos_mic::record_proc(0, nullptr, &list, &t0, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(rec.count.load(), 5u);
}

// ---- feeder ----

std::unique_ptr<Capture> bare_capture(const std::shared_ptr<SpscRing>& ring) {
    return std::make_unique<Capture>(std::nullopt, nullptr, ring,
                                     std::make_shared<mic::MicShared>(1.0f, false));
}

// Takes what is in the ring now and trims the result to what was really popped. The tests call it
// after the feeder is gone, so nothing arrives between the two steps.
std::vector<float> drain(SpscRing& ring) {
    std::vector<float> out(ring.len());
    out.resize(ring.pop(out));
    return out;
}

TEST(FeederTest, AShortLastBlockThenBlocksOfZerosUntilStopped) {
    for (const std::size_t length : {std::size_t{0}, std::size_t{100}, std::size_t{512}}) {
        SCOPED_TRACE(length);
        auto ring = SpscRing::create();
        std::vector<float> file(length);
        // Counting from 1 keeps zeros out of the file, so any zero found later must come from the
        // idle blocks.
        for (std::size_t i = 0; i < length; ++i) file[i] = static_cast<float>(i + 1);
        auto feeder = macos_mic::spawn_feeder(bare_capture(ring), file);
        ASSERT_TRUE(wait_for([&] { return ring->written() >= length + 3 * 256; }));
        EXPECT_NE(feeder->start_host_time(), 0u);
        feeder.reset();
        const auto got = drain(*ring);
        ASSERT_GE(got.size(), length + 3 * 256);
        EXPECT_EQ(std::vector<float>(got.begin(), got.begin() + static_cast<long>(length)), file);
        // A short last block is delivered short and not filled up: 100 samples are followed by
        // whole blocks of 256 zeros.
        EXPECT_EQ((got.size() - length) % 256, 0u);
        EXPECT_TRUE(std::all_of(got.begin() + static_cast<long>(length), got.end(),
                                [](float v) { return v == 0.0f; }));
    }
}

// Advances its time only when asked to sleep, by what the test scripts as
// each sleep's overrun; after `blocks` sleeps it sleeps for real, so the
// feeder idles until the test stops it.
class ScriptedClock final : public FeederClock {
public:
    ScriptedClock(std::vector<std::chrono::nanoseconds> overruns, std::size_t blocks)
        : overruns_(std::move(overruns)), blocks_(blocks) {}
    std::chrono::nanoseconds now() override {
        std::lock_guard lock(mu_);
        return now_;
    }
    // Records the requested time relative to the epoch and moves the clock there plus the scripted
    // overrun; sleeps beyond the script's list have none. The lock is released before the real
    // sleep so that the test can read the list meanwhile.
    void sleep_until(std::chrono::nanoseconds when) override {
        {
            std::lock_guard lock(mu_);
            if (sleeps_.size() < blocks_) {
                sleeps_.push_back(when - epoch_);
                const std::size_t i = sleeps_.size() - 1;
                now_ = when + (i < overruns_.size() ? overruns_[i] : 0ns);
                return;
            }
        }
        std::this_thread::sleep_for(1ms);
    }
    std::vector<std::chrono::nanoseconds> sleeps() const {
        std::lock_guard lock(mu_);
        return sleeps_;
    }

private:
    mutable std::mutex mu_;
    // Must stay declared before the current time, which is initialised from it; members are
    // initialised in order of declaration.
    const std::chrono::nanoseconds epoch_ = 1'000'000'000ns;
    std::chrono::nanoseconds now_ = epoch_;
    std::vector<std::chrono::nanoseconds> overruns_;
    std::size_t blocks_;
    std::vector<std::chrono::nanoseconds> sleeps_;
};

// The time of a block after the start, at 256 samples per block and 48000 per second. Multiplying
// before dividing keeps the rounding below one nanosecond for any block: block 1 is due at 5333333
// ns and block 3 at exactly 16000000.
std::chrono::nanoseconds due(std::uint64_t block) {
    return std::chrono::nanoseconds(block * 256 * 1'000'000'000ull / 48000);
}

TEST(FeederTest, ALateBlockIsDeliveredAtOnceAndTheNextOnesKeepTheirTimes) {
    // Block 0 goes at t0 without a sleep. The sleep before block 2 overruns
    // by 12 ms, past the times of blocks 3 and 4: those go at once, block 5
    // is due at its own time again, nothing accumulates.
    auto ring = SpscRing::create();
    auto clock = std::make_shared<ScriptedClock>(
        std::vector<std::chrono::nanoseconds>{0ns, 12ms, 0ns, 0ns, 0ns}, 6);
    auto feeder =
        macos_mic::spawn_feeder(bare_capture(ring), std::vector<float>(10000, 0.5f), clock);
    ASSERT_TRUE(wait_for([&] { return clock->sleeps().size() == 6; }));
    feeder.reset();
    // Block 2 is due at 10.67 ms and the overrun ends at 22.67 ms. Blocks 3 (16 ms) and 4 (21.33
    // ms) are past by then and ask for no sleep, so the next one recorded is for block 5 at 26.67
    // ms.
    EXPECT_EQ(clock->sleeps(), (std::vector<std::chrono::nanoseconds>{due(1), due(2), due(5),
                                                                      due(6), due(7), due(8)}));
}

TEST(FeederTest, LongRunsKeepExactBlockTimes) {
    // Due times come from the block number, not from adding 5.333 ms.
    EXPECT_EQ(due(3), 16'000'000ns);
    auto ring = SpscRing::create();
    auto clock = std::make_shared<ScriptedClock>(std::vector<std::chrono::nanoseconds>{}, 20000);
    auto feeder = macos_mic::spawn_feeder(bare_capture(ring), {}, clock);
    ASSERT_TRUE(wait_for([&] { return clock->sleeps().size() == 20000; }));
    feeder.reset();
    const auto sleeps = clock->sleeps();
    EXPECT_EQ(sleeps.back(), due(20000));
    // Index 2999 is the sleep before block 3000, due after exactly 16 s. Adding a rounded 5333333
    // ns each time would arrive 1000 ns early.
    EXPECT_EQ(sleeps[2999], 16'000'000'000ns);
}

TEST(FeederTest, AsksForItsTimeConstraintInHostTicks) {
    struct Case {
        host_time::Timebase tb;
        std::uint32_t period, computation, constraint;
    };
    // A timebase of 125/3 means 125/3 ns per tick, so the period of 5333000 ns becomes 5333000 * 3
    // / 125 = 127992 ticks. The computation is a quarter of the period and the constraint half of
    // it.
    for (const Case& c :
         {Case{{1, 1}, 5'333'000, 1'333'250, 2'666'500}, Case{{125, 3}, 127'992, 31'998, 63'996}}) {
        host_time::testing::set_timebase(c.tb);
        const auto policy = macos_mic::feeder_time_constraint();
        ASSERT_TRUE(policy);
        EXPECT_EQ(policy->period, c.period);
        EXPECT_EQ(policy->computation, c.computation);
        EXPECT_EQ(policy->constraint, c.constraint);
        EXPECT_TRUE(policy->preemptible);
    }
    // Without a readable timebase the durations cannot be turned into ticks, so no policy is
    // returned at all.
    host_time::testing::set_timebase_unreadable(true);
    EXPECT_FALSE(macos_mic::feeder_time_constraint());
    host_time::testing::reset();

    // The feeder thread asks for it itself, under its name; a refusal
    // changes nothing else.
    thread_policy::testing::clear();
    thread_policy::testing::refuse_with(thread_policy::kFailure);
    auto ring = SpscRing::create();
    auto feeder = macos_mic::spawn_feeder(bare_capture(ring), std::vector<float>(300, 1.0f));
    // The 300 samples go out as 256 and 44, so reaching 512 takes a block of zeros as well: the
    // feeder carried on past the end of the file in spite of the refusal.
    ASSERT_TRUE(wait_for([&] { return ring->written() >= 512; }));
    feeder.reset();
    // The refusal is global state and is lifted here so that it does not reach later tests.
    thread_policy::testing::refuse_with(thread_policy::kSuccess);
    const auto requests = thread_policy::testing::requests();
    ASSERT_EQ(requests.size(), 1u);
    // Linux keeps at most 15 characters of a thread name, so the expected name is cut in the same
    // way.
    EXPECT_EQ(requests[0].thread_name, std::string(macos_mic::kFeederThread).substr(0, 15));
    EXPECT_EQ(requests[0].policy.period, 5'333'000u);
}

// ---- offline twin and the live recording ----

TEST(OfflineTwinTest, IsThePipelinesOutputWithoutItsLatency) {
    mic::MicConfig config;                // no model: the RNNoise stand-in
    auto input = noise(48000 + 300, 21);  // not a whole number of blocks
    for (std::size_t i = 0; i < input.size(); ++i)
        input[i] *= static_cast<float>(std::sin(static_cast<double>(i) * 0.002));
    const auto twin = mic::offline_twin(input, config);
    ASSERT_TRUE(twin) << twin.error().to_string();
    ASSERT_EQ(twin->size(), input.size());

    // The same pipeline over the whole file in one go, shifted by its 960.
    auto pipeline = mic::MicPipeline::create(config, std::make_shared<mic::MicShared>(1.0f, false));
    ASSERT_TRUE(pipeline);
    std::vector<float> padded = input;
    // The extra 960 zeros push the end of the input through the pipeline's delay. Dropping the
    // first 960 output samples then leaves exactly the length of the input.
    padded.resize(input.size() + 960, 0.0f);
    std::vector<float> whole(padded.size());
    (*pipeline)->process(padded, whole);
    EXPECT_EQ(*twin, std::vector<float>(whole.begin() + 960, whole.end()));
    double energy = 0.0;
    for (float v : *twin) energy += static_cast<double>(v * v);
    // Two silent signals would also be equal, so the output must be shown to carry sound.
    EXPECT_GT(energy, 1.0);

    config.model = std::vector<std::uint8_t>{1, 2, 3};
    const auto bad = mic::offline_twin(input, config);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().is_message());
    EXPECT_EQ(bad.error().to_string().rfind("mic model: ", 0), 0u);
}

class RunSelftestTest : public testing::Test {
protected:
    void SetUp() override {
        auto& w = hal::sim::World::get();
        w.reset({.mode = hal::sim::ClockMode::Realtime, .world_id = {}});
        w.driver_install("1.0.0");
        w.driver_load();
        // The microphone is looked up after the driver is loaded, and its id is good only for the
        // world set up here.
        mic_ = *w.find_device(hal::sim::kDriverMicUid);
    }
    void TearDown() override {
        hal::sim::World::get().reset({.mode = hal::sim::ClockMode::Manual, .world_id = {}});
    }
    hal::ObjectId mic_ = 0;
    mic::MicConfig config_;
    std::vector<float> input_ = noise(4800, 2);
};

TEST_F(RunSelftestTest, FailuresComeWithTheirTextsAndLeaveNothingRunning) {
    auto& w = hal::sim::World::get();
    const hal::ObjectId loopback = *w.find_device(hal::sim::kDriverLoopbackUid);
    struct Case {
        const char* name;
        std::function<void()> arrange;
        float seconds;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"infinite seconds", [] {}, std::numeric_limits<float>::infinity(),
         "inf seconds is too long to record"},
        {"more seconds than memory holds", [] {}, 1e12f, "1e+12 seconds is too long to record"},
        {"recorder refused",
         [&] { w.inject_fault({.operation = hal::sim::Operation::CreateIoProc, .object = mic_}); },
         1.0f, "recording velmo Microphone failed ('what')"},
        {"recorder does not start",
         [&] { w.inject_fault({.operation = hal::sim::Operation::Start, .object = mic_}); }, 1.0f,
         "recording velmo Microphone failed ('what')"},
        {"session fails", [&] { w.set_running_elsewhere(loopback, true); }, 1.0f,
         macos_mic::kLoopbackBusy},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        const auto got = macos_mic::run_selftest(config_, input_, c.seconds);
        // The fault and the busy mark are removed before the checks. Otherwise they would leak
        // into the next case, and the mark could show up in the running state that is read below.
        w.clear_faults();
        w.set_running_elsewhere(loopback, false);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().to_string(), c.text);
        // Starts at 1 so that a query that wrote nothing could not pass for a stopped device.
        std::uint32_t running = 1;
        std::uint32_t size = sizeof running;
        ASSERT_EQ(hal::get_property_data(loopback, {hal::kDeviceIsRunningSomewhere}, 0, nullptr,
                                         &size, &running),
                  hal::kNoError);
        EXPECT_EQ(running, 0u);
    }
    w.driver_unload();
    const auto missing = macos_mic::run_selftest(config_, input_, 1.0f);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is_driver_missing());
}

TEST_F(RunSelftestTest, NoSecondsRecordNothing) {
    // Zero, negative and NaN durations are not errors: the run succeeds with an empty recording
    // and still reports its input device.
    for (const float s : {0.0f, -3.0f, std::numeric_limits<float>::quiet_NaN()}) {
        const auto got = macos_mic::run_selftest(config_, input_, s);
        ASSERT_TRUE(got) << got.error().to_string();
        EXPECT_TRUE(got->recorded.empty());
        EXPECT_EQ(got->info.device, "file (selftest)");
    }
}

// ---- the whole route on simulated clocks ----

// Paces the feeder by the simulated world: before each sleep it waits until
// the processing thread has handed on everything fed so far, then advances
// the world to the block's time, which runs the loopback and microphone
// cycles on the feeder's thread. Every run is the same, however busy the
// machine.
class WorldClock final : public FeederClock {
public:
    std::chrono::nanoseconds now() override {
        return std::chrono::nanoseconds(hal::sim::World::get().now_ns());
    }
    void sleep_until(std::chrono::nanoseconds when) override {
        std::unique_lock lock(mu_);
        // The session starts the feeder while it is being built, before the test has a pointer to
        // hand over. The first sleep therefore waits here until the session is attached or the
        // clock is stopped.
        cv_.wait(lock, [&] { return session_ != nullptr || stopping_; });
        if (stopping_) return;
        const macos_mic::MicSession& s = *session_;
        // Unlocked before the long wait and the advance so that stop can get in meanwhile. The
        // session is used without the lock from here on, so it must stay alive until the feeder
        // has ended.
        lock.unlock();
        (void)wait_for([&] {
            // Both conditions are needed: the input being taken out does not yet mean that its
            // output has been written. Equal totals show that the processing has caught up
            // completely.
            return s.input_ring().consumed() == s.input_ring().written() &&
                   s.render_ring().written() == s.input_ring().written();
        });
        const auto at = now();
        if (when > at) hal::sim::World::get().advance(when - at);
    }
    void attach(const macos_mic::MicSession* session) {
        std::lock_guard lock(mu_);
        session_ = session;
        cv_.notify_all();
    }
    // Has to come before the session is destroyed. It wakes a waiting sleep, and later ones return
    // at once without moving the world.
    void stop() {
        std::lock_guard lock(mu_);
        stopping_ = true;
        session_ = nullptr;
        cv_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    const macos_mic::MicSession* session_ = nullptr;
    bool stopping_ = false;
};

// A Standard model whose mask is 1 everywhere.
using velmo_core::zkr::pass_through_model;

// A file that cannot be opened gives an empty vector, which the caller then meets as a model that
// fails to load.
std::vector<std::uint8_t> read_bytes(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct RouteRun {
    std::vector<float> twin;
    std::vector<float> recorded;
    // Seconds from the feeder's start to the host time stamp of the first recorded sample. The lag
    // found by the comparison comes on top of this.
    double fed_to_readable_s = 0.0;
    double reported_ms = 0.0;
    std::uint64_t underruns = 0;
};

// The pieces of the self-test in the order it uses them, on a manual
// world: the offline twin, then the file-mode session recorded at "velmo
// Microphone" with the recorder procedure.
RouteRun run_route(const std::vector<float>& input, const mic::MicConfig& config) {
    RouteRun out;
    auto& w = hal::sim::World::get();
    w.reset({.mode = hal::sim::ClockMode::Manual, .world_id = {}});
    w.driver_install("1.0.0");
    w.driver_load();
    const hal::ObjectId mic = *w.find_device(hal::sim::kDriverMicUid);
    auto twin = mic::offline_twin(input, config);
    EXPECT_TRUE(twin) << twin.error().to_string();
    if (!twin) return out;
    out.twin = std::move(*twin);

    macos_mic::IoProc<Recorder> recorder;
    recorder.device = mic;
    // Half a second more than the input, the same 24000 samples that the comparisons allow as the
    // largest lag, so a delayed ending still fits.
    recorder.context = std::make_unique<Recorder>(input.size() + 24000);
    EXPECT_EQ(hal::device_create_io_proc_id(mic, &macos_mic::record_proc, recorder.context.get(),
                                            &recorder.id),
              hal::kNoError);
    auto shared = std::make_shared<mic::MicShared>(1.0f, config.quality);
    if (config.hq) shared->set_hq_model(config.hq);
    auto clock = std::make_shared<WorldClock>();
    auto session = macos_mic::MicSession::build(config, shared, std::nullopt, input, clock);
    EXPECT_TRUE(session) << session.error().to_string();
    if (!session) return out;
    // The world stands still until the clock is attached, because only the feeder's sleeps advance
    // it. Starting the recorder first makes it present from the first simulated cycle.
    EXPECT_EQ(hal::device_start(mic, recorder.id), hal::kNoError);
    recorder.started = true;
    clock->attach(session->get());
    const Recorder& rec = *recorder.context;
    EXPECT_TRUE(wait_for([&] { return rec.count.load() == rec.samples.size(); }));
    // The start time and the reported latency are read while the session still exists.
    const std::uint64_t fed_at = (*session)->feeder_start_host_time();
    out.reported_ms = (*session)->info().latency_ms;
    clock->stop();
    (void)hal::device_stop(mic, recorder.id);
    recorder.started = false;
    session->reset();
    // The recording callback runs on the feeder's thread, so the samples are copied only after the
    // device is stopped and the session is gone.
    out.recorded = rec.samples;
    out.underruns = shared->underruns.load();
    // The manual world's host clock counts nanoseconds.
    out.fed_to_readable_s =
        (static_cast<double>(rec.first_host_time) - static_cast<double>(fed_at)) / 1e9;
    w.reset({.mode = hal::sim::ClockMode::Manual, .world_id = {}});
    return out;
}

// The gain swings between 0.2 and 1 about every 15700 samples, so stretches of the signal differ
// in loudness and are not interchangeable for the alignment.
std::vector<float> swelling_noise() {
    auto input = noise(96000, 4);  // two seconds
    for (std::size_t i = 0; i < input.size(); ++i)
        input[i] *= static_cast<float>(0.6 + 0.4 * std::sin(static_cast<double>(i) * 4e-4));
    return input;
}

TEST(SelftestRouteTest, StandardAndHighQualityRecordingsAreTheOfflineTwinBitForBit) {
    struct Case {
        const char* name;
        std::function<void(mic::MicConfig&)> configure;
    };
    const std::vector<Case> cases = {
        {"standard, voice mask", [](mic::MicConfig& c) { c.model = pass_through_model(); }},
        {"standard, RNNoise stand-in", [](mic::MicConfig&) {}},
        {"high quality",
         [](mic::MicConfig& c) {
             auto model = mic_engine::HqModel::from_bytes(read_bytes(VELMO_TEST_HQ_ARCHIVE));
             ASSERT_TRUE(model);
             // Weights and the quality choice are both needed; weights alone would leave the
             // session on Standard.
             c.hq = *model;
             c.quality = true;
         }},
    };
    const auto input = swelling_noise();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mic::MicConfig config;
        c.configure(config);
        const RouteRun run = run_route(input, config);
        // Skips the first second and compares the second one: the input has 96000 samples, so
        // 48000 remain, and the longer recording covers them at any allowed lag.
        const auto cmp = compare(run.twin, run.recorded, 48000, 24000);
        ASSERT_TRUE(cmp);
        // The live route has a delay that the offline rendering lacks, so a lag of 0 would mean
        // that the recording did not pass through it.
        EXPECT_GT(cmp->lag, 0u);
        EXPECT_EQ(cmp->residual_db, -std::numeric_limits<double>::infinity());
        EXPECT_EQ(cmp->exact_share, 1.0);
        EXPECT_EQ(run.underruns, 0u);
    }
}

// Measured end to end as the self-test measures it (fed to readable plus
// the alignment lag), the route's delay is the latency the session reports.
TEST(SelftestRouteTest, TheMeasuredLatencyIsTheReportedOne) {
    const RouteRun run = run_route(swelling_noise(), mic::MicConfig{});
    const auto cmp = compare(run.twin, run.recorded, 48000, 24000);
    ASSERT_TRUE(cmp);
    // The lag is in samples at 48 kHz and the other part in seconds. A lag of 960, for example,
    // adds 20 ms. The tolerance of 1 ms equals 48 samples.
    const double measured_ms =
        (static_cast<double>(cmp->lag) / 48000.0 + run.fed_to_readable_s) * 1000.0;
    EXPECT_NEAR(measured_ms, run.reported_ms, 1.0) << "lag " << cmp->lag;
}

}  // namespace
}  // namespace velmo_system
