// Unpacking a downloaded update archive (libarchive) into `into`, a folder
// of its own (absolute and free of symbolic links), with libarchive's secure
// extraction: no absolute names, no "..", no writing through symbolic links.
// Only folders, regular files and symbolic links are taken; anything else
// (devices, pipes) refuses the archive.
#pragma once

#include <filesystem>
#include <string>

#include "velmo/result.hpp"

namespace updater {

velmo::Result<void, std::string> unpack(const std::filesystem::path& archive,
                                        const std::filesystem::path& into);

}  // namespace updater
