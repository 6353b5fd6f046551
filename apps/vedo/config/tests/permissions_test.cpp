// The permission tables: the manifests, what the window "main" is granted,
// and the run-time checks of shell commands and opener addresses.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "vedo/permissions.hpp"

namespace {

using kx71r::shell::ShellCommandCall;

// Resolved once, on first use, and shared read-only by the tests below. A test that needs a
// different capability resolves its own tables.
const vedo::PermissionTables& tables() {
    static const vedo::PermissionTables t = vedo::resolve_permissions(vedo::permission_manifests(), vedo::main_capability());
    return t;
}

// The allow-list the window must end up with: 105 keys.
const std::vector<std::string> EXPECTED_KEYS = {
    "app|bundle_type", "app|identifier", "app|name", "app|register_listener", "app|remove_listener",
    "app|shell_version", "app|supports_multiple_windows", "app|version",
    "dialog|message", "dialog|open", "dialog|save",
    "event|emit", "event|emit_to", "event|listen", "event|unlisten",
    "image|from_bytes", "image|from_path", "image|new", "image|rgba", "image|size",
    "log|log",
    "menu|append", "menu|create_default", "menu|get", "menu|insert", "menu|is_checked", "menu|is_enabled",
    "menu|items", "menu|new", "menu|popup", "menu|prepend", "menu|remove", "menu|remove_at", "menu|set_accelerator",
    "menu|set_as_app_menu", "menu|set_as_help_menu_for_nsapp", "menu|set_as_window_menu",
    "menu|set_as_windows_menu_for_nsapp", "menu|set_checked", "menu|set_enabled", "menu|set_icon", "menu|set_text",
    "menu|text",
    "opener|open_url", "opener|reveal_item_in_dir",
    "path|basename", "path|dirname", "path|extname", "path|is_absolute", "path|join", "path|normalize",
    "path|resolve", "path|resolve_directory",
    "process|exit", "process|restart",
    "resources|close",
    "tray|get_by_id", "tray|new", "tray|remove_by_id", "tray|set_icon", "tray|set_icon_as_template",
    "tray|set_icon_with_as_template", "tray|set_menu", "tray|set_show_menu_on_left_click", "tray|set_temp_dir_path",
    "tray|set_title", "tray|set_tooltip", "tray|set_visible",
    "updater|check", "updater|download", "updater|download_and_install", "updater|install",
    "webview|get_all_webviews", "webview|internal_toggle_devtools", "webview|webview_position",
    "webview|webview_size",
    "window|activity_name", "window|available_monitors", "window|close", "window|current_monitor",
    "window|cursor_position", "window|get_all_windows", "window|inner_position", "window|inner_size",
    "window|internal_toggle_maximize", "window|is_always_on_top", "window|is_closable", "window|is_decorated",
    "window|is_enabled", "window|is_focused", "window|is_fullscreen", "window|is_maximizable", "window|is_maximized",
    "window|is_minimizable", "window|is_minimized", "window|is_resizable", "window|is_visible",
    "window|monitor_from_point", "window|outer_position", "window|outer_size", "window|primary_monitor",
    "window|scale_factor", "window|scene_identifier", "window|theme", "window|title",
};

// Walks each manifest and counts as it goes. It ties every map key to the identifier stored in its
// permission, and the kind of list a permission fills to its "allow-" or "deny-" prefix.
TEST(PermissionManifests, ModulesInOrderWithAllowAndDenyTwins) {
    const auto manifests = vedo::permission_manifests();
    std::vector<std::string> modules;
    std::size_t allow = 0, deny = 0, total = 0, scoped = 0;
    for (const auto& m : manifests) {
        modules.push_back(m.module);
        for (const auto& [id, p] : m.permissions) {
            EXPECT_EQ(id, p.identifier);
            ++total;
            allow += p.allow.size();
            deny += p.deny.size();
            if (!p.url_scope.empty()) ++scoped;
            // One command at most, in one of the two lists. The opener's URL permission has none,
            // which is why this is not an equality.
            EXPECT_LE(p.allow.size() + p.deny.size(), 1u) << m.module << ":" << id;
            if (!p.allow.empty()) {
                EXPECT_EQ(id.rfind("allow-", 0), 0u) << id;
            }
            if (!p.deny.empty()) {
                EXPECT_EQ(id.rfind("deny-", 0), 0u) << id;
            }
        }
        // Every member of a default set exists.
        for (const auto& member : m.default_set) {
            // Members with a colon are references to another module's set, so they cannot be
            // looked up in this manifest's own map.
            if (member.find(':') == std::string::npos) {
                EXPECT_TRUE(m.permissions.count(member)) << m.module << " " << member;
            }
        }
    }
    EXPECT_EQ(modules, (std::vector<std::string>{"core", "core:app", "core:event", "core:image", "core:menu",
                                                 "core:path", "core:resources", "core:tray", "core:webview",
                                                 "core:window", "dialog", "log", "opener", "process", "updater"}));
    // The modules have 178 commands between them, counting the dialog's ask, confirm and message
    // as three. Each gives an allow and a deny permission, and the opener's URL scope adds one: 2
    // * 178 + 1 = 357.
    EXPECT_EQ(total, 357u);
    EXPECT_EQ(allow, 178u);
    EXPECT_EQ(deny, 178u);
    EXPECT_EQ(scoped, 1u);
    // Index 9 depends on the module order checked above, so adding a module before "core:window"
    // means changing this line too.
    EXPECT_EQ(manifests[9].permissions.size(), 2u * 78u) << "core:window has 78 commands";
}

TEST(ResolvedPermissions, TheWindowGetsExactlyTheDefaultSetsAndClose) {
    const auto& t = tables();
    std::vector<std::string> keys;
    for (const auto& [key, entry] : t.allowed) {
        keys.push_back(key);
        // Each entry must carry the capability's own limits: local pages, the window "main" and no
        // webview pattern.
        EXPECT_TRUE(entry.local) << key;
        EXPECT_EQ(entry.window_pattern, "main") << key;
        EXPECT_FALSE(entry.webview_pattern.has_value()) << key;
    }
    EXPECT_EQ(keys.size(), 105u);
    // Compares order as well as content, so a new key has to go into EXPECTED_KEYS at the place
    // where the table's iteration yields it, which is sorted order. The size check before it gives
    // a quick count when the lists differ.
    EXPECT_EQ(keys, EXPECTED_KEYS);
    EXPECT_TRUE(t.denied.empty());
    // The patterns keep the order in which the opener's scope lists them.
    EXPECT_EQ(t.opener_urls.allow, (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
    EXPECT_TRUE(t.opener_urls.deny.empty());

    // close is the one key no default set supplies.
    auto without_close = vedo::main_capability();
    // Relies on "core:window:allow-close" being the last entry of the capability. Appending
    // another permission there would make this remove the wrong one.
    without_close.permissions.pop_back();
    const auto narrower = vedo::resolve_permissions(vedo::permission_manifests(), without_close);
    EXPECT_EQ(narrower.allowed.size(), 104u);
    // "resources|close" is a different key and stays granted. Only the window's close goes.
    EXPECT_FALSE(narrower.allowed.count("window|close"));
}

TEST(ResolvedPermissions, AMistakeInTheCapabilityIsCaughtAtResolution) {
    // Each string fails at a different step of grant: a known module without that permission, a
    // module that does not exist, and a reference with no colon to split at.
    for (const char* bad : {"core:window:allow-fly", "nosuch:default", "allow-close"}) {
        auto capability = vedo::main_capability();
        // Appended after the valid entries, so those resolve first and the exception has to come
        // from the added one.
        capability.permissions.push_back(bad);
        EXPECT_THROW(vedo::resolve_permissions(vedo::permission_manifests(), capability), std::logic_error) << bad;
    }
}

// Each row varies window, origin, module or command around a granted call. "ask" and "confirm" are
// refused although the manifest has permissions by those names, because the command behind them is
// "message". "main2" and "MAIN" show that the label is matched whole and with its case.
TEST(CommandAllowed, KeyWindowAndOrigin) {
    struct Case {
        std::string_view window;
        bool local;
        std::string_view module;
        std::string_view command;
        bool allowed;
    };
    const Case cases[] = {
        // What the page calls.
        {"main", true, "window", "close", true},
        {"main", true, "log", "log", true},
        {"main", true, "dialog", "save", true},
        {"main", true, "dialog", "message", true},
        {"main", true, "opener", "open_url", true},
        {"main", true, "event", "listen", true},
        {"main", true, "event", "unlisten", true},
        {"main", true, "updater", "check", true},
        {"main", true, "updater", "download_and_install", true},
        {"main", true, "resources", "close", true},
        {"main", true, "process", "restart", true},
        // Outside the default sets.
        {"main", true, "window", "set_title", false},
        {"main", true, "window", "hide", false},
        {"main", true, "window", "set_size", false},
        {"main", true, "opener", "open_path", false},
        {"main", true, "dialog", "ask", false},
        {"main", true, "dialog", "confirm", false},
        {"main", true, "webview", "print", false},
        {"main", true, "app", "app_hide", false},
        // Not a command of any module, and prefixed spellings.
        {"main", true, "window", "", false},
        {"main", true, "core:window", "close", false},
        {"main", true, "fs", "read_file", false},
        // Another window, or a page that is not the program's own.
        {"settings", true, "window", "close", false},
        {"main2", true, "log", "log", false},
        {"MAIN", true, "log", "log", false},
        {"", true, "log", "log", false},
        {"main", false, "log", "log", false},
        {"main", false, "window", "close", false},
    };
    for (const auto& c : cases) {
        // The origin text only makes the call realistic. command_allowed decides on the local
        // flag, the window label, the module and the command.
        const ShellCommandCall call{c.window, c.local ? "kx71r://localhost" : "https://example.com", c.local, c.module,
                                    c.command};
        EXPECT_EQ(vedo::command_allowed(tables(), call), c.allowed)
            << c.window << (c.local ? " local " : " remote ") << c.module << "|" << c.command;
    }
}

TEST(UrlAllowed, OnlyTheFourSchemesOfTheOpenersScope) {
    const std::pair<std::string_view, bool> cases[] = {
        {"https://www.tessolux.com/", true},
        {"http://example.com/a?b=c#d", true},
        {"mailto:support@example.com", true},
        {"tel:+49301234567", true},
        {"HTTPS://EXAMPLE.COM/", true},  // schemes are case-insensitive
        {"Mailto:x@example.com", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"JavaScript:alert(1)", false},
        {"data:text/html,<script>alert(1)</script>", false},
        {"blob:kx71r://localhost/1234", false},
        {"kx71r://localhost/index.html", false},
        {"ftp://example.com/", false},
        {"about:blank", false},
        {"http:/example.com", false},  // the scope wants "http://"
        {"https:example.com", false},
        {"https", false},
        {"", false},
        {" https://example.com", false},
        {"https://example.com/\n", false},
        {"https://exa mple.com/", false},
        {"ht\ttps://example.com", false},
        {"1https://example.com", false},
        {":https://example.com", false},
    };
    for (const auto& [url, allowed] : cases) EXPECT_EQ(vedo::url_allowed(tables(), url), allowed) << url;
}

TEST(GlobMatch, StarsMatchAnyRun) {
    // In "a*b*c" against "axxbyyc" the first star takes "xx" and the second "yy". Without the
    // final 'c' the second star runs to the end of the text, and the 'c' left in the pattern makes
    // it fail. "m?in" shows that '?' is an ordinary character.
    const std::tuple<std::string_view, std::string_view, bool> cases[] = {
        {"main", "main", true},       {"main", "mai", false},     {"main", "mainx", false},
        {"*", "", true},              {"*", "anything", true},    {"https://*", "https://", true},
        {"https://*", "https:/", false}, {"a*b*c", "axxbyyc", true}, {"a*b*c", "axxbyy", false},
        {"*.example", "x.example", true}, {"**", "x", true},       {"m?in", "main", false},
    };
    // The message prints pattern and text, so a failing row can be told from the others.
    for (const auto& [pattern, text, match] : cases) {
        EXPECT_EQ(vedo::glob_match(pattern, text), match) << pattern << " ~ " << text;
    }
    // Many stars against a long text: one back-track point, no recursion.
    EXPECT_FALSE(vedo::glob_match("*a*a*a*a*a*a*a*a*b", std::string(100000, 'a')));
}

}  // namespace
