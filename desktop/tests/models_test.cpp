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
    SearchRoots roots(bool with_resources = true) const {
        SearchRoots r;
        if (with_resources) r.resources = root_ / "res";
        r.exe_dir = root_ / "bin";
        return r;
    }
    static std::string text(const ModelFile& m) {
        return m.data ? std::string(m.data->begin(), m.data->end()) : "<none>";
    }
    fs::path root_;
};

TEST_F(ModelSearch, CandidatesInOrderAndEnvironmentOnlyWhenARegularFile) {
    write("lib/velmo/model.zkr", "lib");
    EXPECT_EQ(text(load_model(roots())), "lib");
    write("Resources/model.zkr", "bundle");
    EXPECT_EQ(text(load_model(roots())), "bundle");
    write("res/model.zkr", "res");
    const auto m = load_model(roots());
    EXPECT_EQ(text(m), "res");
    EXPECT_EQ(m.label, kLabelVoiceMask);

    // A folder, a missing path and an empty value are ignored.
    for (const std::string& v :
         {(root_ / "res").string(), (root_ / "nope").string(), std::string()}) {
        setenv("VELMO_MODEL", v.c_str(), 1);
        EXPECT_EQ(text(load_model(roots())), "res") << v;
    }
    setenv("VELMO_MODEL", write("env.zkr", "env").c_str(), 1);
    EXPECT_EQ(text(load_model(roots())), "env");
}

TEST_F(ModelSearch, NothingFoundGivesRnnoiseLabel) {
    const auto m = load_model(roots());
    EXPECT_FALSE(m.data);
    EXPECT_EQ(m.label, kLabelModelMissing);
    // Without any folder only the variable can supply a model.
    write("lib/velmo/model.zkr", "lib");
    EXPECT_FALSE(load_model(SearchRoots{}).data);
    setenv("VELMO_MODEL", write("env.zkr", "env").c_str(), 1);
    EXPECT_EQ(text(load_model(SearchRoots{})), "env");
}

TEST_F(ModelSearch, UnreadableChosenFileDoesNotFallThrough) {
    write("Resources/model.zkr", "bundle");
    const auto p = write("res/model.zkr", "res");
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
    write("res/mic.zkr", "mic");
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
    setenv("VELMO_MIC_MODEL", write("env/mic.zkr", "envmic").c_str(), 1);
    const auto m = load_mic_model(roots());
    EXPECT_EQ(text(m), "envmic");
    EXPECT_EQ(m.label, kLabelMicModel);
}

TEST_F(ModelSearch, MissingMicModelFallsBackToSystemModelData) {
    write("Resources/model.zkr", "system");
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

TEST_F(ModelSearch, SymlinkToAFileQualifies) {
    const auto target = write("elsewhere.zkr", "linked");
    fs::create_symlink(target, root_ / "res" / "model.zkr");
    EXPECT_EQ(text(load_model(roots())), "linked");
}

}  // namespace
}  // namespace velmo_desktop
