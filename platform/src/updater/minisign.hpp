// minisign signatures on libsodium: public-key files, signature files, and
// verifying a file against them. Both signature forms are accepted: "ED"
// (Ed25519 over the file's BLAKE2b-512 digest, minisign's default) and the
// legacy "Ed" (Ed25519 over the file itself).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmo/result.hpp"

namespace updater::minisign {

// "Ed", the 8-byte key id and the 32-byte Ed25519 public key, from the
// base64 of a whole public-key file (as the configuration holds it) or
// from the file's text.
velmo::Result<std::vector<unsigned char>, std::string> parse_public_key_file(
    std::string_view base64_or_text);

// Verifies `file` against the signature file's text and the key; on
// success, the trusted comment (the text after "trusted comment: ").
velmo::Result<std::string, std::string> verify_file(const std::filesystem::path& file,
                                                    std::string_view signature_text,
                                                    const std::vector<unsigned char>& key);

// Standard base64 with padding; none when the text is not that.
std::optional<std::vector<unsigned char>> base64_decode(std::string_view text);

}  // namespace updater::minisign
