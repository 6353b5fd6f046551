// minisign key and signature files, verified with libsodium.
#include "kx71r/updater/minisign.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace kx71r::updater {

namespace {

constexpr std::string_view UNTRUSTED_PREFIX = "untrusted comment:";
constexpr std::string_view TRUSTED_PREFIX = "trusted comment: ";

void ensure_sodium() {
    // Thread-safe and idempotent; fails only without a usable random source,
    // which verification does not need.
    static const int ready = sodium_init();
    (void)ready;
}

// The views point into the caller's text, which must outlive them. A final newline adds no empty
// line, but blank lines in between are kept, so line positions stay meaningful: "a\r\n\nb\n" gives
// "a", "" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

// substr clamps to the length of s, so a text shorter than the prefix compares unequal instead of
// reading past its end.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::string errno_text(int error) { return std::strerror(error); }

}  // namespace

std::string key_id_text(const KeyId& id) {
    // minisign reads the id as a little-endian number and prints it without
    // leading zeros.
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string s;
    // Walks from the last byte to the first, since the last is the most significant. An id of 34
    // 12 followed by six zero bytes becomes "0000000000001234" and is returned as "1234"; an id of
    // zeros alone becomes "0".
    for (std::size_t i = id.size(); i-- > 0;) {
        s.push_back(HEX[id[i] >> 4]);
        s.push_back(HEX[id[i] & 0x0f]);
    }
    const auto first = s.find_first_not_of('0');
    return first == std::string::npos ? "0" : s.substr(first);
}

Result<std::string, std::string> decode_base64(std::string_view text) {
    ensure_sodium();
    // Room for three bytes per full group of four characters, plus three for a remainder. The 56
    // characters of a public key line get 45 bytes, of which 42 are used; length then trims the
    // rest.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t length = 0;
    const char* end = nullptr;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                          nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return Err(std::string("not valid base64"));
    }
    out.resize(length);
    return out;
}

