// minisign public keys and signatures, and the check of a file against
// them with libsodium: the key id must match, the file signature must hold
// (the pre-hashed "ED" form over the file's BLAKE2b-512, or the legacy "Ed"
// form over the file itself), and the global signature must hold over the
// signature and its trusted comment. Nothing here trusts a file before all
// three have been checked.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "kx71r/result.hpp"

namespace kx71r::updater {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
    KeyId key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct Signature {
    bool prehashed = true;  // "ED"; false for the legacy "Ed"
    KeyId key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;  // the text after "trusted comment: "
    std::array<std::uint8_t, 64> global_signature{};
};

// The key id as minisign prints it (upper-case hex, no leading zeros).
std::string key_id_text(const KeyId& id);

// Standard base64 with padding, as minisign and the update feed write it.
Result<std::string, std::string> decode_base64(std::string_view text);
std::string encode_base64(std::string_view bytes);

// A minisign public-key file ("untrusted comment: ..." then the key line).
Result<PublicKey, std::string> parse_public_key(std::string_view file_text);
// A minisign signature file (four lines).
Result<Signature, std::string> parse_signature(std::string_view file_text);

// Checks the file at `path` (read from its start). The texts name what did
// not match.
Result<void, std::string> verify_file(const PublicKey& key, const Signature& sig, const std::filesystem::path& path);
// The same for an open descriptor, read from offset 0 with pread.
Result<void, std::string> verify_fd(const PublicKey& key, const Signature& sig, int fd);

}  // namespace kx71r::updater
