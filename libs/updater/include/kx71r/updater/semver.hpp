// Semantic versions (MAJOR.MINOR.PATCH with optional pre-release and build
// parts) as the update feed writes them, and their precedence. Build
// metadata is kept but never ordered.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kx71r::updater {

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre_release;  // dot-separated identifiers
    std::string build;                     // after "+", ignored for precedence

    std::string to_string() const;
};

// The version, or nothing when the text is not a valid semantic version
// (leading zeros, empty identifiers, a "v" prefix, blanks and numbers
// beyond 64 bits are all invalid).
std::optional<SemVer> parse_semver(std::string_view text);

// Precedence: 1.0.0-alpha < 1.0.0-alpha.1 < 1.0.0-beta < 1.0.0 < 1.0.1;
// versions that differ only in build metadata are equal.
std::strong_ordering compare(const SemVer& a, const SemVer& b);

}  // namespace kx71r::updater
