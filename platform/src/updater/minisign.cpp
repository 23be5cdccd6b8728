/*
 * Parses minisign public keys and checks a file against a minisign signature.
 * parse_public_key_file yields the raw key bytes that verify_file then takes apart at fixed
 * offsets. verify_file goes from cheap to costly: the shape of the text, the sizes, the algorithm
 * and the key id come before the file is read. It then checks two signatures, one over the file or
 * its digest and one over the trusted comment, and hands back the comment when both hold.
 */
#include "updater/minisign.hpp"

#include <sodium.h>

#include <array>
#include <cstdio>
#include <memory>

namespace updater::minisign {
namespace {

constexpr std::size_t kKeyIdBytes = 8;
// Two algorithm letters, the id and the key: 2 + 8 + 32 = 42 bytes. A signature below is 2 + 8 +
// 64 = 74.
constexpr std::size_t kKeyBytes = 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES;
constexpr std::size_t kSigBytes = 2 + kKeyIdBytes + crypto_sign_BYTES;
constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// sodium_init returns 1 when the library was already initialised, so only a negative result is a
// failure. The static runs it once, even with several threads, and keeps the answer for later
// calls.
bool init_sodium() {
    static const bool ok = sodium_init() >= 0;
    return ok;
}

std::string_view trim_cr(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    return line;
}

// The views point into the caller's text, which has to outlive them. Empty lines at the end are
// dropped but those in between stay, so they count in the callers' checks on the number of lines:
// "a\r\nb\n\n" gives "a" and "b", while "a\n\nb" gives three lines.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        out.push_back(trim_cr(text.substr(0, nl)));
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    while (!out.empty() && out.back().empty()) out.pop_back();
    return out;
}

std::string key_id_text(const unsigned char* id) {
    // minisign prints the id as the little-endian 64-bit number in hex.
    std::string s;
    char buf[3];
    // Runs from index 7 down to 0, as the stored id has its lowest byte first: bytes 01 02 03 04
    // 05 06 07 08 become "0807060504030201".
    for (std::size_t i = kKeyIdBytes; i-- > 0;) {
        std::snprintf(buf, sizeof buf, "%02X", id[i]);
        s += buf;
    }
    return s;
}

// BLAKE2b-512 of the file, read in pieces.
std::optional<std::array<unsigned char, crypto_generichash_BYTES_MAX>> digest_file(
    const std::filesystem::path& file) {
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(file.c_str(), "rb"), std::fclose);
    if (!f) return std::nullopt;
    crypto_generichash_state st;
    crypto_generichash_init(&st, nullptr, 0, crypto_generichash_BYTES_MAX);
    std::vector<unsigned char> buf(1 << 16);
    std::size_t n = 0;
    while ((n = std::fread(buf.data(), 1, buf.size(), f.get())) > 0) {
        crypto_generichash_update(&st, buf.data(), n);
    }
    // fread returns 0 both at the end and on an error. Without this test a file read only in part
    // would be hashed as if it were complete.
    if (std::ferror(f.get())) return std::nullopt;
    std::array<unsigned char, crypto_generichash_BYTES_MAX> out{};
    crypto_generichash_final(&st, out.data(), out.size());
    return out;
}

// The legacy signature form covers the file's own bytes, and the detached check wants them in one
// buffer, so the whole file is held in memory.
std::optional<std::vector<unsigned char>> read_whole(const std::filesystem::path& file) {
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(file.c_str(), "rb"), std::fclose);
    if (!f) return std::nullopt;
    std::vector<unsigned char> out;
    std::vector<unsigned char> buf(1 << 16);
    std::size_t n = 0;
    while ((n = std::fread(buf.data(), 1, buf.size(), f.get())) > 0) {
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    }
    if (std::ferror(f.get())) return std::nullopt;
    return out;
}

}  // namespace

std::optional<std::vector<unsigned char>> base64_decode(std::string_view text) {
    if (!init_sodium()) return std::nullopt;
    // Three bytes for every four characters, plus room for a remainder: a 56-character key line
    // gets 45 bytes and uses 42. The vector is cut to the real length afterwards.
    std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
    std::size_t len = 0;
    const char* end = nullptr;
    // Given an end pointer, libsodium stops at the first character it cannot use and may still
    // report success. Comparing end with the end of the text is what refuses trailing characters.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return std::nullopt;
    }
    out.resize(len);
    return out;
}

