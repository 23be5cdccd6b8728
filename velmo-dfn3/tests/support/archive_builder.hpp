// Builds tar archives in memory for the tests (libarchive's writer), and
// reads the committed fixtures.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmo_dfn3::test {

using Bytes = std::vector<std::uint8_t>;

struct Entry {
    std::string path;
    Bytes data;
};

Bytes bytes_of(std::string_view text);
// Reads velmo-dfn3/tests/data/<name>; fails the program if missing.
Bytes fixture(const std::string& name);
// Reads any file; fails the program if missing.
Bytes file(const std::string& path);

// A gzip-compressed ustar archive of these entries, in this order.
Bytes targz(const std::vector<Entry>& entries);
// Gzip around arbitrary bytes (a hand-made tar stream, or no tar at all).
Bytes gzip_raw(const Bytes& content);

// A ustar header block for one entry of `size` bytes (a regular file unless
// `type` says otherwise, '1' hard link, '2' symbolic link, '5' directory, with
// `link` as its target); the caller appends the data and padding itself (or
// leaves them out).
Bytes tar_header(const std::string& path, std::uint64_t size, char type = '0',
                 const std::string& link = "");

// The configuration the engine is built for, with lookahead L.
std::string good_config(unsigned lookahead = 2);

}  // namespace velmo_dfn3::test
