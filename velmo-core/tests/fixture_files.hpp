// The committed reference files under velmo-core/tests/data.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace velmo_core::testing {

// A file that can't be opened is reported as a non-fatal failure, and the caller goes on with an
// empty vector.
inline std::vector<std::uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Takes the bytes as floats in the machine's own byte order; one to three trailing bytes are
// dropped.
inline std::vector<float> read_f32(const std::string& path) {
    const auto bytes = read_file(path);
    std::vector<float> out(bytes.size() / 4);
    std::memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
}

// VELMO_SOURCE_DIR has to be defined as a string when compiling.
inline std::string data_path(const std::string& name) {
    return std::string(VELMO_SOURCE_DIR) + "/velmo-core/tests/data/" + name;
}

}  // namespace velmo_core::testing
