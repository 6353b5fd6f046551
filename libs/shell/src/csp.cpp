// The served policy text.
#include "kx71r/shell/csp.hpp"

#include <algorithm>

namespace kx71r::shell {

// Writes a policy as header text, with directives joined by "; ", after policy_for has added the
// general and page-specific script hashes to a copy, so the caller's policy stays unchanged.
std::string policy_text(const std::vector<CspDirective>& directives) {
    std::string out;
    for (const auto& d : directives) {
        if (!out.empty()) out += "; ";
        out += d.name;
        for (const auto& s : d.sources) {
            out += ' ';
            out += s;
        }
    }
    return out;
}

std::string policy_for(const ContentSecurityPolicy& policy, std::string_view path) {
    const auto& fixed = policy.never_extend;
    // A policy that fixes script-src is written as it stands, without hashes.
    if (std::find(fixed.begin(), fixed.end(), "script-src") != fixed.end()) return policy_text(policy.directives);
    std::vector<CspDirective> directives = policy.directives;
    for (auto& d : directives) {
        // Hashes only extend an existing script-src directive; none is created for them.
        if (d.name != "script-src") continue;
        auto add = [&d](const std::string& source) {
            // A source already present is not repeated, for instance a hash listed both generally
            // and for the page.
            if (std::find(d.sources.begin(), d.sources.end(), source) == d.sources.end()) d.sources.push_back(source);
        };
        for (const auto& h : policy.script_hashes) add(h);
        for (const auto& [page, hashes] : policy.page_script_hashes) {
            if (page != path) continue;
            for (const auto& h : hashes) add(h);
        }
    }
    return policy_text(directives);
}

}  // namespace kx71r::shell
