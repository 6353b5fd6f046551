// A small tar reader over zlib: ustar, pax and GNU long-name entries.
#include "archive.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace kx71r::updater::detail {

namespace {

// Finds one regular file in a gzip-compressed tar and streams its bytes to a descriptor in a
// single forward pass. extract_entry reads a 512-byte header, has checksum_ok verify it, then
// takes a long name from the data, copies the body through copy_out or skips it. The state these
// steps share is the position in the gzip stream, which read_exact moves forward. A skipped body
// must be consumed together with its padding, or the next header would be read from the wrong
// place. Failures come back as text in a Result.
constexpr std::size_t BLOCK = 512;
// Names and pax headers are read into memory; none is anywhere near this.
constexpr std::uint64_t MAX_META_BYTES = 1 << 20;

// gzclose also closes the descriptor that was given to gzdopen, so nothing else may close it once
// a Gz holds the stream.
struct GzCloser {
    void operator()(gzFile_s* f) const { gzclose(f); }
};
using Gz = std::unique_ptr<gzFile_s, GzCloser>;

// gzread returns 0 at a plain end of data without recording an error. Z_OK here therefore means
// that the data ran out before read_exact had its n bytes.
std::string gz_error(gzFile f) {
    int code = 0;
    const char* text = gzerror(f, &code);
    if (code == Z_OK || code == Z_STREAM_END) return "it ends early";
    return text != nullptr ? text : "unreadable";
}

// Reads exactly n bytes (into out when not null).
Result<void, std::string> read_exact(gzFile f, char* out, std::uint64_t n) {
    // With a null out the bytes land here and are dropped, which is how bodies and padding are
    // skipped. Its size also caps one gzread at 65536 bytes, so the count fits gzread's unsigned
    // argument and int result.
    std::array<char, 1 << 16> scratch{};
    while (n > 0) {
        const auto want = static_cast<unsigned>(std::min<std::uint64_t>(n, scratch.size()));
        const int got = gzread(f, out != nullptr ? out : scratch.data(), want);
        // Both 0 (end of data) and -1 (error) fail, because n is still above zero here.
        if (got <= 0) return Err(gz_error(f));
        n -= static_cast<unsigned>(got);
        if (out != nullptr) out += got;
    }
    return {};
}

// Rounds up to whole tar blocks: 513 gives 1024 / 512 * 512 = 1024, while 512 stays 512 and 0
// stays 0.
std::uint64_t padded(std::uint64_t size) { return (size + BLOCK - 1) / BLOCK * BLOCK; }

// Reads a numeric header field, octal text or base-256, and gives nothing when it is malformed or
// too big. The octal text "00000001750" gives 1000.
std::optional<std::uint64_t> read_number(const char* field, std::size_t width) {
    const auto* u = reinterpret_cast<const unsigned char*>(field);
    if ((u[0] & 0x80) != 0) {
        // GNU base-256 for values that do not fit the octal field.
        if ((u[0] & 0x40) != 0) return std::nullopt;  // negative
        std::uint64_t v = u[0] & 0x3f;
        for (std::size_t i = 1; i < width; ++i) {
            // The next shift would push the top byte out of 64 bits, so a value that already uses
            // it is refused.
            if (v >> 56 != 0) return std::nullopt;
            v = (v << 8) | u[i];
        }
        return v;
    }
    std::size_t i = 0;
    while (i < width && (field[i] == ' ' || field[i] == '\0')) ++i;
    // A field of nothing but spaces and NULs counts as 0, not as an error.
    if (i == width) return 0;
    std::uint64_t v = 0;
    bool any = false;
    for (; i < width && field[i] >= '0' && field[i] <= '7'; ++i) {
        // Keeps v below 2^60 before it is multiplied by 8, so the result stays below 2^63.
        if (v >> 60 != 0) return std::nullopt;
        v = v * 8 + static_cast<std::uint64_t>(field[i] - '0');
        any = true;
    }
    // After the digits only padding may follow: "17 " is read, "17x" is refused.
    for (; i < width; ++i) {
        if (field[i] != ' ' && field[i] != '\0') return std::nullopt;
    }
    if (!any) return std::nullopt;
    return v;
}

bool checksum_ok(const std::array<char, BLOCK>& h) {
    const auto stored = read_number(h.data() + 148, 8);
    if (!stored) return false;
    std::uint64_t unsigned_sum = 0;
    std::int64_t signed_sum = 0;  // some old writers summed signed chars
    for (std::size_t i = 0; i < BLOCK; ++i) {
        // The checksum's own eight bytes count as spaces, since the sum cannot include itself.
        // They add 8 * 32 = 256.
        const char c = (i >= 148 && i < 156) ? ' ' : h[i];
        unsigned_sum += static_cast<unsigned char>(c);
        signed_sum += static_cast<signed char>(c);
    }
    return *stored == unsigned_sum || static_cast<std::int64_t>(*stored) == signed_sum;
}

// A name that fills its field has no closing NUL, so the width has to bound the search.
std::string field_text(const char* field, std::size_t width) { return std::string(field, strnlen(field, width)); }

// The "path" record of a pax extended header, if any.
std::optional<std::string> pax_path(std::string_view records) {
    // A record is "length key=value\n", and the length counts the whole record, its own digits
    // included: "17 path=bin/term\n" is 17 bytes. A later path replaces an earlier one, and a
    // malformed record ends the scan with what was found so far.
    std::optional<std::string> path;
    while (!records.empty()) {
        const auto blank = records.find(' ');
        if (blank == std::string_view::npos) break;
        std::size_t length = 0;
        for (char c : records.substr(0, blank)) {
            if (c < '0' || c > '9') return path;
            length = length * 10 + static_cast<std::size_t>(c - '0');
        }
        // The length must reach past the blank and stay inside the data. This also makes it
        // greater than zero, so remove_prefix below advances and the loop ends.
        if (length <= blank + 1 || length > records.size()) return path;
        std::string_view record = records.substr(blank + 1, length - blank - 1);
        if (!record.empty() && record.back() == '\n') record.remove_suffix(1);
        if (record.substr(0, 5) == "path=") path = std::string(record.substr(5));
        records.remove_prefix(length);
    }
    return path;
}

// Accepts the entry itself or the entry below one folder. For "bin/x", "./bin/x" and "rel/bin/x"
// match; "a/b/bin/x" does not, because only the first folder is cut off, and neither does
// "/bin/x", whose first folder is empty.
bool name_matches(std::string name, std::string_view entry) {
    while (name.substr(0, 2) == "./") name.erase(0, 2);
    if (name == entry) return true;
    const auto slash = name.find('/');
    return slash != std::string::npos && slash > 0 && std::string_view(name).substr(slash + 1) == entry;
}

// Expects the stream to stand at the first byte of the body. Pieces written before a failure stay
// in out_fd.
Result<void, std::string> copy_out(gzFile f, std::uint64_t size, int out_fd) {
    std::vector<char> buffer(1 << 16);
    std::uint64_t left = size;
    while (left > 0) {
        const auto n = std::min<std::uint64_t>(left, buffer.size());
        if (auto r = read_exact(f, buffer.data(), n); !r) {
            return Err("the update package is not a valid archive: " + r.error());
        }
        const char* p = buffer.data();
        auto rest = static_cast<std::size_t>(n);
        while (rest > 0) {
            // write may take fewer bytes than asked, so the loop goes on from where it stopped; an
            // interrupted call is simply repeated.
            const ssize_t w = ::write(out_fd, p, rest);
            if (w < 0) {
                if (errno == EINTR) continue;
                return Err(std::string("cannot write the new program: ") + std::strerror(errno));
            }
            p += w;
            rest -= static_cast<std::size_t>(w);
        }
        left -= n;
    }
    return {};
}

}  // namespace

