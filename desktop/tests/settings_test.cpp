// settings.json: the strict reader, migration, the ordered writer and the
// atomic save.
#include "velmo_desktop/settings.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

namespace velmo_desktop {
namespace {
namespace fs = std::filesystem;

// Reads the raw bytes without newline translation. A file that cannot be opened gives an empty
// string instead of an exception, so a missing file shows up as a failed comparison in the test.
std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// Replaces the whole content. The stream closes when the function returns, so the text is in the
// file before the caller's next line reads it. It goes around write_file_atomic, which lets a test
// plant text that the writer would not produce.
void spit(const fs::path& p, const std::string& text) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << text;
}

// Gives each test its own folder, named after the process id and the test, so parallel runs do not
// meet in the same files.
class SettingsFile : public testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("velmo-settings-" + std::to_string(getpid()) + "-" +
                testing::UnitTest::GetInstance()->current_test_info()->name());
        // Process ids come round again, so a folder of the same name may be left from a run that
        // ended before TearDown.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ec;
        // Owner rights come back first, because a folder without write permission cannot be
        // emptied. Errors go to ec, so clean-up does not throw out of TearDown.
        fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(dir_, ec);
    }
    fs::path dir_;
};

// ---- Reading ----------------------------------------------------------------

struct ReadCase {
    const char* name;
    const char* text;
    // True when parse_settings gives a value. A refused file gives no settings at all, not the
    // keys read up to the fault.
    bool readable;
};

TEST(SettingsRead, FilesThatAreReadOrRefusedWhole) {
    // The numeric rows sit on the edges of their types. 4294967296 is 2^32, one more than a u32
    // holds. The largest f32 is about 3.40282347e38: 3.4028235e38 still rounds to it, while
    // 3.4028236e38 lies past the halfway point near 3.40282357e38 and would round to infinity.
    // Duplicate keys are refused even when the key itself is unknown.
    const ReadCase cases[] = {
        {"empty object", "{}", true},
        {"any whitespace and order", " \n{ \"was_on\" : true ,\"strength\":0.5 }\n\t", true},
        {"unknown keys", R"({"strength": 0.5, "later_key": {"x": [1, 2]}})", true},
        {"integer strength", R"({"strength": 1})", true},
        {"null optional texts", R"({"mic_input": null, "mic_quality": null})", true},
        {"string strength", R"({"strength": "0.5"})", false},
        {"null boolean", R"({"was_on": null})", false},
        {"null float", R"({"strength": null})", false},
        {"duplicate key", R"({"strength": 0.5, "strength": 0.6})", false},
        {"duplicate unknown key", R"({"x": 1, "x": 2})", false},
        {"trailing letter", R"({"strength": 0.5}x)", false},
        {"two objects", R"({} {})", false},
        {"negative version", R"({"settings_version": -1})", false},
        {"fractional version", R"({"settings_version": 1.5})", false},
        {"whole float version", R"({"settings_version": 2.0})", false},
        {"version above u32", R"({"settings_version": 4294967296})", false},
        {"strength infinite as f32", R"({"strength": 1e39})", false},
        {"largest f32", R"({"strength": 3.4028235e38})", true},
        {"just past the largest f32", R"({"strength": 3.4028236e38})", false},
        {"mic strength overflowing", R"({"mic_strength": -1e400})", false},
        {"number for text", R"({"mic_input": 5})", false},
        {"not an object", R"([1, 2])", false},
        {"not json", "strength=1", false},
        {"empty file", "", false},
        {"byte-order mark", "\xEF\xBB\xBF{}", false},
        {"invalid utf-8 in a string", "{\"mic_input\": \"\xC3\x28\"}", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_settings(c.text).has_value(), c.readable) << c.name;
    }
}

TEST(SettingsRead, MissingKeysTakeTheirDefaultsAndValuesAreNotRangeChecked) {
    // 1.5 comes back unclamped. A missing settings_version reads as 0, unlike Settings::fresh(),
    // which is written with version 2; that difference lets migration recognise a file from before
    // versions.
    const auto s = parse_settings(R"({"strength": 1.5, "mic_input": "usb-mic"})");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->strength, 1.5f);
    EXPECT_EQ(s->mic_input, "usb-mic");
    EXPECT_TRUE(s->check_updates);
    EXPECT_EQ(s->mic_strength, 1.0f);
    EXPECT_EQ(s->settings_version, 0u);
}

// ---- Migration --------------------------------------------------------------

