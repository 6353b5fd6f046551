// The production page as this build carries it: exactly one HTML file and
// one script, the script's hash source in the policy the page is served
// with, exact-path lookup and the response headers.
#include <gtest/gtest.h>

#include <string>

#include "kx71r/shell/assets.hpp"
#include "script_hash.hpp"
#include "vedo/app.hpp"

namespace {

std::string header(const kx71r::shell::AssetResponse& r, std::string_view name) {
    for (const auto& [n, v] : r.headers) {
        if (n == name) return v;
    }
    return "<absent>";
}

TEST(CarriedPage, OneHtmlFileAndOneHashedScript) {
    const auto page = vedo::carried_page();
    ASSERT_EQ(page.files.size(), 2u);
    std::string script;
    for (const auto& f : page.files) {
        if (f.path != "/index.html") script = std::string(f.path);
    }
    ASSERT_EQ(script.rfind("/assets/index-", 0), 0u) << script;
    ASSERT_EQ(script.substr(script.size() - 3), ".js");

    const kx71r::shell::AssetTable table(page.files);
    const auto js = kx71r::shell::serve_asset(table, script, "p");
    ASSERT_EQ(js.status, 200);
    ASSERT_EQ(page.script_hashes.size(), 1u);
    EXPECT_EQ(page.script_hashes[0], kx71r::shell::tools::sha256_source(js.body));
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
}

TEST(CarriedPage, ServedWithTypesAndThePolicyCarryingTheScriptHash) {
    const auto context = vedo::build_app_context(vedo::carried_page());
    const kx71r::shell::AssetTable table(context.assets.files);
    const std::string hash(context.assets.script_hashes[0]);
    const std::string policy =
        "default-src 'self'; connect-src 'self' ipc: ipc://localhost; script-src 'self' " + hash +
        "; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob: asset: asset://localhost; font-src 'self' data:";
    std::string script;
    for (const auto& f : context.assets.files) {
        if (f.path != "/index.html") script = std::string(f.path);
    }
    struct Case {
        std::string path;
        int status;
        std::string type;
    };
    const Case cases[] = {
        {"/", 200, "text/html; charset=utf-8"},
        {"/index.html", 200, "text/html; charset=utf-8"},
        {script, 200, "text/javascript; charset=utf-8"},
        {"/assets/", 404, "text/plain; charset=utf-8"},
        {"/favicon.ico", 404, "text/plain; charset=utf-8"},
        {"/INDEX.HTML", 404, "text/plain; charset=utf-8"},
        {"/../index.html", 404, "text/plain; charset=utf-8"},
    };
    for (const auto& c : cases) {
        const auto r = kx71r::shell::serve_asset(table, c.path, context.csp, context.window.page);
        EXPECT_EQ(r.status, c.status) << c.path;
        EXPECT_EQ(r.content_type, c.type) << c.path;
        EXPECT_EQ(header(r, "Content-Security-Policy"), policy) << c.path;
    }
}

}  // namespace
