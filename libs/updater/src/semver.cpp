// Semantic version parsing and precedence.
#include "kx71r/updater/semver.hpp"

#include <charconv>

namespace kx71r::updater {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
// True for an empty string as well; numeric rules that out itself, and identifiers never yields an
// empty one.
bool all_digits(std::string_view s) {
    for (char c : s) {
        if (!is_digit(c)) return false;
    }
    return true;
}

// Gives a value only for a decimal without leading zeros that fits 64 bits: "0" and "10" pass,
// while "", "01", "1a" and "18446744073709551616" give nothing.
std::optional<std::uint64_t> numeric(std::string_view s) {
    if (s.empty() || !all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return n;
}

// Splits at dots; every identifier non-empty and of [0-9A-Za-z-].
std::optional<std::vector<std::string>> identifiers(std::string_view s) {
    std::vector<std::string> out;
    for (;;) {
        const auto dot = s.find('.');
        const std::string_view id = s.substr(0, dot);
        if (id.empty()) return std::nullopt;
        for (char c : id) {
            if (!is_ident_char(c)) return std::nullopt;
        }
        out.emplace_back(id);
        if (dot == std::string_view::npos) return out;
        s.remove_prefix(dot + 1);
    }
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
    SemVer v;
    // The build part is cut off first because it may contain a hyphen, which would otherwise be
    // taken for the start of a pre-release. "1.2.3-rc.1+b-5" leaves "1.2.3-rc.1", then "1.2.3"
    // with the identifiers "rc" and "1".
    const auto plus = text.find('+');
    if (plus != std::string_view::npos) {
        const auto build = identifiers(text.substr(plus + 1));
        if (!build) return std::nullopt;
        v.build = std::string(text.substr(plus + 1));
        text = text.substr(0, plus);
    }
    const auto dash = text.find('-');
    if (dash != std::string_view::npos) {
        auto pre = identifiers(text.substr(dash + 1));
        if (!pre) return std::nullopt;
        for (const auto& id : *pre) {
            // A number too large for 64 bits is refused here too, so compare never has to treat an
            // all-digit identifier of a parsed version as text.
            if (all_digits(id) && !numeric(id)) return std::nullopt;  // leading zero
        }
        v.pre_release = std::move(*pre);
        text = text.substr(0, dash);
    }
    std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto dot = i < 2 ? text.find('.') : text.size();
        if (dot == std::string_view::npos) return std::nullopt;
        const auto n = numeric(text.substr(0, dot));
        if (!n) return std::nullopt;
        *parts[i] = *n;
        text.remove_prefix(i < 2 ? dot + 1 : dot);
    }
    return v;
}

// Build metadata takes no part: 1.0.0+a and 1.0.0+b compare equal.
std::strong_ordering compare(const SemVer& a, const SemVer& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    // A release ranks above any of its pre-releases.
    if (a.pre_release.empty() || b.pre_release.empty()) {
        // true orders above false, so 1.0.0 against 1.0.0-rc.1 is greater, and two releases are
        // equal.
        return a.pre_release.empty() <=> b.pre_release.empty();
    }
    const std::size_t n = std::min(a.pre_release.size(), b.pre_release.size());
    for (std::size_t i = 0; i < n; ++i) {
        const auto& x = a.pre_release[i];
        const auto& y = b.pre_release[i];
        const auto nx = numeric(x);
        const auto ny = numeric(y);
        // Two numbers compare by value, putting rc.9 below rc.10; as text they would be the other
        // way round.
        if (nx && ny) {
            if (auto c = *nx <=> *ny; c != 0) return c;
        } else if (nx || ny) {
            return nx ? std::strong_ordering::less : std::strong_ordering::greater;  // numbers rank lower
        } else if (auto c = x.compare(y) <=> 0; c != 0) {
            return c;
        }
    }
    // With all shared identifiers equal, the longer list ranks higher: 1.0.0-rc is below
    // 1.0.0-rc.1.
    return a.pre_release.size() <=> b.pre_release.size();
}

std::string SemVer::to_string() const {
    std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    for (std::size_t i = 0; i < pre_release.size(); ++i) s += (i == 0 ? "-" : ".") + pre_release[i];
    if (!build.empty()) s += "+" + build;
    return s;
}

}  // namespace kx71r::updater