Result<void, std::string> extract_entry(int archive_fd, std::string_view entry, int out_fd, std::uint64_t max_bytes) {
    const auto fail = [](const std::string& why) { return Err("the update package is not a valid archive: " + why); };
    // gzclose will close the descriptor it works on. The duplicate is there for that, so the
    // caller's archive_fd stays open.
    const int fd = ::dup(archive_fd);
    if (fd < 0) return Err(std::string("cannot read the update package: ") + std::strerror(errno));
    if (::lseek(fd, 0, SEEK_SET) != 0) {
        ::close(fd);
        return Err(std::string("cannot read the update package: ") + std::strerror(errno));
    }
    // From here gz owns fd; until then the error paths close it by hand.
    Gz gz(gzdopen(fd, "rb"));
    if (!gz) {
        ::close(fd);
        return Err(std::string("cannot read the update package"));
    }
    std::optional<std::string> next_name;  // from a GNU long-name or pax header
    for (;;) {
        std::array<char, BLOCK> h{};
        if (auto r = read_exact(gz.get(), h.data(), BLOCK); !r) return fail(r.error());
        // This test must come before the checksum: a zero block stores 0 but sums to 256, and
        // would be reported as damaged.
        if (std::all_of(h.begin(), h.end(), [](char c) { return c == '\0'; })) break;  // end of archive
        if (!checksum_ok(h)) return fail("a header's checksum is wrong");
        const auto size = read_number(h.data() + 124, 12);
        if (!size) return fail("a header's size is unreadable");
        const char type = h[156];
        std::string name = field_text(h.data(), 100);
        // ustar splits a long path into a prefix and a name. The slash is added only for a prefix
        // that is not empty, or plain names would begin with "/".
        if (std::memcmp(h.data() + 257, "ustar", 5) == 0 && h[345] != '\0') {
            name = field_text(h.data() + 345, 155) + "/" + name;
        }
        // These two types describe the entry that follows. Their data is read whole, then the
        // padding, so that the stream stands at the next header.
        if (type == 'L' || type == 'x') {
            if (*size > MAX_META_BYTES) return fail("a header is too large");
            std::string data(static_cast<std::size_t>(*size), '\0');
            if (auto r = read_exact(gz.get(), data.data(), *size); !r) return fail(r.error());
            if (auto r = read_exact(gz.get(), nullptr, padded(*size) - *size); !r) return fail(r.error());
            if (type == 'L') {
                next_name = data.substr(0, strnlen(data.c_str(), data.size()));
            } else if (auto path = pax_path(data)) {
                next_name = std::move(*path);
            }
            continue;
        }
        // The long name holds for one entry. The reset is needed even after the move, as a
        // moved-from optional still counts as set.
        if (next_name) name = std::move(*next_name);
        next_name.reset();
        // '\0' is the older mark for a regular file and '7' a contiguous one. A link or folder
        // with the wanted name is skipped like any other entry.
        const bool regular = type == '0' || type == '\0' || type == '7';
        if (regular && name_matches(name, entry)) {
            if (*size > max_bytes) {
                return Err("the update package's " + std::string(entry) + " is too large (" + std::to_string(*size) +
                           " bytes; at most " + std::to_string(max_bytes) +
                           "). Nothing was installed; try again later.");
            }
            // The first match ends the pass; later entries of the same name are not looked at.
            return copy_out(gz.get(), *size, out_fd);
        }
        if (auto r = read_exact(gz.get(), nullptr, padded(*size)); !r) return fail(r.error());
    }
    return Err("the update package holds no " + std::string(entry));
}

}  // namespace kx71r::updater::detail
