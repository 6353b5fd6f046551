// The compiled-in application context: the policy text, the window, the
// identity and package, the updater's settings and key, the icon, and the
// carried page's hashes on their way into the served policy.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "kx71r/shell/csp.hpp"
#include "vedo/app_context.hpp"
#include "vedo/window_icon.hpp"

namespace {

constexpr std::string_view SCRIPT_HASH = "'sha256-1qGgtY6ZMrUXt7gf4Zjm+ibwz8gWzdqP3HPqv9bT0Vc='";

// The arrays are static so that they outlive the call, since the returned context is built from
// them. The page has an empty hash list of its own, so the shared script hash is the only one that
// can reach its policy.
vedo::AppContext context() {
    static constexpr std::string_view hashes[] = {SCRIPT_HASH};
    static const kx71r::shell::PageHashes pages[] = {{"/index.html", {}}};
    static const std::uint8_t index[] = {0x0b, 0x01, 0x80, 0x3c, 0x21, 0x3e, 0x03};  // "<!>", Brotli
    static const kx71r::shell::Asset files[] = {{"/index.html", index}};
    return vedo::build_app_context(kx71r::shell::CarriedAssets{files, hashes, pages});
}

// Stops at the first '=' and drops leftover bits that do not fill a byte. A character outside the
// alphabet gives an empty result, which the callers' size and prefix checks then catch. For
// "RWQ=", the values 17 and 22 give 12 bits, of which the top eight are 'E'. Adding 16 leaves ten
// bits, whose top eight are 'd'.
std::vector<std::uint8_t> base64_decode(std::string_view text) {
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<std::uint8_t> out;
    std::uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        if (c == '=') break;
        const auto at = alphabet.find(c);
        if (at == std::string_view::npos) return {};
        // Bits already written out are not cleared. They drift off the top of the unsigned value,
        // and the 0xff mask below picks only the current byte.
        bits = (bits << 6) | static_cast<std::uint32_t>(at);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<std::uint8_t>((bits >> count) & 0xffu));
        }
    }
    return out;
}

TEST(Policy, TextInDirectiveOrder) {
    // Compares the whole string, so order, spacing and quoting are all fixed by this test.
    EXPECT_EQ(kx71r::shell::policy_text(context().csp.directives),
              "default-src 'self'; connect-src 'self' ipc: ipc://localhost; script-src 'self'; "
              "style-src 'self' 'unsafe-inline'; img-src 'self' data: blob: asset: asset://localhost; "
              "font-src 'self' data:");
    // With the pseudo-origins a Windows webview shell uses, the same policy
    // is the 198 characters the configuration is known by.
    EXPECT_EQ(kx71r::shell::policy_text(vedo::csp_directives("http://ipc.localhost", "http://asset.localhost")).size(),
              198u);
}

TEST(Policy, ServedPageGetsTheScriptHashButStylesStayUnhashed) {
    const auto c = context();
    EXPECT_EQ(c.csp.never_extend, std::vector<std::string>{"style-src"});
    // The expected text below differs from the plain policy in one place, the hash at the end of
    // script-src.
    const std::string served = kx71r::shell::policy_for(c.csp, "/index.html");
    EXPECT_EQ(served,
              "default-src 'self'; connect-src 'self' ipc: ipc://localhost; script-src 'self' "
              "'sha256-1qGgtY6ZMrUXt7gf4Zjm+ibwz8gWzdqP3HPqv9bT0Vc='; style-src 'self' 'unsafe-inline'; "
              "img-src 'self' data: blob: asset: asset://localhost; font-src 'self' data:");
    // Counts the quotes: 8 characters for 'sha256- with its opening quote, 44 of base64 and the
    // closing quote.
    EXPECT_EQ(SCRIPT_HASH.size(), 53u);

    // Even a style hash handed to the shell would leave style-src as it is:
    // a hash there would switch 'unsafe-inline' off for the page's styles.
    auto with_style_hash = c.csp;
    // With script-src on the list as well, the script hash has no directive left to go to, so the
    // policy must equal the plain text.
    with_style_hash.never_extend.push_back("script-src");
    EXPECT_EQ(kx71r::shell::policy_for(with_style_hash, "/index.html"), kx71r::shell::policy_text(c.csp.directives));

    // Asking for "/" must give the index page, with its Brotli bytes unpacked to "<!>" and the
    // policy as its single header.
    const auto response = kx71r::shell::serve_asset(kx71r::shell::AssetTable(c.assets.files), "/", c.csp);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "<!>");
    ASSERT_EQ(response.headers.size(), 1u);
    EXPECT_EQ(response.headers[0], (std::pair<std::string, std::string>{"Content-Security-Policy", served}));
}

TEST(AppContext, WindowAsConfigured) {
    const auto w = context().window;
    // build_app_context sets neither the label nor the page, so these two are the shell's
    // defaults. The label has to stay "main", because the permissions are granted to that window
    // name alone.
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.page, "/index.html");
    EXPECT_EQ(w.title, "KX71R Vedo");
    EXPECT_EQ(w.inner_size.width, 1200);
    EXPECT_EQ(w.inner_size.height, 850);
    // Stops the test here if the minimum size is missing, since the next lines dereference it.
    ASSERT_TRUE(w.min_inner_size.has_value());
    EXPECT_EQ(w.min_inner_size->width, 900);
    EXPECT_EQ(w.min_inner_size->height, 600);
    EXPECT_FALSE(w.max_inner_size.has_value());
    EXPECT_TRUE(w.resizable && w.closable && w.decorations && w.visible && w.focus);
    // Joined with ||, so a single flag that is on fails the check, though the message will not say
    // which one.
    EXPECT_FALSE(w.centered || w.maximized || w.fullscreen || w.always_on_top || w.always_on_bottom ||
                 w.visible_on_all_workspaces || w.skip_taskbar || w.private_browsing || w.devtools);
    ASSERT_TRUE(w.icon.has_value());
    EXPECT_EQ(w.icon->width, 32);
    EXPECT_EQ(w.icon->height, 32);
    // 32 * 32 pixels of four bytes each.
    EXPECT_EQ(w.icon->rgba.size(), 4096u);
}

