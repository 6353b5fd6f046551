// The permission manifests as compiled data, their resolution for the
// window's capability, and the run-time checks. The command lists are those
// of the shell's modules and facilities, whether or not this shell builds
// the command: a key that is granted but not built is answered "not found".
#include "vedo/permissions.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <stdexcept>

namespace vedo {

namespace {

using Names = std::span<const std::string_view>;

// Commands of each module that get an allow and a deny permission, and the
// commands of its default set.
constexpr std::string_view APP_COMMANDS[] = {
    "version", "name", "shell_version", "identifier", "bundle_type", "register_listener", "remove_listener",
    "supports_multiple_windows", "app_hide", "app_show", "default_window_icon", "fetch_data_store_identifiers",
    "remove_data_store", "set_app_theme", "set_dock_visibility"};
// The first eight of the fifteen commands above. A command listed only above gets its permissions
// but is not granted by "core:app:default". A name listed only here would become a set member
// without a permission, and resolving the set would throw.
constexpr std::string_view APP_DEFAULT[] = {
    "version", "name", "shell_version", "identifier", "bundle_type", "register_listener", "remove_listener",
    "supports_multiple_windows"};

constexpr std::string_view EVENT_COMMANDS[] = {"listen", "unlisten", "emit", "emit_to"};

constexpr std::string_view IMAGE_COMMANDS[] = {"new", "from_bytes", "from_path", "rgba", "size"};

constexpr std::string_view MENU_COMMANDS[] = {
    "new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup", "create_default",
    "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled", "set_enabled", "set_accelerator",
    "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp", "is_checked", "set_checked", "set_icon"};

constexpr std::string_view PATH_COMMANDS[] = {"resolve_directory", "resolve", "normalize", "join",
                                              "dirname", "extname", "basename", "is_absolute"};

constexpr std::string_view RESOURCES_COMMANDS[] = {"close"};

constexpr std::string_view TRAY_COMMANDS[] = {
    "new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible",
    "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template", "set_show_menu_on_left_click"};

constexpr std::string_view WEBVIEW_COMMANDS[] = {
    "get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools", "clear_all_browsing_data",
    "create_webview", "create_webview_window", "print", "reparent", "set_webview_auto_resize",
    "set_webview_background_color", "set_webview_focus", "set_webview_position", "set_webview_size",
    "set_webview_zoom", "webview_close", "webview_hide", "webview_show"};
// Four of the eighteen webview commands, so creating, closing, moving or printing a webview needs
// a permission of its own in the capability.
constexpr std::string_view WEBVIEW_DEFAULT[] = {"get_all_webviews", "webview_position", "webview_size",
                                                "internal_toggle_devtools"};

constexpr std::string_view WINDOW_DEFAULT[] = {
    "get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
    "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable",
    "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "title", "current_monitor",
    "primary_monitor", "monitor_from_point", "available_monitors", "cursor_position", "theme",
    "is_always_on_top", "activity_name", "scene_identifier", "internal_toggle_maximize"};
// Kept apart from WINDOW_DEFAULT so that no name is written twice: 28 defaults and these 50 make
// the module's 78 commands. Moving a name from here to the other list grants it to each capability
// that holds "core:window:default".
constexpr std::string_view WINDOW_OTHERS[] = {
    "center", "close", "create", "destroy", "hide", "maximize", "minimize", "request_user_attention",
    "set_always_on_bottom", "set_always_on_top", "set_background_color", "set_badge_count", "set_badge_label",
    "set_closable", "set_content_protected", "set_cursor_grab", "set_cursor_icon", "set_cursor_position",
    "set_cursor_visible", "set_decorations", "set_effects", "set_enabled", "set_focus", "set_focusable",
    "set_fullscreen", "set_icon", "set_ignore_cursor_events", "set_max_size", "set_maximizable", "set_min_size",
    "set_minimizable", "set_overlay_icon", "set_position", "set_progress_bar", "set_resizable", "set_shadow",
    "set_simple_fullscreen", "set_size", "set_size_constraints", "set_skip_taskbar", "set_theme", "set_title",
    "set_title_bar_style", "set_visible_on_all_workspaces", "show", "start_dragging", "start_resize_dragging",
    "toggle_maximize", "unmaximize", "unminimize"};

constexpr std::string_view LOG_COMMANDS[] = {"log"};
constexpr std::string_view OPENER_COMMANDS[] = {"open_path", "open_url", "reveal_item_in_dir"};
constexpr std::string_view PROCESS_COMMANDS[] = {"exit", "restart"};
constexpr std::string_view UPDATER_COMMANDS[] = {"check", "download", "install", "download_and_install"};

// The opener's permission without a command: the addresses it may open.
constexpr std::string_view DEFAULT_URLS[] = {"mailto:*", "tel:*", "http://*", "https://*"};

// The core module's default set: the core modules' default sets.
constexpr std::string_view CORE_DEFAULT[] = {"core:path:default",    "core:event:default", "core:window:default",
                                             "core:webview:default", "core:app:default",   "core:image:default",
                                             "core:resources:default", "core:menu:default", "core:tray:default"};

// Permission identifiers use hyphens where commands use underscores: "open_url" gives "open-url".
// The command itself keeps its underscores in the permission's lists, because those are what the
// run-time key is made from.
std::string permission_name(std::string_view command) {
    std::string out(command);
    std::replace(out.begin(), out.end(), '_', '-');
    return out;
}

// Adds a pair per command: "set_icon" gives "allow-set-icon", which allows "set_icon", and
// "deny-set-icon", which denies it. Adding the same command again writes equal entries over the
// old ones.
void add_command(PermissionManifest& m, std::string_view command) {
    const std::string name = permission_name(command);
    m.permissions["allow-" + name] = Permission{"allow-" + name, {std::string(command)}, {}, {}};
    m.permissions["deny-" + name] = Permission{"deny-" + name, {}, {std::string(command)}, {}};
}

// Default members are written down as names without a check that the permission exists. A wrong
// one surfaces as an exception when grant follows the set.
PermissionManifest manifest(std::string_view module, Names commands, Names default_commands) {
    PermissionManifest m;
    m.module = std::string(module);
    for (auto c : commands) add_command(m, c);
    for (auto c : default_commands) m.default_set.push_back("allow-" + permission_name(c));
    return m;
}

// "core:window" -> "window"; facilities keep their names.
std::string key_module(std::string_view module) {
    // The colon belongs to the prefix, so the module "core" itself passes through unchanged.
    constexpr std::string_view core = "core:";
    if (module.rfind(core, 0) == 0) return std::string(module.substr(core.size()));
    return std::string(module);
}

// Works for one resolve_permissions call. It holds references only, so the manifests, the
// capability and the tables must outlive it, and grant writes its results straight into the
// caller's tables.
struct Resolution {
    const std::vector<PermissionManifest>& manifests;
    const Capability& capability;
    PermissionTables& tables;

