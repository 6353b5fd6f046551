// The window's permissions: the permission manifests of the shell's modules
// and facilities, the capability that grants the window "main" its commands,
// the tables resolved from them, and the run-time checks the shell consults
// for its own commands and for the URL opener. The backend's own commands
// are not in these tables: every page may invoke them.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kx71r/shell/window.hpp"

namespace vedo {

struct Permission {
    std::string identifier;              // "allow-set-icon"
    std::vector<std::string> allow;      // commands it grants
    std::vector<std::string> deny;       // commands it denies
    std::vector<std::string> url_scope;  // allowed "url" patterns ("allow-default-urls" only)
};

struct PermissionManifest {
    std::string module;                     // "core:window", "dialog", ...
    std::vector<std::string> default_set;   // members of the set "default"
    std::map<std::string, Permission> permissions;  // by identifier, byte order
};

// Which windows get which permissions ("module:identifier", where the
// identifier may be a set: "core:default").
struct Capability {
    std::string identifier;
    bool local = true;  // calls only from the program's own page
    std::vector<std::string> windows;
    std::vector<std::string> permissions;
};

struct ResolvedCommand {
    bool local = true;
    std::string window_pattern;                   // "main"
    std::optional<std::string> webview_pattern;   // none: any webview of the window
};

struct UrlScope {
    std::vector<std::string> allow;
    std::vector<std::string> deny;
};

struct PermissionTables {
    // Keyed "module|command" with the "core:" prefix dropped ("window|close"),
    // the way the shell names its commands.
    std::map<std::string, ResolvedCommand> allowed;
    std::map<std::string, ResolvedCommand> denied;
    UrlScope opener_urls;  // the opener's global scope
};

// The manifests, in the order they are built: core, core:app, core:event,
// core:image, core:menu, core:path, core:resources, core:tray, core:webview,
// core:window, dialog, log, opener, process, updater.
std::vector<PermissionManifest> permission_manifests();

// The window "main": the default set of every module plus closing the window.
Capability main_capability();

// Unknown modules, permissions or sets in the capability are a programming
// error of the configuration and throw std::logic_error.
PermissionTables resolve_permissions(const std::vector<PermissionManifest>& manifests, const Capability& capability);

// The shell's check of one of its commands: the key is allowed, the call
// comes from the program's own page and from a window the entry names, and
// nothing denies it.
bool command_allowed(const PermissionTables& tables, const kx71r::shell::ShellCommandCall& call);

// The URL opener's scope: the address must match an allow pattern and no
// deny pattern. The scheme is compared in lower case; an address with
// blanks or control characters, or without a scheme, is refused.
bool url_allowed(const PermissionTables& tables, std::string_view url);

// '*' matches any run of characters (also none); everything else itself.
bool glob_match(std::string_view pattern, std::string_view text) noexcept;

}  // namespace vedo
