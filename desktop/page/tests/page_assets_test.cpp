/*
 * Checks that the page files compiled into the program come back from find byte for byte as they
 * stand in the source tree, each under its content type, and that only exact paths are served. The
 * first test holds a table of expected rows against paths() and against the sources under
 * VELMO_SOURCE_DIR; the others cover the "/" alias and the refusals.
 */
#include "velmo_desktop/page_assets.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace {

// Opened in binary so that no line ending is changed. A file that cannot be opened gives an empty
// string, which the caller asserts against.
std::string source_file(const std::string& served) {
    std::ifstream in(std::string(VELMO_SOURCE_DIR) + "/desktop/page" + served, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(PageAssets, EveryFileComesBackAsWrittenWithItsType) {
    struct Row {
        const char* path;
        const char* type;
    };
    const Row rows[] = {
        {"/index.html", "text/html; charset=utf-8"},
        {"/app.js", "text/javascript; charset=utf-8"},
        {"/style.css", "text/css; charset=utf-8"},
        {"/fonts/schibsted-grotesk-latin-wght-normal.woff2", "font/woff2"},
        {"/fonts/jetbrains-mono-latin-wght-normal.woff2", "font/woff2"},
        {"/fonts/OFL-schibsted-grotesk.txt", "text/plain; charset=utf-8"},
        {"/fonts/OFL-jetbrains-mono.txt", "text/plain; charset=utf-8"},
    };
    // Equal counts make a file added to the embedded set fail here until it has a row, since find
    // is asked about the rows only.
    ASSERT_EQ(velmo_desktop::page::paths().size(), std::size(rows));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        const auto file = velmo_desktop::page::find(row.path);
        ASSERT_TRUE(file.has_value());
        EXPECT_EQ(file->content_type, row.type);
        const std::string expected = source_file(row.path);
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(file->bytes, expected);
    }
}

TEST(PageAssets, RootIsTheIndex) {
    const auto root = velmo_desktop::page::find("/");
    const auto index = velmo_desktop::page::find("/index.html");
    ASSERT_TRUE(root && index);
    EXPECT_EQ(root->bytes, index->bytes);
}

TEST(PageAssets, AnythingElseIsNotFound) {
    for (const char* path : {"", "index.html", "/INDEX.HTML", "/index.html?x=1", "/fonts/",
                             "/fonts/../index.html", "/../CMakeLists.txt", "/CMakeLists.txt",
                             "/tests/page.test.mjs", "//index.html"}) {
        EXPECT_FALSE(velmo_desktop::page::find(path).has_value()) << path;
    }
}

}  // namespace