    // Compares the full manifest name, "core:window" and not "window". An unknown module throws,
    // so callers can use the reference without a test.
    const PermissionManifest& find(std::string_view module) const {
        for (const auto& m : manifests) {
            if (m.module == module) return m;
        }
        throw std::logic_error("unknown permission module " + std::string(module));
    }

    // `reference` is "module:identifier"; the identifier is a permission of
    // the module or its set "default".
    void grant(std::string_view reference, int depth) {
        // Bounds the recursion, so a set that leads back to itself ends in an exception. The
        // present data stays far below the limit: "core:default" is depth 0, "core:path:default" 1
        // and "core:path:allow-join" 2.
        if (depth > 8) throw std::logic_error("permission sets nest too deeply at " + std::string(reference));
        // Splits at the last colon because module names can contain one: "core:window:allow-close"
        // becomes "core:window" and "allow-close".
        const auto colon = reference.rfind(':');
        if (colon == std::string_view::npos) throw std::logic_error("malformed permission " + std::string(reference));
        const PermissionManifest& m = find(reference.substr(0, colon));
        const std::string_view identifier = reference.substr(colon + 1);
        // Tested before the permission map, so "default" is a reserved identifier: a permission
        // stored under that name could not be reached.
        if (identifier == "default") {
            for (const auto& member : m.default_set) {
                // A member is either another module's set or one of this
                // module's own permissions.
                if (member.find(':') != std::string::npos) {
                    grant(member, depth + 1);
                } else {
                    // The joined string is a temporary that the callee sees through a string_view.
                    // It lives until the whole call returns, which covers the recursion below it.
                    grant(m.module + ":" + member, depth + 1);
                }
            }
            return;
        }
        const auto it = m.permissions.find(std::string(identifier));
        if (it == m.permissions.end()) throw std::logic_error("unknown permission " + std::string(reference));
        const Permission& p = it->second;
        // front() relies on resolve_permissions having checked that there is exactly one window
        // pattern. The webview pattern is left unset.
        const ResolvedCommand entry{capability.local, capability.windows.front(), std::nullopt};
        // Keys drop the "core:" prefix, so "core:window:allow-close" ends as "window|close".
        // Permissions that share a command write the same key, and the entries are equal because
        // they come from one capability.
        for (const auto& command : p.allow) tables.allowed[key_module(m.module) + "|" + command] = entry;
        // A denial does not remove an allowed entry for the same key. Both are kept, and
        // command_allowed consults this table first.
        for (const auto& command : p.deny) tables.denied[key_module(m.module) + "|" + command] = entry;
        if (!p.url_scope.empty()) {
            // The tables have a single URL list, the opener's, so a scope from another module
            // would widen what the opener may open.
            if (key_module(m.module) != "opener") throw std::logic_error("a URL scope outside the opener");
            for (const auto& url : p.url_scope) {
                // Adds each pattern once, in the order first met, so granting the same scope twice
                // leaves the list as it was.
                if (std::find(tables.opener_urls.allow.begin(), tables.opener_urls.allow.end(), url) ==
                    tables.opener_urls.allow.end()) {
                    tables.opener_urls.allow.push_back(url);
                }
            }
        }
    }
};

// Changes ASCII letters only and does not depend on the locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::vector<PermissionManifest> permission_manifests() {
    std::vector<PermissionManifest> out;