TEST(AppContext, IdentityAndPackage) {
    const auto c = context();
    EXPECT_EQ(c.identity.product_name, "KX71R Vedo");
    EXPECT_EQ(c.identity.executable_name, "kx71r-term");
    EXPECT_EQ(c.identity.version, "0.1.4");
    // A reverse-domain name: lower case labels joined by dots, at least three.
    const auto& id = c.identity.identifier;
    EXPECT_EQ(std::count(id.begin(), id.end(), '.'), 2);
    EXPECT_TRUE(std::all_of(id.begin(), id.end(),
                            [](char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '.' || ch == '-'; }));
    EXPECT_EQ(c.package.name, "KX71R Vedo");
    // Checked against the same release as the text version above, so a version change has to
    // update both expectations.
    EXPECT_EQ(c.package.version, (vedo::SemanticVersion{0, 1, 4}));
    EXPECT_EQ(c.package.description, "KX71R Vedo - developer terminal for the TESSOLUX KX71R keypad/LED tester");
    EXPECT_EQ(c.package.package_name, "kx71r-term");
    EXPECT_FALSE(c.package.authors.empty());
    EXPECT_EQ(c.packaging_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                           "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"}));
    // The same total that the permission tests list key by key. Here it shows that the context
    // carries the resolved tables.
    EXPECT_EQ(c.permissions.allowed.size(), 105u);
}

TEST(AppContext, UpdaterSettingsAndKey) {
    const auto c = context();
    ASSERT_EQ(c.facility_settings.size(), 1u) << "only the updater has settings";
    const auto& u = c.facility_settings.at("updater");
    ASSERT_EQ(u.at("endpoints").size(), 1u);
    const std::string endpoint = u.at("endpoints")[0];
    EXPECT_EQ(endpoint.rfind("https://", 0), 0u);
    // 28 is the length of the expected ending. The size test comes first because the unsigned
    // subtraction would wrap on a shorter address and substr would throw.
    EXPECT_TRUE(endpoint.size() > 28 && endpoint.substr(endpoint.size() - 28) == "/dist/kx71r/vedo/latest.json");
    EXPECT_EQ(u.at("windows"), (kx71r::shell::Json{{"installMode", "passive"}}));

    // The key: base64 of a minisign public-key file, a comment naming the
    // key id, then "Ed", the same id (little-endian) and 32 key bytes.
    const std::string pubkey = u.at("pubkey");
    // Follows from the file's layout: 39 characters of prefix, 16 of key id and a newline, then 56
    // of base64 and a newline, make 113 bytes. Those need 38 groups of four characters.
    EXPECT_EQ(pubkey.size(), 152u);
    const auto file = base64_decode(pubkey);
    const std::string text(file.begin(), file.end());
    const std::string prefix = "untrusted comment: minisign public key ";
    ASSERT_EQ(text.rfind(prefix, 0), 0u) << text;
    const auto newline = text.find('\n');
    ASSERT_NE(newline, std::string::npos);
    const std::string key_id = text.substr(prefix.size(), newline - prefix.size());
    ASSERT_EQ(key_id.size(), 16u);
    // The substr below cuts off the last character unseen, so it has to be the newline.
    ASSERT_EQ(text.back(), '\n');
    // Takes the second line only: size - newline - 1 characters follow the first newline, and one
    // less leaves out the last.
    const auto key = base64_decode(text.substr(newline + 1, text.size() - newline - 2));
    // Two letters, eight id bytes and 32 key bytes. It must hold before the indexing below.
    ASSERT_EQ(key.size(), 42u);
    EXPECT_EQ(key[0], 'E');
    EXPECT_EQ(key[1], 'd');
    std::string id_hex;
    // Walks bytes 9 down to 2, since the id is stored with its lowest byte first while the comment
    // writes the highest first. Each byte gives two digits, high half first, 16 in all.
    for (int i = 9; i >= 2; --i) {
        constexpr char digits[] = "0123456789ABCDEF";
        id_hex += digits[key[static_cast<std::size_t>(i)] >> 4];
        id_hex += digits[key[static_cast<std::size_t>(i)] & 0xf];
    }
    EXPECT_EQ(id_hex, key_id);
}

TEST(WindowIcon, OpaqueMiddleTransparentCorners) {
    const auto& px = vedo::WINDOW_ICON_RGBA;
    // Rows run from the top index down, four bytes per pixel with alpha last. For (31, 31) the
    // offset is 1023 * 4 + 3 = 4095, the final byte of the array.
    const auto alpha = [&](int x, int y) { return px[static_cast<std::size_t>((y * 32 + x) * 4 + 3)]; };
    EXPECT_EQ(alpha(0, 0), 0);
    EXPECT_EQ(alpha(31, 31), 0);
    EXPECT_EQ(alpha(16, 16), 255);
    EXPECT_EQ(alpha(16, 2), 255);
    std::set<std::uint32_t> colours;
    for (std::size_t i = 0; i < px.size(); i += 4) {
        // Packs red, green and blue into one number so that the set counts distinct colours.
        // Pixels that are not fully opaque are skipped, so blended edges cannot raise the count.
        if (px[i + 3] == 255) colours.insert(static_cast<std::uint32_t>(px[i] << 16 | px[i + 1] << 8 | px[i + 2]));
    }
    EXPECT_GE(colours.size(), 4u) << "background, connector shell, face and pins";
}

}  // namespace
