// The microphone self-test through the command line's dispatch, in this
// process, on the stand-in hardware with real-time clocks (the scenario the
// test writes: the driver loaded, nothing else). The test program accepts
// the committed test archive as the shipped High-quality one.
#include "velmo_desktop/mic_selftest.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "velmo_core/zkr.hpp"
#include "velmo_desktop/cli.hpp"

namespace velmo_desktop {
namespace {

namespace fs = std::filesystem;
namespace macos_mic = velmo_system::macos_mic;
using velmo_system::Permission;

// Checks the self-test at two levels. The fixture's tests write a scenario, a WAV file and
// environment variables, call dispatch with the command's arguments and read back the exit code,
// both streams and the files in the output folder. The report tests skip the run and hand
// mic_report_lines a made-up recording with its reference, so lag, residual and verdict can be
// checked as exact numbers. Settings travel through the process environment, so variables have to
// be cleared between runs.
constexpr const char* kHqArchive =
    VELMO_SOURCE_DIR "/velmo-dfn3/tests/data/transparent.dfn3.tar.gz";

std::string slurp(const fs::path& p) {
    // A file that cannot be opened gives an empty string, so a missing report shows up as a
    // mismatch in the comparison.
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> v;
    std::istringstream in(text);
    // A newline at the end adds no empty element: "a\nb\n" gives two lines, so the counts below
    // are counts of printed lines.
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
}

// 16-bit mono WAV.
void write_wav(const fs::path& path, const std::vector<float>& samples, std::uint32_t rate) {
    std::string data;
    // Samples are clamped before scaling, so 1.0 becomes 32767 and 2.0 does too, where an
    // unclamped value would overflow 16 bits.
    for (float s : samples) {
        const auto v =
            static_cast<std::int16_t>(std::lround(std::clamp(s, -1.0f, 1.0f) * 32767.0f));
        // WAV data is little-endian, so the low byte goes first.
        data.push_back(static_cast<char>(v & 0xff));
        data.push_back(static_cast<char>((v >> 8) & 0xff));
    }
    std::string out = "RIFF";
    // Writes the n lowest bytes of v, lowest first, which serves both the 4-byte and the 2-byte
    // header fields.
    const auto put = [&](std::uint32_t v, int n) {
        for (int i = 0; i < n; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    // The RIFF size leaves out its own first 8 bytes: 44 header bytes less 8 is 36. One second at
    // 48 kHz has 96000 data bytes, so 96036 is written.
    put(static_cast<std::uint32_t>(36 + data.size()), 4);
    out += "WAVEfmt ";
    // The format chunk is 16 bytes long and declares PCM (1) with one channel (1).
    put(16, 4);
    put(1, 2);
    put(1, 2);
    put(rate, 4);
    // Bytes per second are the rate times 2 bytes per sample, followed by the 2-byte frame size
    // and the 16 bits per sample. At 48000 Hz this is 96000.
    put(rate * 2, 4);
    put(2, 2);
    put(16, 2);
    out += "data";
    put(static_cast<std::uint32_t>(data.size()), 4);
    std::ofstream(path, std::ios::binary) << out << data;
}

// Syllable-like bursts of a voiced tone with noise, loud enough in every
// second to align on.
std::vector<float> speech_like(double seconds) {
    const auto n = static_cast<std::size_t>(seconds * 48000.0);
    std::vector<float> v(n);
    // The fixed seed gives the same noise on each call, so a run can be repeated with an identical
    // file.
    std::uint32_t x = 12345;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / 48000.0;
        // The generator relies on unsigned arithmetic wrapping at 32 bits, which is well defined.
        x = x * 1664525u + 1013904223u;
        // The upper 24 bits lie in 0 to 2^24 - 1. Taking off 2^23 and dividing by it gives noise
        // from -1 to just below 1.
        const double noise =
            static_cast<double>(static_cast<std::int32_t>(x >> 8) - (1 << 23)) / 8388608.0;
        // The envelope swings between 0 and 1 at 3.7 times a second, so each full second holds
        // several loud stretches.
        const double envelope = 0.5 + 0.5 * std::sin(2.0 * M_PI * 3.7 * t);
        const double voiced =
            std::sin(2.0 * M_PI * 180.0 * t) + 0.5 * std::sin(2.0 * M_PI * 360.0 * t);
        // The sum stays below 0.25 * 1.5 + 0.05 = 0.425, well clear of the clamp in write_wav.
        v[i] = static_cast<float>(envelope * (0.25 * voiced + 0.05 * noise));
    }
    return v;
}

// A Standard model whose mask is 1 everywhere.
using velmo_core::zkr::pass_through_model;

// What one run of the command left: its exit code, which is -1 until dispatch has returned, and
// the text of both streams.
struct Outcome {
    int code = -1;
    std::string out;
    std::string err;
};

// The members are public because the table of failures holds functions that take a MicSelftest&,
// and a derived test class may not reach protected members through a reference to its base.
class MicSelftest : public testing::Test {
public:
    void SetUp() override {
        tmp_ = fs::temp_directory_path() /
               ("velmo-mic-selftest-" + std::to_string(getpid()) + "-" +
                testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(tmp_);
        fs::create_directories(tmp_);
        // Variables from the surrounding shell could select another model, quality or world, so
        // they are removed before the scenario is set.
        for (const char* v : {"VELMO_MODEL", "VELMO_MIC_MODEL", "VELMO_MIC_HQ", "VELMO_MIC_QUALITY",
                              "VELMO_SIM_WORLD", "VELMO_SIM_HAL_FOLDER"}) {
            unsetenv(v);
        }
        scenario(true);
    }
    void TearDown() override {
        unsetenv("VELMO_SIM_SCENARIO");
        // The variables belong to the whole process and would otherwise reach the next test.
        for (const char* v : {"VELMO_MIC_MODEL", "VELMO_MIC_HQ", "VELMO_MIC_QUALITY"}) unsetenv(v);
        fs::remove_all(tmp_);
    }

    // Writes the simulated machine: one pair of speakers and, if asked for, the installed and
    // loaded driver. A later call overwrites the file, so a test can change the machine between
    // runs.
    void scenario(bool driver) {
        const fs::path p = tmp_ / "world.json";
        std::ofstream(p)
            << R"({"clock": "realtime", "devices": [{"uid": "spk", "name": "Speakers"}])"
            << (driver ? R"(, "driver": {"installed": true, "loaded": true})" : "") << "}";
        // The last argument makes setenv replace a value that is already there.
        setenv("VELMO_SIM_SCENARIO", p.c_str(), 1);
    }
    fs::path wav(const std::string& name, const std::vector<float>& samples,
                 std::uint32_t rate = 48000) {
        // The same name writes over the earlier file, which the loops in the tests rely on.
        const fs::path p = tmp_ / name;
        write_wav(p, samples, rate);
        return p;
    }
    // With a mask of 1 the Standard engine should leave the sound as it is, so the recording can
    // be compared with the input.
    void use_pass_through_model() {
        const fs::path p = tmp_ / "mic.zkr";
        const auto bytes = pass_through_model();
        std::ofstream(p, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<long>(bytes.size()));
        setenv("VELMO_MIC_MODEL", p.c_str(), 1);
    }
    static Outcome run(const std::vector<std::string>& args) {
        // The list begins with the program's name, as a real argument vector does, and the test's
        // own arguments follow the option.
        std::vector<std::string> full{"velmo", "--mic-selftest"};
        full.insert(full.end(), args.begin(), args.end());
        std::ostringstream out, err;
        Outcome r;
        // The callback returns 99, so a dispatch that took this path and not the self-test's would
        // be seen in the exit code.
        r.code = dispatch(full, out, err, [] { return 99; });
        r.out = out.str();
        r.err = err.str();
        return r;
    }
    fs::path tmp_;
};

// Whether the live recording matches bit for bit depends on the machine
// keeping up in real time; the route's parity on simulated clocks is the
// audio services' test. Here: the program's run, its report and its files.
TEST_F(MicSelftest, StandardAndHighQualityRunsReportAndWriteTheirFiles) {
    struct Case {
        const char* name;
        bool hq;
        // The length decides how many lags are reported: 3.0 s can give one entry, 1.1 s gives
        // none.
        double seconds;
        std::string first_line;
    };
    const std::vector<Case> cases = {
        {"standard, voice mask", false, 3.0,
         "microphone permission: Granted; model: mic model; quality: standard"},
        {"high quality", true, 1.1,
         "microphone permission: Granted; model: mic model; quality: high-quality"},
    };
    // The model is set once for both rows, and the high-quality row names it in its first line as
    // well.
    use_pass_through_model();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.hq) {
            // These stay set for the rest of the loop, so the high-quality row has to come last.
            setenv("VELMO_MIC_QUALITY", "hq", 1);
            setenv("VELMO_MIC_HQ", kHqArchive, 1);
        }
        const fs::path dir = tmp_ / "out" / c.name;
        // Neither the folder nor its parent "out" exists yet, so the run has to create both.
        const auto r = run({dir.string(), wav("speech.wav", speech_like(c.seconds)).string()});
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const auto lines = lines_of(r.out);
        // Six is the shortest report: five lines that are there in each case and one saying that
        // alignment failed.
        ASSERT_GE(lines.size(), 6u) << r.out;
        EXPECT_EQ(lines[0], c.first_line);
        EXPECT_EQ(lines[1], std::string("session: velmo Microphone (HAL driver) (file (selftest) @ "
                                        "48000 Hz -> ") +
                                (c.hq ? "high-quality" : "standard") +
                                " engine 48 kHz -> velmo Microphone, 256/256 frame buffers)");
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix. The figure after it is left open.
        EXPECT_EQ(lines[2].rfind("estimated added latency: ", 0), 0u) << lines[2];
        // SECONDS absent: the file's length and half a second, recorded
        // unless the machine is too busy to keep real time for SECONDS + 3 s.
        const auto expected = static_cast<std::size_t>(
            static_cast<double>(static_cast<float>(c.seconds + 0.5)) * 48000.0);
        std::size_t recorded = 0;
        ASSERT_EQ(std::sscanf(lines[3].c_str(), "recorded %zu samples (", &recorded), 1)
            << lines[3];
        // The limit is 168000 samples for 3.0 + 0.5 s and 76800 for 1.1 + 0.5 s. Fewer are
        // accepted, since a busy machine may fall behind.
        EXPECT_LE(recorded, expected);
        EXPECT_GT(recorded, 0u);
        // The file is bare samples with no header, so its size must agree with the count in the
        // report.
        EXPECT_EQ(fs::file_size(dir / "recorded.f32"), recorded * sizeof(float));
        // A lag for every whole second but the first and the last; none
        // under three seconds.
        const std::size_t secs = recorded / 48000;
        // A full 168000 samples make 3 whole seconds and one entry. With 2 seconds the test avoids
        // an unsigned subtraction that has nothing left to count.
        const std::size_t lag_entries = secs >= 3 ? secs - 2 : 0;
        const std::string head = std::string("lag by second vs ") + kMicReferenceName + ": [";
        ASSERT_EQ(lines[4].rfind(head, 0), 0u) << lines[4];
        const std::string lags = lines[4].substr(head.size());
        if (lag_entries == 0) {
            EXPECT_EQ(lags, "]");
        } else {
            // Entries are separated by commas, so n entries have n - 1 of them.
            EXPECT_EQ(static_cast<std::size_t>(std::count(lags.begin(), lags.end(), ',')) + 1,
                      lag_entries)
                << lags;
        }
        // A machine too busy to keep up can leave nothing to align with.
        if (lines.size() == 6) {
            EXPECT_EQ(lines[5],
                      std::string("vs ") + kMicReferenceName + ": could not align (silent input?)");
        } else {
            ASSERT_EQ(lines.size(), 7u) << r.out;
            EXPECT_EQ(lines[5].rfind(std::string("vs ") + kMicReferenceName + ": lag ", 0), 0u);
            EXPECT_EQ(lines[6].rfind("PARITY ", 0), 0u) << lines[6];
        }
        // The report file must hold the same bytes as the standard output.
        EXPECT_EQ(slurp(dir / "report.txt"), r.out);
    }
}

TEST_F(MicSelftest, ASilentFileCannotAlignAndTheTestStillSucceeds) {
    const fs::path dir = tmp_ / "out";
    const auto r =
        run({dir.string(), wav("silence.wav", std::vector<float>(48000, 0.0f)).string(), "1.1"});
    ASSERT_EQ(r.code, 0) << r.err;
    const auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 6u) << r.out;
    // 52800 samples contain one whole second, too few for a lag entry.
    EXPECT_EQ(lines[4], std::string("lag by second vs ") + kMicReferenceName + ": []");
    EXPECT_EQ(lines[5],
              std::string("vs ") + kMicReferenceName + ": could not align (silent input?)");
    // 1.1 s at 48000 Hz is 52800 samples, and here the full length is required.
    EXPECT_EQ(fs::file_size(dir / "recorded.f32"), 52800u * sizeof(float));
    EXPECT_EQ(slurp(dir / "report.txt"), r.out);
}

TEST_F(MicSelftest, FailuresEndTheTestWithOneLineBeforeAnyOutput) {
    const fs::path speech = wav("speech.wav", speech_like(0.5));
    // This file differs in its rate alone, so the rate must be what is refused.
    const fs::path cd_rate = wav("cd.wav", speech_like(0.5), 44100);
    // An ordinary file, which the last row uses as if it were a folder: nothing can be created
    // below it.
    std::ofstream(tmp_ / "file") << "x";
    std::ofstream(tmp_ / "damaged.tar.gz") << "not the shipped archive";
    std::ofstream(tmp_ / "bad.zkr") << "not a model";
    struct Case {
        const char* name;
        // Runs after the clean-up at the top of the loop, so it sets up just what its own row
        // needs.
        std::function<void(MicSelftest&)> arrange;
        std::vector<std::string> args;
        // Rows whose text goes on with a system message or advice give only its beginning.
        std::string err;  // prefix
    };
    const std::string out = (tmp_ / "out").string();
    const std::vector<Case> cases = {
        {"44.1 kHz",
         [](MicSelftest&) {},
         {out, cd_rate.string()},
         cd_rate.string() + ": 44100 Hz, need 48 kHz\n"},
        {"missing file",
         [](MicSelftest&) {},
         {out, (tmp_ / "nope.wav").string()},
         (tmp_ / "nope.wav").string() + ": "},
        {"driver missing",
         [](MicSelftest& t) { t.scenario(false); },
         {out, speech.string()},
         "the velmo Microphone driver is not installed\n"},
        {"endless seconds",
         [](MicSelftest&) {},
         {out, speech.string(), "inf"},
         "inf seconds is too long to record\n"},
        {"more seconds than memory",
         [](MicSelftest&) {},
         {out, speech.string(), "1e30"},
         "1e+30 seconds is too long to record\n"},
        {"high quality without an archive",
         [](MicSelftest&) { setenv("VELMO_MIC_QUALITY", "high-quality", 1); },
         {out, speech.string()},
         "the High quality model is not installed with this app; "},
        {"high quality from an archive that is not the shipped one",
         [](MicSelftest& t) {
             // Asking for high quality is what makes the archive count; this row then points to a
             // file with the wrong content.
             setenv("VELMO_MIC_QUALITY", "hq", 1);
             setenv("VELMO_MIC_HQ", (t.tmp_ / "damaged.tar.gz").c_str(), 1);
         },
         {out, speech.string()},
         "the High quality model file is damaged; "},
        {"a model that does not parse",
         [](MicSelftest& t) { setenv("VELMO_MIC_MODEL", (t.tmp_ / "bad.zkr").c_str(), 1); },
         {out, speech.string()},
         "mic model: "},
        {"a folder that cannot be made",
         [](MicSelftest&) {},
         {(tmp_ / "file" / "sub").string(), speech.string()},
         (tmp_ / "file" / "sub").string() + ": "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The row before may have left its variables behind, and they could fail this row for the
        // wrong reason.
        for (const char* v : {"VELMO_MIC_MODEL", "VELMO_MIC_HQ", "VELMO_MIC_QUALITY"}) unsetenv(v);
        // The driver is put back as well, because one row takes it away.
        scenario(true);
        c.arrange(*this);
        const auto r = run(c.args);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("mic selftest failed: " + c.err, 0), 0u) << r.err;
        // Exactly one newline means the failure is told in a single line.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        // The output folder must not appear even when a late check fails, so checking comes before
        // creating it.
        EXPECT_FALSE(fs::exists(tmp_ / "out"));
    }
}

TEST_F(MicSelftest, QualityWordsOtherThanTheTwoMeanStandard) {
    // Unknown words never look for an archive: a missing one cannot fail them.
    for (const char* word : {"HQ", "standard", "hq ", ""}) {
        SCOPED_TRACE(word);
        setenv("VELMO_MIC_QUALITY", word, 1);
        scenario(false);  // ends at the driver, after the quality was chosen
        const auto r = run({(tmp_ / "out").string(), wav("s.wav", speech_like(0.2)).string()});
        // No archive is set, so a word taken as high quality would end with the message about the
        // missing model and not with this one.
        EXPECT_EQ(r.err, "mic selftest failed: the velmo Microphone driver is not installed\n");
    }
}

// ---- the report's lines ----

macos_mic::Selftest live_of(std::vector<float> recorded) {
    macos_mic::Selftest live;
    live.info.backend = "velmo Microphone (HAL driver)";
    live.info.detail =
        "file (selftest) @ 48000 Hz -> standard engine 48 kHz -> velmo Microphone, "
        "256/256 frame buffers";
    live.info.latency_ms = 36.0f;
    live.recorded = std::move(recorded);
    // These are 10 ms from feeding to readable. The slack below is in samples: 512 / 48000 s is
    // the 10.7 ms in the report.
    live.fed_to_readable = 0.010;
    live.underruns = 2;
    live.slack = 512;
    return live;
}

// A tone whose pitch rises slowly through the quadratic term. A steady sine would match itself
// again after each period, leaving the lag ambiguous.
std::vector<float> tone(std::size_t n) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = 0.3f * static_cast<float>(std::sin(static_cast<double>(i) * 0.05 + 1e-7 * i * i));
    return v;
}