    // This manifest has no permissions of its own. Its members all contain a colon, so grant
    // follows them into the other core modules.
    PermissionManifest core;
    core.module = "core";
    for (auto s : CORE_DEFAULT) core.default_set.emplace_back(s);
    out.push_back(std::move(core));

    out.push_back(manifest("core:app", APP_COMMANDS, APP_DEFAULT));
    // Passing the same list twice makes each command of the module part of its default set.
    out.push_back(manifest("core:event", EVENT_COMMANDS, EVENT_COMMANDS));
    out.push_back(manifest("core:image", IMAGE_COMMANDS, IMAGE_COMMANDS));
    out.push_back(manifest("core:menu", MENU_COMMANDS, MENU_COMMANDS));
    out.push_back(manifest("core:path", PATH_COMMANDS, PATH_COMMANDS));
    out.push_back(manifest("core:resources", RESOURCES_COMMANDS, RESOURCES_COMMANDS));
    out.push_back(manifest("core:tray", TRAY_COMMANDS, TRAY_COMMANDS));
    out.push_back(manifest("core:webview", WEBVIEW_COMMANDS, WEBVIEW_DEFAULT));

    PermissionManifest window = manifest("core:window", WINDOW_DEFAULT, WINDOW_DEFAULT);
    // Added after the default set was built, so these commands can be granted one by one but are
    // not in "core:window:default".
    for (auto c : WINDOW_OTHERS) add_command(window, c);
    out.push_back(std::move(window));

    // The dialog's message command is reached through three permissions:
    // ask, confirm and message.
    PermissionManifest dialog;
    dialog.module = "dialog";
    // All three permissions lead to the one key "dialog|message". Granting any of them allows the
    // command, denying any of them denies it for all three, and "dialog|ask" never becomes a key.
    for (std::string_view name : {"ask", "confirm", "message"}) {
        dialog.permissions["allow-" + std::string(name)] = Permission{"allow-" + std::string(name), {"message"}, {}, {}};
        dialog.permissions["deny-" + std::string(name)] = Permission{"deny-" + std::string(name), {}, {"message"}, {}};
    }
    for (std::string_view c : {"open", "save"}) add_command(dialog, c);
    dialog.default_set = {"allow-message", "allow-save", "allow-open"};
    out.push_back(std::move(dialog));

    out.push_back(manifest("log", LOG_COMMANDS, LOG_COMMANDS));

