// The window's page, compiled into the program.
//
// index.html, app.js, style.css, the two fonts and their licence texts are
// stored zlib-compressed in the executable and handed out decompressed, with
// the content type to serve them under. Both the desktop shell and the
// headless host serve the page from here, under the page's content security
// policy (the application configuration holds it).
//
// Threads: any; nothing is shared or cached. Cost: `find` allocates and
// inflates one file (the largest is about 47 KB) on every call.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmo_desktop::page {

struct File {
    std::string content_type;  // e.g. "text/html; charset=utf-8"
    std::string bytes;
};

// The file served at `path`: "/index.html", "/app.js", "/style.css",
// "/fonts/…"; "/" is "/index.html". Paths are matched exactly (no query, no
// fragment, no case folding); anything else is nullopt.
std::optional<File> find(std::string_view path);

// Every served path, in a fixed order ("/" not included).
std::vector<std::string_view> paths();

}  // namespace velmo_desktop::page