TEST(MicReportLines, AnExactRecordingPassesWithEveryLineInItsForm) {
    const auto ref = tone(4 * 48000);
    // The 600 zeros in front are the delay to be found. They also raise the length to 192000 + 600
    // = 192600 samples, or 4.01 s.
    std::vector<float> rec(600, 0.0f);
    rec.insert(rec.end(), ref.begin(), ref.end());
    // The recording equals the reference after the delay, so the difference is zero and its level
    // is minus infinity. The latency adds the lag to the fed time: 600 / 48000 s is 12.5 ms, plus
    // 10 ms gives 22.5 ms. A denied permission is reported and does not prevent a pass.
    const auto lines = mic_report_lines(Permission::Denied, "mic model", true, live_of(rec), ref);
    const std::string name = kMicReferenceName;
    const std::vector<std::string> want = {
        "microphone permission: Denied; model: mic model; quality: high-quality",
        "session: velmo Microphone (HAL driver) (file (selftest) @ 48000 Hz -> standard engine 48 "
        "kHz -> velmo Microphone, 256/256 frame buffers)",
        "estimated added latency: 36.0 ms (jitter slack floor; live slack ended at 10.7 ms)",
        "recorded 192600 samples (4.01 s) from velmo Microphone, underruns 2",
        "lag by second vs " + name + ": [600, 600]",
        "vs " + name +
            ": lag 600 samples, residual -inf dB, bit-exact 100.0000%, compared 144000 samples; "
            "measured latency (fed to readable at velmo Microphone) 22.5 ms",
        "PARITY PASS: residual -inf dB (gate < -70 dB)",
    };
    EXPECT_EQ(lines, want);
}