    // The empty list leaves the default set to be written by hand below, because it includes a
    // permission that stands for no command. "allow-open-path" exists but is left out of that set.
    PermissionManifest opener = manifest("opener", OPENER_COMMANDS, {});
    Permission urls{"allow-default-urls", {}, {}, {}};
    for (auto u : DEFAULT_URLS) urls.url_scope.emplace_back(u);
    opener.permissions[urls.identifier] = urls;
    opener.default_set = {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"};
    out.push_back(std::move(opener));

    out.push_back(manifest("process", PROCESS_COMMANDS, PROCESS_COMMANDS));
    out.push_back(manifest("updater", UPDATER_COMMANDS, UPDATER_COMMANDS));
    return out;
}

Capability main_capability() {
    // "core:window:allow-close" is listed separately because close is not in the window module's
    // default set. The true restricts the grants to local pages, and "main" must equal the
    // window's label.
    return Capability{"default",
                      true,
                      {"main"},
                      {"core:default", "dialog:default", "log:default", "opener:default", "process:default",
                       "updater:default", "core:window:allow-close"}};
}

PermissionTables resolve_permissions(const std::vector<PermissionManifest>& manifests, const Capability& capability) {
    // Each resolved entry stores one window pattern, so a second one would be lost, and an empty
    // list would make front() in grant undefined.
    if (capability.windows.size() != 1) throw std::logic_error("a capability names exactly one window pattern here");
    PermissionTables tables;
    Resolution resolution{manifests, capability, tables};
    // Any bad reference throws out of this loop, so the caller gets either complete tables or
    // none.
    for (const auto& p : capability.permissions) resolution.grant(p, 0);
    return tables;
}

// The pattern must cover the whole text. '*' stands for any run, including an empty one, and every
// other character, '?' among them, matches only itself, case included.
bool glob_match(std::string_view pattern, std::string_view text) noexcept {
    // Iterative matching with one back-track point: linear in practice and
    // never recursive, whatever the page sends.
    std::size_t p = 0;
    std::size_t t = 0;
    std::size_t star = std::string_view::npos;
    std::size_t resume = 0;
    // For "*ab" against "aab", the star first takes nothing and 'a' matches. Then 'b' meets the
    // second 'a', so the star takes one character, matching resumes at index 1, and "ab" fits.
    while (t < text.size()) {
        // Tested before the literal comparison, so a '*' in the text cannot use up the pattern's
        // star as an ordinary character.
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            // Lets the latest star take one more character and retries from just behind it.
            // Earlier stars need no second look, since the latest can absorb whatever a longer run
            // of theirs would have.
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // Trailing stars have matched the empty run by now. Anything else left over means the text
    // ended too soon, as with "main" against "mai".
    return p == pattern.size();
}

// Refuses by default: a call passes only if an allowed entry exists for its key and fits its
// window and origin. A denied entry that fits overrides that, while one for another window has no
// effect.
bool command_allowed(const PermissionTables& tables, const kx71r::shell::ShellCommandCall& call) {
    // The call has to use the short module name, as the tables do. "core:window" with "close"
    // gives "core:window|close", which is not a key.
    const std::string key = std::string(call.module) + "|" + std::string(call.command);
    const auto matches = [&call](const ResolvedCommand& entry) {
        // A local entry excludes pages that are not local, while an entry with the flag off
        // accepts both kinds.
        if (entry.local && !call.local) return false;
        return glob_match(entry.window_pattern, call.window_label);
    };
    if (const auto denied = tables.denied.find(key); denied != tables.denied.end() && matches(denied->second)) {
        return false;
    }
    const auto allowed = tables.allowed.find(key);
    return allowed != tables.allowed.end() && matches(allowed->second);
}

bool url_allowed(const PermissionTables& tables, std::string_view url) {
    for (char c : url) {
        // Where plain char is signed, bytes above 0x7f would be negative and count as control
        // characters. The cast keeps them apart, so they pass this check.
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f) return false;
    }
    const auto colon = url.find(':');
    // Without a colon, or with nothing before it, there is no scheme to judge.
    if (colon == std::string_view::npos || colon == 0) return false;
    std::string normalised;
    normalised.reserve(url.size());
    for (std::size_t i = 0; i < colon; ++i) {
        const char c = url[i];
        // A scheme starts with a letter, and digits, '+', '-' and '.' may follow. "1https:"
        // therefore fails at its first character.
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
        if (!ok) return false;
        normalised.push_back(lower(c));
    }
    normalised.append(url.substr(colon));
    // Denied patterns come first, so an address on both lists is refused.
    for (const auto& pattern : tables.opener_urls.deny) {
        if (glob_match(pattern, normalised)) return false;
    }
    for (const auto& pattern : tables.opener_urls.allow) {
        if (glob_match(pattern, normalised)) return true;
    }
    return false;
}

}  // namespace vedo
