// The page's content security policy as the shell serves it: the configured
// directives, extended per page with the build's script hash sources.
// Engine-neutral.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kx71r::shell {

// The shell's pseudo-hosts that a policy names: its IPC origin and its asset
// origin. Nothing is served there: commands travel through the webview's
// script message handler, and the shell serves no local files. They exist so
// that a policy written for the shell reads the same on every platform.
inline constexpr std::string_view IPC_ORIGIN = "ipc://localhost";
inline constexpr std::string_view ASSET_ORIGIN = "asset://localhost";

struct CspDirective {
    std::string name;                  // "script-src"
    std::vector<std::string> sources;  // "'self'", "data:", ...
};

struct ContentSecurityPolicy {
    std::vector<CspDirective> directives;  // in the order they are written
    // Directives the shell writes exactly as configured, hashes or not.
    std::vector<std::string> never_extend;
    // Hash sources ("'sha256-…'") of scripts that every page may run.
    std::vector<std::string> script_hashes;
    // Hash sources of each HTML file's own inline scripts, by its path.
    std::vector<std::pair<std::string, std::vector<std::string>>> page_script_hashes;
};

// "name source source; name source": single blanks, directives joined by a
// semicolon and a blank, no trailing semicolon.
std::string policy_text(const std::vector<CspDirective>& directives);

// The header value for the response to `path`: script-src gains the shared
// hash sources and those of `path` itself, unless script-src is in
// never_extend; a policy without a script-src directive is not given one
// (it would replace the default-src fallback with something narrower).
std::string policy_for(const ContentSecurityPolicy& policy, std::string_view path);

}  // namespace kx71r::shell