velmo::Result<std::vector<unsigned char>, std::string> parse_public_key_file(
    std::string_view base64_or_text) {
    std::string text(trim_cr(base64_or_text));
    // Text without the comment prefix is taken as base64 of the key file. A bare key line
    // therefore reaches the one-line case below only if it was itself wrapped in base64.
    if (text.rfind(kUntrusted, 0) != 0) {
        auto decoded = base64_decode(text);
        if (!decoded) return velmo::Err(std::string("the update key is not base64"));
        text.assign(decoded->begin(), decoded->end());
    }
    const auto lines = lines_of(text);
    // A bare key line is accepted too: the comment carries nothing.
    std::string_view key_line;
    if (lines.size() == 2 && lines[0].rfind(kUntrusted, 0) == 0) {
        key_line = lines[1];
    } else if (lines.size() == 1) {
        key_line = lines[0];
    } else {
        return velmo::Err(std::string("the update key is not a minisign public key"));
    }
    auto key = base64_decode(key_line);
    if (!key || key->size() != kKeyBytes || (*key)[0] != 'E' || (*key)[1] != 'd') {
        return velmo::Err(std::string("the update key is not a minisign public key"));
    }
    return std::move(*key);
}

// Expects the key as parse_public_key_file returns it, since the id at offset 2 and the public key
// at offset 10 are read without a size check here.
velmo::Result<std::string, std::string> verify_file(const std::filesystem::path& file,
                                                    std::string_view signature_text,
                                                    const std::vector<unsigned char>& key) {
    if (!init_sodium()) return velmo::Err(std::string("the signature library did not start"));
    const auto lines = lines_of(signature_text);
    // The four lines are the untrusted comment, the file's signature, the trusted comment and the
    // global signature.
    if (lines.size() != 4 || lines[0].rfind(kUntrusted, 0) != 0 ||
        lines[2].rfind(kTrusted, 0) != 0) {
        return velmo::Err(std::string("the update's signature is not a minisign signature"));
    }
    const auto sig = base64_decode(lines[1]);
    const auto global = base64_decode(lines[3]);
    if (!sig || sig->size() != kSigBytes || !global || global->size() != crypto_sign_BYTES) {
        return velmo::Err(std::string("the update's signature is not a minisign signature"));
    }
    const bool prehashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
    const bool legacy = (*sig)[0] == 'E' && (*sig)[1] == 'd';
    if (!prehashed && !legacy) {
        return velmo::Err(std::string("the update's signature uses an unknown algorithm"));
    }
    const unsigned char* sig_id = sig->data() + 2;
    const unsigned char* key_id = key.data() + 2;
    // Comparing ids proves nothing about the file, but it lets a wrong key be named in the error
    // before any reading is done.
    if (sodium_memcmp(sig_id, key_id, kKeyIdBytes) != 0) {
        return velmo::Err("the update was signed with another key (" + key_id_text(sig_id) +
                          ", expected " + key_id_text(key_id) + ")");
    }
    const unsigned char* pk = key.data() + 2 + kKeyIdBytes;
    const unsigned char* signature = sig->data() + 2 + kKeyIdBytes;
    bool valid = false;
    if (prehashed) {
        const auto digest = digest_file(file);
        if (!digest) return velmo::Err(std::string("the downloaded update cannot be read"));
        valid = crypto_sign_verify_detached(signature, digest->data(), digest->size(), pk) == 0;
    } else {
        const auto bytes = read_whole(file);
        if (!bytes) return velmo::Err(std::string("the downloaded update cannot be read"));
        valid = crypto_sign_verify_detached(signature, bytes->data(), bytes->size(), pk) == 0;
    }
    if (!valid) return velmo::Err(std::string("the update's signature does not match it"));

    // The trusted comment is bound to the signature by the global one.
    const std::string_view comment = lines[2].substr(kTrusted.size());
    // The global signature covers the 64 signature bytes followed by the comment without its
    // prefix, so a 20-byte comment makes 84 bytes. A comment moved over from another signature
    // fails this check.
    std::vector<unsigned char> signed_part(signature, signature + crypto_sign_BYTES);
    signed_part.insert(signed_part.end(), comment.begin(), comment.end());
    if (crypto_sign_verify_detached(global->data(), signed_part.data(), signed_part.size(), pk) !=
        0) {
        return velmo::Err(std::string("the update's trusted comment is not signed"));
    }
    return std::string(comment);
}

}  // namespace updater::minisign
