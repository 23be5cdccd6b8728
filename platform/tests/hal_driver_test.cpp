// The virtual-microphone driver on the stand-in: its presence follows the
// plug-in folder across audio-server restarts, and the bundle the build packs
// is one the stand-in loads.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "hal_test_util.hpp"
#include "testsupport/temp_dir.hpp"

namespace fs = std::filesystem;
namespace sim = hal::sim;

namespace {

// Each test's own folder.
class TempDir : public velmo::testing::TempDir {
public:
    TempDir() : velmo::testing::TempDir("velmo-hal-plugins") {}
};

// Builds a minimal Info.plist with the two values the tests vary. They are inserted unescaped, so
// they must not contain XML special characters.
std::string plist(const std::string& identifier, const std::string& version) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
           "\t<key>CFBundleIdentifier</key>\n\t<string>" +
           identifier + "</string>\n\t<key>CFBundleVersion</key>\n\t<string>" + version +
           "</string>\n</dict>\n</plist>\n";
}

// The stream is a temporary, so the file is flushed and closed before the function returns and a
// restart can read it.
void put_bundle(const fs::path& folder, const std::string& name, const std::string& info_plist) {
    fs::create_directories(folder / name / "Contents");
    std::ofstream(folder / name / "Contents" / "Info.plist") << info_plist;
}

// A file that cannot be opened reads as an empty string, so callers notice it through their checks
// on the content.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class DriverFolder : public ::testing::Test {
protected:
    // The world is one shared object that outlives the test, so each test resets it and points it
    // at its own plug-in folder.
    void SetUp() override {
        w.reset(haltest::manual());
        w.set_plugin_folder(plugins.path().string());
    }
    bool devices_present() {
        return w.find_device(sim::kDriverMicUid).has_value() &&
               w.find_device(sim::kDriverLoopbackUid).has_value();
    }
    // Not the mere opposite of devices_present(): with just one of the two devices there, both
    // answer false. Tests that check both therefore catch a half-loaded driver.
    bool devices_absent() {
        return !w.find_device(sim::kDriverMicUid) && !w.find_device(sim::kDriverLoopbackUid);
    }

    sim::World& w = sim::World::get();
    TempDir plugins;
};