struct MigrationCase {
    const char* name;
    const char* text;
    // Second argument of migrate_settings. In the rows below it raises the notice where the file
    // made no high-quality choice; "hq" with the archive present stays without one.
    bool hq_found;
    bool migrates;
    // Expected value after the call; nullopt means that no quality is stored any more.
    std::optional<std::string> quality;
    bool notice;
};

TEST(SettingsMigration, OlderFilesBecomeVersionTwo) {
    // Versions 0 and 1 migrate, 2 and above are left alone. On the way "hq" is renamed to
    // "high-quality" and "standard" is dropped, but a version 2 "standard" is a choice that must
    // survive.
    const MigrationCase cases[] = {
        {"bare strength, archive present", R"({"strength": 0.5})", true, true, std::nullopt, true},
        {"bare strength, no archive", R"({"strength": 0.5})", false, true, std::nullopt, false},
        {"v1 hq keeps its notice", R"({"settings_version": 1, "mic_quality": "hq"})", true, true,
         "high-quality", false},
        {"v1 high-quality", R"({"settings_version": 1, "mic_quality": "high-quality",
           "mic_quality_notice": true})",
         false, true, "high-quality", true},
        {"v1 standard disappears", R"({"settings_version": 1, "mic_quality": "standard"})", true,
         true, std::nullopt, true},
        {"v2 standard is kept", R"({"settings_version": 2, "mic_quality": "standard"})", true,
         false, "standard", false},
        {"v7 is taken as it is", R"({"settings_version": 7, "mic_quality": "other"})", true, false,
         "other", false},
    };
    for (const auto& c : cases) {
        auto s = parse_settings(c.text);
        ASSERT_TRUE(s) << c.name;
        // Taken before the call because migrate_settings changes s in place. Rows that do not
        // migrate must keep this number, so version 7 stays 7 and is not lowered to
        // kSettingsVersion.
        const std::uint32_t before = s->settings_version;
        EXPECT_EQ(migrate_settings(*s, c.hq_found), c.migrates) << c.name;
        EXPECT_EQ(s->mic_quality, c.quality) << c.name;
        EXPECT_EQ(s->mic_quality_notice, c.notice) << c.name;
        EXPECT_EQ(s->settings_version, c.migrates ? kSettingsVersion : before) << c.name;
    }
}

// ---- Writing ----------------------------------------------------------------

TEST(SettingsWrite, GoldenFileByteForByte) {
    Settings s = Settings::fresh();
    s.strength = 0.3f;
    s.mic_strength = 1.0f;
    // Key order, indentation and line ends all count here. A deliberate change to the writer's
    // output needs the data file changed with it.
    EXPECT_EQ(serialize_settings(s),
              slurp(fs::path(VELMO_SOURCE_DIR) / "desktop/tests/data/settings_golden.json"));
}

TEST(SettingsWrite, QualityIsWrittenOnlyWhenSetAndTextsAreEscaped) {
    Settings s = Settings::fresh();
    s.mic_quality = "standard";
    s.mic_input = "a\"b\\c\n\x01é";
    const std::string text = serialize_settings(s);
    // The searched text spans two lines, so it also fixes the order: mic_quality stands directly
    // before settings_version.
    EXPECT_NE(text.find("  \"mic_quality\": \"standard\",\n  \"settings_version\": 2,"),
              std::string::npos);
    EXPECT_NE(text.find(R"("mic_input": "a\"b\\c\n\u0001é")"), std::string::npos);
    const auto back = parse_settings(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, s);
}

TEST(SettingsWrite, ShortestFloatForms) {
    // The expected text is the shortest that reads back as the same float, with ".0" kept on whole
    // numbers. 0.1f + 0.2f rounds to the same float as 0.3f, hence "0.3". Very small and very
    // large values switch to an exponent: 0.00001 is still plain, 1e-7 is not.
    const std::pair<float, const char*> cases[] = {
        {0.3f, "0.3"},         {1.0f, "1.0"},   {0.75f, "0.75"},     {0.0f, "0.0"},
        {-0.2f, "-0.2"},       {1.5f, "1.5"},   {-120.0f, "-120.0"}, {100.0f, "100.0"},
        {0.00001f, "0.00001"}, {1e-7f, "1e-7"}, {1.5e20f, "1.5e20"}, {123456.0f, "123456.0"},
        {0.1f + 0.2f, "0.3"},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(format_f32(value), text) << text;
        const auto back = parse_settings(std::string("{\"strength\": ") + text + "}");
        ASSERT_TRUE(back) << text;
        // Exact equality is intended: a digit too few in the text would give a neighbouring float.
        EXPECT_EQ(back->strength, value) << text;
    }
    // JSON has no spelling for infinity or NaN, so the caller gets nullopt and must choose a
    // finite value itself.
    EXPECT_EQ(format_f32(std::numeric_limits<float>::infinity()), std::nullopt);
    EXPECT_EQ(format_f32(std::nanf("")), std::nullopt);
}

TEST(SettingsWrite, NonFiniteStrengthIsClampedSoTheFileStaysReadable) {
    Settings s = Settings::fresh();
    s.strength = std::numeric_limits<float>::infinity();
    s.mic_strength = std::nanf("");
    // Both values must be replaced before writing, or parse_settings would refuse the whole file
    // at the next start. Infinity and NaN both end as 1.0.
    const auto back = parse_settings(serialize_settings(s));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->strength, 1.0f);
    EXPECT_EQ(back->mic_strength, 1.0f);
}

