// The production page as this build carries it: exactly one HTML file, one
// script and the Roboto files the script loads, the script's hash source in
// the policy the page is served with, exact-path lookup and the response
// headers.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kx71r/shell/assets.hpp"
#include "script_hash.hpp"
#include "vedo/app.hpp"

namespace {

// The first header with exactly this name, case included. A missing one gives a marker no policy
// equals, so the comparison fails with a readable value.
std::string header(const kx71r::shell::AssetResponse& r, std::string_view name) {
    for (const auto& [n, v] : r.headers) {
        if (n == name) return v;
    }
    return "<absent>";
}

// substr shortens its count to what is there, so a shorter s compares unequal instead of throwing.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The size check has to come first: for a suffix longer than s the subtraction would wrap around
// and substr would throw.
bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The carried script's path and the carried fonts' paths.
struct PageFiles {
    std::string script;
    std::vector<std::string> fonts;
};

// Sorts by file ending alone. The script stays empty when no .js file is carried, and a later one
// replaces an earlier one, so callers that need exactly one must check the total count.
PageFiles page_files(const kx71r::shell::CarriedAssets& page) {
    PageFiles files;
    for (const auto& f : page.files) {
        if (ends_with(f.path, ".js")) files.script = std::string(f.path);
        if (ends_with(f.path, ".woff2")) files.fonts.emplace_back(f.path);
    }
    return files;
}

TEST(CarriedPage, OneHtmlFileOneHashedScriptAndTheFontsItLoads) {
    const auto page = vedo::carried_page();
    const auto [script, fonts] = page_files(page);
    // The 2 stands for the page and the script: with four fonts the total must be 6. A second
    // script or a file of another kind breaks the sum.
    ASSERT_EQ(page.files.size(), 2u + fonts.size());
    // Also stops the test when no script was found, since an empty path does not have this start.
    ASSERT_EQ(script.rfind("/assets/index-", 0), 0u) << script;

    const kx71r::shell::AssetTable table(page.files);
    // "p" is a dummy policy; this test looks at status, type and body, never at the headers.
    const auto js = kx71r::shell::serve_asset(table, script, "p");
    ASSERT_EQ(js.status, 200);
    ASSERT_EQ(page.script_hashes.size(), 1u);
    EXPECT_EQ(page.script_hashes[0], kx71r::shell::tools::sha256_source(js.body));
    // Two quote marks, "sha256-" and the 44 base64 characters of a 32-byte digest: 2 + 7 + 44 =
    // 53.
    EXPECT_EQ(page.script_hashes[0].size(), 53u);
    ASSERT_EQ(page.page_hashes.size(), 1u);
    EXPECT_EQ(page.page_hashes[0].path, "/index.html");
    EXPECT_TRUE(page.page_hashes[0].hashes.empty());

    const auto html = kx71r::shell::serve_asset(table, "/index.html", "p");
    EXPECT_NE(html.body.find("<script type=\"module\" crossorigin src=\"" + script + "\">"), std::string::npos)
        << html.body;
    EXPECT_NE(html.body.find("<title>KX71R Vedo</title>"), std::string::npos);
    // The icon travels inside the page (the policy's img-src allows data:), so
    // the webview never asks for /favicon.ico, which is not carried.
    EXPECT_NE(html.body.find("<link rel=\"icon\" type=\"image/svg+xml\" href=\"data:image/svg+xml,"), std::string::npos);

    // Roboto, Latin, in the weights the page draws; each a WOFF2 file that
    // the script loads by its path.
    for (const auto& font : fonts) {
        const auto r = kx71r::shell::serve_asset(table, font, "p");
        EXPECT_EQ(r.status, 200) << font;
        EXPECT_EQ(r.content_type, "font/woff2") << font;
        EXPECT_TRUE(starts_with(r.body, "wOF2")) << font;
        EXPECT_NE(js.body.find(font), std::string::npos) << font;
    }
    // Four fonts in all and one for each of the four prefixes below leave no room for a duplicate
    // or another weight.
    ASSERT_EQ(fonts.size(), 4u);
    for (std::string_view face : {"roboto-latin-400-normal-", "roboto-latin-500-normal-", "roboto-latin-600-normal-",
                                  "roboto-latin-700-normal-"}) {
        EXPECT_EQ(std::count_if(fonts.begin(), fonts.end(),
                                [&](const std::string& f) { return starts_with(f, "/assets/" + std::string(face)); }),
                  1)
            << face;
    }
}

TEST(CarriedPage, ServedWithTypesAndThePolicyCarryingTheScriptHash) {
    const auto context = vedo::build_app_context(vedo::carried_page());
    const kx71r::shell::AssetTable table(context.assets.files);
    const std::string hash(context.assets.script_hashes[0]);
    // Compared as a whole string, so the order and spacing of the directives count too.
    const std::string policy =
        "default-src 'self'; connect-src 'self' ipc: ipc://localhost; script-src 'self' " + hash +
        "; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob: asset: asset://localhost; font-src 'self' data:";
    const auto files = page_files(context.assets);
    // front() below needs at least one font.
    ASSERT_FALSE(files.fonts.empty());
    struct Case {
        std::string path;
        int status;
        std::string type;
    };
    // The 404 rows are near misses of carried paths, or paths that are not carried: one character
    // too many, a bare directory, other case, an unresolved "..".
    const Case cases[] = {
        {"/", 200, "text/html; charset=utf-8"},
        {"/index.html", 200, "text/html; charset=utf-8"},
        {files.script, 200, "text/javascript; charset=utf-8"},
        {files.fonts.front(), 200, "font/woff2"},
        {files.fonts.front() + "2", 404, "text/plain; charset=utf-8"},
        {"/assets/", 404, "text/plain; charset=utf-8"},
        {"/favicon.ico", 404, "text/plain; charset=utf-8"},
        {"/INDEX.HTML", 404, "text/plain; charset=utf-8"},
        {"/../index.html", 404, "text/plain; charset=utf-8"},
    };
    for (const auto& c : cases) {
        const auto r = kx71r::shell::serve_asset(table, c.path, context.csp, context.window.page);
        EXPECT_EQ(r.status, c.status) << c.path;
        EXPECT_EQ(r.content_type, c.type) << c.path;
        // Checked for the 404 answers as well: they must carry the same policy.
        EXPECT_EQ(header(r, "Content-Security-Policy"), policy) << c.path;
    }
}

}  // namespace