TEST_F(DriverFolder, DevicesExistAfterARestartExactlyWhenAValidBundleIsThere) {
    const std::string good = plist(sim::kDriverBundleId, "1.4.2");
    // A bundle name with an empty info_plist stands for a bundle folder that has Contents but no
    // Info.plist.
    struct Case {
        const char* name;
        const char* bundle_name;  // null: no bundle
        std::string info_plist;
        bool loaded;
    } cases[] = {
        {"no bundle", nullptr, {}, false},
        {"valid bundle", "velmo.driver", good, true},
        {"another identifier", "velmo.driver", plist("com.example.other", "1.4.2"), false},
        {"identifier with a suffix", "velmo.driver", plist("ca.durnix.velmo.driver.x", "1"), false},
        {"no Info.plist", "velmo.driver", {}, false},
        {"another folder name", "other.driver", good, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both names used in the table are cleared, so no row sees the bundle of an earlier one.
        // The world is not reset between rows, so the row after the valid bundle also shows that a
        // restart unloads the driver.
        fs::remove_all(plugins.path() / "velmo.driver");
        fs::remove_all(plugins.path() / "other.driver");
        if (c.bundle_name && !c.info_plist.empty())
            put_bundle(plugins.path(), c.bundle_name, c.info_plist);
        if (c.bundle_name && c.info_plist.empty())
            fs::create_directories(plugins.path() / c.bundle_name / "Contents");
        w.restart_audio_server();
        EXPECT_EQ(devices_present(), c.loaded);
        EXPECT_EQ(devices_absent(), !c.loaded);
        EXPECT_EQ(w.driver().installed, c.loaded);
        EXPECT_EQ(w.driver().loaded, c.loaded);
        // The version must be the one from the Info.plist; rows that load nothing make no claim
        // about it.
        if (c.loaded) {
            EXPECT_EQ(w.driver().version, "1.4.2");
        }
    }
}

// Walks through both directions: adding and removing the bundle each leave the devices unchanged
// until the server restarts.
TEST_F(DriverFolder, TheFolderCountsOnlyAtARestart) {
    put_bundle(plugins.path(), "velmo.driver", plist(sim::kDriverBundleId, "1.0"));
    EXPECT_TRUE(devices_absent());  // copied in, not loaded yet
    w.restart_audio_server();
    ASSERT_TRUE(devices_present());
    fs::remove_all(plugins.path() / "velmo.driver");
    EXPECT_TRUE(devices_present());  // removed, still loaded
    w.restart_audio_server();
    EXPECT_TRUE(devices_absent());
}

TEST_F(DriverFolder, InstallAndUninstallKeepTheFolderInStep) {
    w.driver_install("2.0.1");
    // Loads the driver without a restart, so the devices are there at once.
    w.driver_load();
    ASSERT_TRUE(devices_present());
    // The restart reads the plug-in folder again, so devices that survive it prove that
    // driver_install() wrote a valid bundle there.
    w.restart_audio_server();
    EXPECT_TRUE(devices_present());
    EXPECT_EQ(w.driver().version, "2.0.1");
    w.driver_uninstall();
    // Uninstalling must remove the bundle from disk as well, or the next restart would load it
    // again.
    EXPECT_FALSE(fs::exists(plugins.path() / "velmo.driver"));
    w.restart_audio_server();
    EXPECT_TRUE(devices_absent());
}

// What the administrator script does to the audio server, through the
// stand-ins of pgrep and killall: a new server process, which loads the
// plug-in folder at the next call of the layer.
TEST_F(DriverFolder, KillallThroughTheServerFolderRestartsTheServer) {
    TempDir server;
    w.set_audio_server_folder(server.path().string());
    // An assignment in front of the command sets the variable for that tool alone and leaves the
    // test's own environment unchanged.
    const std::string env = "VELMO_SIM_AUDIO_SERVER='" + server.path().string() + "' ";
    const std::string tools = VELMO_SOURCE_DIR "/platform/tools/";
    const fs::path out = server.path() / "out.txt";
    // Each run overwrites out.txt, so its content has to be read before the next command. The
    // tools' exit status decides the result, 0 meaning success.
    auto run = [&](const std::string& command) {
        return std::system((env + tools + command + " > '" + out.string() + "'").c_str());
    };
    ASSERT_EQ(run("pgrep -x coreaudiod"), 0);
    const std::string first = read_file(out);
    put_bundle(plugins.path(), "velmo.driver", plist(sim::kDriverBundleId, "1.0"));
    ASSERT_EQ(run("killall coreaudiod"), 0);
    ASSERT_EQ(run("pgrep -x coreaudiod"), 0);
    // pgrep's output must differ from that of the first run, which shows that killall led to a new
    // server process.
    EXPECT_NE(read_file(out), first);
    // devices_absent() asks the world directly, which does not count as a call of the layer and so
    // does not trigger the loading.
    EXPECT_TRUE(devices_absent());  // nobody has asked the layer yet
    (void)hal::has_property(hal::kSystemObject, hal::PropertyAddress{});  // any call
    EXPECT_TRUE(devices_present());

    // Without a server, there is nothing to kill or find.
    w.set_audio_server_folder("");
    // The commands still name this folder through their environment; with the pid file gone both
    // must report failure.
    fs::remove_all(server.path() / "coreaudiod.pid");
    EXPECT_NE(run("killall coreaudiod"), 0);
    EXPECT_NE(run("pgrep -x coreaudiod"), 0);
}

// Uses no fixture, so it does its own reset. With an empty plug-in folder path, driver_install()
// alone shows no device; the restart that follows loads it.
TEST(DriverWithoutFolder, ARestartLoadsAnInstalledDriver) {
    auto& w = sim::World::get();
    w.reset(haltest::manual());
    w.set_plugin_folder("");
    w.restart_audio_server();
    EXPECT_FALSE(w.find_device(sim::kDriverMicUid));
    w.driver_install("1.0.0");
    EXPECT_FALSE(w.find_device(sim::kDriverMicUid));
    w.restart_audio_server();
    EXPECT_TRUE(w.find_device(sim::kDriverMicUid));
    EXPECT_TRUE(w.find_device(sim::kDriverLoopbackUid));
}

// The archive the build packs: digest and version files as the installer
// reads them, only "velmo.driver" inside, and a bundle the stand-in loads.
TEST_F(DriverFolder, TheBuiltArchiveUnpacksIntoABundleThatLoads) {
    const fs::path resources = fs::path(VELMO_BINARY_DIR) / "Resources";
    const fs::path tar = resources / "velmo-driver.tar";
    ASSERT_TRUE(fs::is_regular_file(tar)) << tar;

    const std::string digest = read_file(resources / "velmo-driver.tar.sha256");
    // Keeps the substr(64) below from throwing on a digest file that is missing or too short.
    ASSERT_GE(digest.size(), 64u);
    // The first character that is not a lowercase hex digit must stand at position 64, so the
    // digest is exactly 64 digits long.
    EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), 64u);
    EXPECT_EQ(digest.substr(64), "  velmo-driver.tar\n");
    // The digest file names the archive without a folder, so sha256sum has to run inside the
    // resources folder.
    const std::string check = "cd '" + resources.string() +
                              "' && sha256sum --quiet -c velmo-driver.tar.sha256 >/dev/null";
    EXPECT_EQ(std::system(check.c_str()), 0);

    const fs::path listing = plugins.path() / "listing.txt";
    ASSERT_EQ(std::system(("tar -tf '" + tar.string() + "' > '" + listing.string() + "'").c_str()),
              0);
    std::ifstream entries(listing);
    int count = 0;
    for (std::string entry; std::getline(entries, entry); ++count) {
        // The slash in the prefix matters: without it a neighbour such as "velmo.driver2" would
        // pass.
        EXPECT_TRUE(entry == "velmo.driver" || entry.starts_with("velmo.driver/")) << entry;
        EXPECT_EQ(entry.find(".."), std::string::npos) << entry;
    }
    // An empty listing would skip the loop and pass its checks unseen.
    EXPECT_GT(count, 0);
    // The listing was written into the plug-in folder, which should hold only the bundle when the
    // server restarts.
    fs::remove(listing);

    ASSERT_EQ(std::system(
                  ("tar -xf '" + tar.string() + "' -C '" + plugins.path().string() + "'").c_str()),
              0);
    w.restart_audio_server();
    EXPECT_TRUE(devices_present());
    std::string version = read_file(resources / "velmo-driver.version");
    // The version file ends with a newline that the bundle's version lacks. The assertion also
    // keeps pop_back() off an empty string.
    ASSERT_TRUE(version.ends_with("\n"));
    version.pop_back();
    EXPECT_EQ(w.driver().version, version);
    // Without this, two empty versions would count as a match.
    EXPECT_FALSE(version.empty());
}

}  // namespace