std::string encode_base64(std::string_view bytes) {
    ensure_sodium();
    // The macro's length includes the terminating NUL: three bytes need 5, and 4 characters remain
    // after the resize below.
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

Result<PublicKey, std::string> parse_public_key(std::string_view file_text) {
    const auto lines = lines_of(file_text);
    std::size_t at = 0;
    // The comment line is optional, so a bare key line is accepted as well. Lines after the key
    // line are not looked at.
    if (!lines.empty() && starts_with(lines[0], UNTRUSTED_PREFIX)) at = 1;
    if (at >= lines.size()) return Err(std::string("the key line is missing"));
    auto raw = decode_base64(lines[at]);
    if (!raw) return Err("the key line is " + raw.error());
    const std::string& bytes = raw.value();
    // The layout is a two-byte algorithm tag, an eight-byte key id and a 32-byte key, 42 bytes in
    // all. The exact length check is what keeps the fixed offsets 2 and 10 in the copies below
    // within bounds.
    if (bytes.size() != 2 + 8 + 32) return Err(std::string("the key line has the wrong length"));
    if (bytes.compare(0, 2, "Ed") != 0) return Err(std::string("the key is not an Ed25519 key"));
    PublicKey key;
    std::memcpy(key.key_id.data(), bytes.data() + 2, 8);
    std::memcpy(key.key.data(), bytes.data() + 10, 32);
    return key;
}

// Expects four lines in fixed order: untrusted comment, signature, trusted comment, global
// signature. This only takes the file apart; nothing is verified until verify_fd runs.
Result<Signature, std::string> parse_signature(std::string_view file_text) {
    const auto lines = lines_of(file_text);
    if (lines.size() < 4 || !starts_with(lines[0], UNTRUSTED_PREFIX) || !starts_with(lines[2], TRUSTED_PREFIX)) {
        return Err(std::string("it is not a minisign signature file"));
    }
    for (std::size_t i = 4; i < lines.size(); ++i) {
        if (!lines[i].empty()) return Err(std::string("it has lines after the global signature"));
    }
    auto raw = decode_base64(lines[1]);
    if (!raw) return Err("its signature line is " + raw.error());
    const std::string& bytes = raw.value();
    if (bytes.size() != 2 + 8 + 64) return Err(std::string("its signature line has the wrong length"));
    Signature sig;
    // The tag's case decides what was signed: "ED" means the BLAKE2b hash of the file, "Ed" the
    // file's own bytes. verify_fd chooses its path by this flag.
    if (bytes.compare(0, 2, "ED") == 0) {
        sig.prehashed = true;
    } else if (bytes.compare(0, 2, "Ed") == 0) {
        sig.prehashed = false;
    } else {
        return Err(std::string("its signature algorithm is unknown"));
    }
    std::memcpy(sig.key_id.data(), bytes.data() + 2, 8);
    std::memcpy(sig.signature.data(), bytes.data() + 10, 64);
    // The prefix is dropped because the global signature covers only the text after it; keeping it
    // would make the check in verify_fd fail.
    sig.trusted_comment = std::string(lines[2].substr(TRUSTED_PREFIX.size()));
    auto global = decode_base64(lines[3]);
    if (!global) return Err("its global signature is " + global.error());
    if (global.value().size() != 64) return Err(std::string("its global signature has the wrong length"));
    std::memcpy(sig.global_signature.data(), global.value().data(), 64);
    return sig;
}

Result<void, std::string> verify_fd(const PublicKey& key, const Signature& sig, int fd) {
    ensure_sodium();
    // The id only tells which key was used and proves nothing by itself. Comparing it first gives
    // a clear message for a wrong key, before the file is read.
    if (sig.key_id != key.key_id) {
        return Err("the update is signed with the key " + key_id_text(sig.key_id) + ", not with the configured key " +
                   key_id_text(key.key_id));
    }
    std::vector<unsigned char> buffer(1 << 16);
    std::string whole;  // the legacy form signs the file itself
    crypto_generichash_state state;
    // No key and the full 64-byte output: a signer's hash with other settings would differ, and
    // the signature would not match.
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    for (off_t offset = 0;;) {
        // pread takes its own offset, so the whole file is read wherever the descriptor stands,
        // and its position is left unchanged. The offset moves only after a successful read, so a
        // retry after EINTR neither skips nor repeats data.
        const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Err("cannot read the downloaded update: " + errno_text(errno));
        }
        if (n == 0) break;
        const auto count = static_cast<std::size_t>(n);
        if (sig.prehashed) {
            crypto_generichash_update(&state, buffer.data(), count);
        } else {
            // The detached check needs the message in one piece, so in this form the entire file
            // is held in memory; the prehashed form needs only the buffer.
            whole.append(reinterpret_cast<const char*>(buffer.data()), count);
        }
        offset += n;
    }
    bool file_ok = false;
    if (sig.prehashed) {
        std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
        crypto_generichash_final(&state, digest.data(), digest.size());
        file_ok = crypto_sign_verify_detached(sig.signature.data(), digest.data(), digest.size(), key.key.data()) == 0;
    } else {
        file_ok = crypto_sign_verify_detached(sig.signature.data(), reinterpret_cast<const unsigned char*>(whole.data()),
                                              whole.size(), key.key.data()) == 0;
    }
    if (!file_ok) return Err(std::string("the downloaded update does not match its signature"));

    // The global signature is made over the 64 signature bytes followed by the trusted comment.
    // That ties the comment to this signature, so neither an edited comment nor one taken from
    // another release passes.
    std::string global_message(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
    global_message += sig.trusted_comment;
    if (crypto_sign_verify_detached(sig.global_signature.data(),
                                    reinterpret_cast<const unsigned char*>(global_message.data()),
                                    global_message.size(), key.key.data()) != 0) {
        return Err(std::string("the update signature's trusted comment does not match its global signature"));
    }
    return {};
}

Result<void, std::string> verify_file(const PublicKey& key, const Signature& sig, const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Err("cannot open " + path.string() + ": " + errno_text(errno));
    auto result = verify_fd(key, sig, fd);
    ::close(fd);
    return result;
}

}  // namespace kx71r::updater
