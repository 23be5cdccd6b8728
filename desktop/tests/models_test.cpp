#include "velmo_desktop/models.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace velmo_desktop {
namespace {
namespace fs = std::filesystem;

class ModelSearch : public testing::Test {
protected:
    void SetUp() override {
        for (const char* v : {"VELMO_MODEL", "VELMO_MIC_MODEL", "VELMO_MIC_HQ"}) unsetenv(v);
        root_ = fs::temp_directory_path() /
                ("velmo-models-" + std::to_string(getpid()) + "-" +
                 testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        // Layout of an installed program: bin/velmo next to Resources and lib/velmo.
        fs::create_directories(root_ / "bin");
        fs::create_directories(root_ / "Resources");
        fs::create_directories(root_ / "lib" / "velmo");
        fs::create_directories(root_ / "res");
    }
    void TearDown() override {
        std::error_code ec;
        fs::permissions(root_ / "res" / "model.zkr", fs::perms::owner_all, ec);
        fs::remove_all(root_, ec);
    }
    fs::path write(const fs::path& rel, const std::string& text) {
        const fs::path p = root_ / rel;
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }
    // A model file named by `tag`: a ZKR header whose one record is named by
    // it and cut short, so the reader reads all of it (the search hands on
    // what the model reader reads, and that stops early on non-models).
    fs::path write_model(const fs::path& rel, const std::string& tag) {
        std::string bytes = std::string("ZKR1\x01\0\0\0", 8);
        bytes += static_cast<char>(tag.size());
        bytes += '\0';
        bytes += tag;
        bytes += '\0';  // no dimensions: one value, which is missing
        return write(rel, bytes);
    }
    SearchRoots roots(bool with_resources = true) const {
        SearchRoots r;
        if (with_resources) r.resources = root_ / "res";
        r.exe_dir = root_ / "bin";
        return r;
    }
    // The tag of write_model.
    static std::string text(const ModelFile& m) {
        if (!m.data) return "<none>";
        const std::string s(m.data->begin(), m.data->end());
        return s.size() >= 11 ? s.substr(10, s.size() - 11) : "<short: " + s + ">";
    }
    fs::path root_;
};

TEST_F(ModelSearch, CandidatesInOrderAndEnvironmentOnlyWhenARegularFile) {
    write_model("lib/velmo/model.zkr", "lib");
    EXPECT_EQ(text(load_model(roots())), "lib");
    write_model("Resources/model.zkr", "bundle");
    EXPECT_EQ(text(load_model(roots())), "bundle");
    write_model("res/model.zkr", "res");
    const auto m = load_model(roots());
    EXPECT_EQ(text(m), "res");
    EXPECT_EQ(m.label, kLabelVoiceMask);

    // A folder, a missing path and an empty value are ignored.
    for (const std::string& v :
         {(root_ / "res").string(), (root_ / "nope").string(), std::string()}) {
        setenv("VELMO_MODEL", v.c_str(), 1);
        EXPECT_EQ(text(load_model(roots())), "res") << v;
    }
    setenv("VELMO_MODEL", write_model("env.zkr", "env").c_str(), 1);
    EXPECT_EQ(text(load_model(roots())), "env");
}

TEST_F(ModelSearch, NothingFoundGivesRnnoiseLabel) {
    const auto m = load_model(roots());
    EXPECT_FALSE(m.data);
    EXPECT_EQ(m.label, kLabelModelMissing);
    // Without any folder only the variable can supply a model.
    write_model("lib/velmo/model.zkr", "lib");
    EXPECT_FALSE(load_model(SearchRoots{}).data);
    setenv("VELMO_MODEL", write_model("env.zkr", "env").c_str(), 1);
    EXPECT_EQ(text(load_model(SearchRoots{})), "env");
}

TEST_F(ModelSearch, UnreadableChosenFileDoesNotFallThrough) {
    write_model("Resources/model.zkr", "bundle");
    const auto p = write_model("res/model.zkr", "res");
    fs::permissions(p, fs::perms::none);
    if (geteuid() == 0) {
        // Root reads any file; a regular file whose read fails stands in.
        setenv("VELMO_MODEL", "/proc/self/mem", 1);
    }
    const auto m = load_model(roots());
    EXPECT_FALSE(m.data);
    EXPECT_EQ(m.label, kLabelModelMissing);
}

TEST_F(ModelSearch, MicLabelFromLabelFileFiltered) {
    write_model("res/mic.zkr", "mic");
    struct Row {
        const char* file;  // nullptr: no label file
        std::string label;
    };
    const Row rows[] = {
        {"Studio Voice (EN)\n", "StudioVoiceEN"},
        {"  !!?? ** ", kLabelMicModel},
        {nullptr, kLabelMicModel},
        {"\xff\xfe bad utf8", kLabelMicModel},
        {"v1.2_beta-3", "v1.2_beta-3"},
        {"abcdefghijabcdefghijabcdefghijabcdefghijabcdefghij",
         "abcdefghijabcdefghijabcdefghijabcdefghij"},
        {"caf\xc3\xa9 mod\xc3\xa8le", "cafmodle"},
    };
    for (const auto& row : rows) {
        fs::remove(root_ / "res" / "mic-model.txt");
        if (row.file) write("res/mic-model.txt", row.file);
        const auto m = load_mic_model(roots());
        EXPECT_EQ(text(m), "mic");
        EXPECT_EQ(m.label, row.label) << (row.file ? row.file : "(none)");
    }
}

TEST_F(ModelSearch, MicFromEnvironmentIgnoresItsLabelFile) {
    fs::create_directories(root_ / "env");
    write("env/mic-model.txt", "Fancy");
    setenv("VELMO_MIC_MODEL", write_model("env/mic.zkr", "envmic").c_str(), 1);
    const auto m = load_mic_model(roots());
    EXPECT_EQ(text(m), "envmic");
    EXPECT_EQ(m.label, kLabelMicModel);
}

TEST_F(ModelSearch, MissingMicModelFallsBackToSystemModelData) {
    write_model("Resources/model.zkr", "system");
    auto m = load_mic_model(roots());
    EXPECT_EQ(text(m), "system");
    EXPECT_EQ(m.label, kLabelMicModelMissing);
    fs::remove(root_ / "Resources" / "model.zkr");
    m = load_mic_model(roots());
    EXPECT_FALSE(m.data);
    EXPECT_EQ(m.label, kLabelMicModelMissing);
}

TEST_F(ModelSearch, HighQualityArchiveIsOnlyLocated) {
    EXPECT_FALSE(find_mic_hq(roots()));
    const auto bundled = write("lib/velmo/mic-hq.dfn3.tar.gz", "x");
    const auto found = find_mic_hq(roots());
    ASSERT_TRUE(found);
    EXPECT_TRUE(fs::equivalent(*found, bundled));
    // Not a valid archive, but it is a regular file: the path is returned.
    const auto env = write("junk.tar.gz", "not an archive");
    setenv("VELMO_MIC_HQ", env.c_str(), 1);
    EXPECT_EQ(find_mic_hq(roots()), env);
}

// A 2 GB file was read whole before its magic was looked at.
TEST_F(ModelSearch, HugeFileThatIsNoModelIsReadOnlyToItsMagic) {
    const auto p = write("res/model.zkr", "MZ\x90\x00");
    fs::resize_file(p, 2ull << 30);  // a hole: no disk space
    const auto m = load_model(roots());
    ASSERT_TRUE(m.data);
    EXPECT_EQ(m.data->size(), 4u);
    EXPECT_EQ(m.label, kLabelVoiceMask);
}

TEST_F(ModelSearch, SymlinkToAFileQualifies) {
    const auto target = write_model("elsewhere.zkr", "linked");
    fs::create_symlink(target, root_ / "res" / "model.zkr");
    EXPECT_EQ(text(load_model(roots())), "linked");
}

}  // namespace
}  // namespace velmo_desktop