TEST(MicReportLines, AMismatchFailsParityAndASilentSecondShowsAsAQuestionMark) {
    auto ref = tone(5 * 48000);
    // Second 2 silent in the reference: that second cannot align.
    std::fill(ref.begin() + 2 * 48000, ref.begin() + 3 * 48000 + 512, 0.0f);
    // The copy is made after the silence was cut, so both signals are silent there and differ only
    // by the scaling below.
    std::vector<float> rec = ref;
    // A tenth of the amplitude is wrong in one sample of three: 0.01 / 3 of the power is about
    // -24.8 dB, far above the gate of -70 dB.
    for (std::size_t i = 0; i < rec.size(); i += 3) rec[i] *= 1.1f;  // about -25 dB
    const auto lines = mic_report_lines(Permission::Granted, "x", false, live_of(rec), ref);
    ASSERT_EQ(lines.size(), 7u);
    // Of five seconds the first and the last are left out, so the entries stand for seconds 1, 2
    // and 3, and the middle one is silent.
    EXPECT_EQ(lines[4], std::string("lag by second vs ") + kMicReferenceName + ": [0, ?, 0]");
    EXPECT_EQ(lines[6].rfind("PARITY FAIL: residual -2", 0), 0u) << lines[6];
}

TEST(MicReportLines, NotANumberIsNoPass) {
    const auto ref = tone(3 * 48000);
    std::vector<float> rec = ref;
    // One bad sample is enough to turn the whole sum into not-a-number. Comparisons with it are
    // false, so the verdict must not take "not above the gate" for a pass.
    rec[50000] = std::numeric_limits<float>::quiet_NaN();
    const auto lines = mic_report_lines(Permission::Unknown, "x", false, live_of(rec), ref);
    ASSERT_EQ(lines.size(), 7u);
    // The report spells it "NaN", which is not what the usual number formatting prints.
    EXPECT_NE(lines[5].find("residual NaN dB"), std::string::npos) << lines[5];
    EXPECT_EQ(lines[6], "PARITY FAIL: residual NaN dB (gate < -70 dB)");
}

}  // namespace
}  // namespace velmo_desktop