// ---- Files ------------------------------------------------------------------

TEST_F(SettingsFile, NoHomeOrNoFileGivesFreshSettings) {
    EXPECT_EQ(settings_paths(std::nullopt), std::nullopt);
    EXPECT_EQ(read_settings(std::nullopt), Settings::fresh());
    const auto paths = settings_paths(dir_);
    ASSERT_TRUE(paths);
    EXPECT_EQ(paths->settings,
              dir_ / "Library" / "Application Support" / "com.durnix.velmo" / "settings.json");
    EXPECT_EQ(paths->default_input.filename(), "default-input.state");
    EXPECT_EQ(read_settings(paths->settings), Settings::fresh());
    // Reading a missing file must not create it as a side effect.
    EXPECT_FALSE(fs::exists(paths->settings));
}

TEST_F(SettingsFile, UnreadableFileIsKeptAsBadAndDefaultsAreUsed) {
    const fs::path file = dir_ / "settings.json";
    const std::string broken = R"({"strength": 0.4, "strength": 0.5})";
    spit(file, broken);
    // The repeated key makes the parser refuse the file. read_settings then moves it to
    // settings.json.bad with its bytes unchanged, so the user's text survives the next save.
    EXPECT_EQ(read_settings(file), Settings::fresh());
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(slurp(dir_ / "settings.json.bad"), broken);
}

TEST_F(SettingsFile, FolderInThePlaceOfTheFileIsLeftAlone) {
    const fs::path file = dir_ / "settings.json";
    // The inner folder shows whether anything was moved or removed: had read_settings renamed the
    // folder to .bad like a broken file, this path would be gone.
    fs::create_directories(file / "inner");
    EXPECT_EQ(read_settings(file), Settings::fresh());
    EXPECT_TRUE(fs::is_directory(file / "inner"));
    EXPECT_FALSE(write_file_atomic(file, "{}"));
    EXPECT_TRUE(fs::is_directory(file / "inner"));
}

TEST_F(SettingsFile, AtomicWriteCreatesFoldersAndLeavesNoTemporaryFile) {
    const fs::path file = dir_ / "a" / "b" / "settings.json";
    // Neither a nor b exists yet, so the first call has to create both. The second call covers
    // replacing an existing file.
    ASSERT_TRUE(write_file_atomic(file, "one"));
    ASSERT_TRUE(write_file_atomic(file, "two"));
    EXPECT_EQ(slurp(file), "two");
    int entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(file.parent_path())) ++entries;
    // One entry means that just settings.json is left and the temporary file was renamed or
    // removed.
    EXPECT_EQ(entries, 1);
}

TEST_F(SettingsFile, SaveFailureKeepsTheOldFileWhole) {
    const fs::path file = dir_ / "settings.json";
    ASSERT_TRUE(write_file_atomic(file, "old"));
    // Something in the way of the temporary file: the write cannot start.
    fs::create_directories(dir_ / (".settings.json." + std::to_string(getpid()) + ".tmp") / "x");
    // The obstacle works only while its name matches the temporary name that write_file_atomic
    // builds from the file name and process id. If that scheme changes, this call succeeds and the
    // next assertion fails.
    const auto r = write_file_atomic(file, "new");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("settings.json"), std::string::npos);
    EXPECT_EQ(slurp(file), "old");
}

}  // namespace
}  // namespace velmo_desktop
