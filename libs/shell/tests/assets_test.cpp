// Asset table lookup, Brotli decoding and the scheme's response headers,
// against a table made by the embedding tool from the test page.
#include <gtest/gtest.h>

#include <brotli/encode.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kx71r/shell/assets.hpp"
#include "kx71r/shell/csp.hpp"
#include "script_hash.hpp"

// Tests how a table of Brotli-compressed files becomes HTTP-like answers. Most cases build an
// AssetTable, from the embedded test page or from hand-made bytes, and pass it with a path and a
// policy to serve_asset, then check status, type, body and the Content-Security-Policy header. The
// policy is either ready text or a ContentSecurityPolicy, whose text then depends on the path. The
// remaining cases check script hashing, the embedded hash records and policy building by
// themselves. The function declared here is defined in another translation unit, so it must stay
// outside the anonymous namespace.
kx71r::shell::CarriedAssets test_page_assets();

namespace {

using kx71r::shell::Asset;
using kx71r::shell::AssetTable;

constexpr std::string_view kCsp = "default-src 'self'; script-src 'self'";

std::vector<std::uint8_t> compress(const std::string& text) {
    // The buffer starts at the encoder's worst case, since the one-shot call fails rather than
    // grows it. `size` goes in as the capacity and comes back as the bytes written, which the
    // resize below cuts to.
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
    std::size_t size = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                      reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()));
    out.resize(size);
    return out;
}

// Returns the first header whose name matches exactly, case included. The marker for a missing
// header keeps it distinct from one that is present but empty.
std::string header(const kx71r::shell::AssetResponse& r, std::string_view name) {
    for (const auto& [n, v] : r.headers) {
        if (n == name) return v;
    }
    return "<absent>";
}

TEST(AssetTable, FindsOnlyExactPaths) {
    const AssetTable table(test_page_assets().files);
    EXPECT_EQ(table.size(), 2u);
    EXPECT_NE(table.find("/index.html"), nullptr);
    EXPECT_NE(table.find("/test.js"), nullptr);
    // The table normalises nothing: no case folding, no query stripping, no percent-decoding (%74
    // is `t`). Even "/" misses here, because mapping it to the index page is the work of
    // serve_asset.
    for (std::string_view miss : {"", "/", "index.html", "/INDEX.html", "/index.html/", "/index.htm",
                                  "//index.html", "/./index.html", "/test.js?x=1", "/%74est.js"}) {
        EXPECT_EQ(table.find(miss), nullptr) << miss;
    }
}

TEST(AssetTable, FirstOfDuplicatePathsWins) {
    static const std::uint8_t a[] = {1};
    static const std::uint8_t b[] = {2};
    const Asset assets[] = {{"/x", b}, {"/a", a}, {"/x", a}};
    const AssetTable table(assets);
    ASSERT_NE(table.find("/x"), nullptr);
    // Comparing addresses rather than contents shows that the entry still views the caller's
    // array, so those bytes must outlive the table. Of the three entries two share "/x", hence a
    // size of 2.
    EXPECT_EQ(table.find("/x")->brotli.data(), b);
    EXPECT_EQ(table.size(), 2u);
}

TEST(MimeType, ByExtension) {
    // The extension is matched without regard to case (/A.JS), and a dot in a directory name
    // (/dir.d/file) does not count as one. Unknown or absent extensions fall back to
    // application/octet-stream.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"/index.html", "text/html; charset=utf-8"},
        {"/assets/index-C7Ll_8Wd.js", "text/javascript; charset=utf-8"},
        {"/A.JS", "text/javascript; charset=utf-8"},
        {"/s.css", "text/css; charset=utf-8"},
        {"/i.svg", "image/svg+xml"},
        {"/i.png", "image/png"},
        {"/f.woff2", "font/woff2"},
        {"/f.woff", "font/woff"},
        {"/x.json", "application/json"},
        {"/x.wasm", "application/wasm"},
        {"/noext", "application/octet-stream"},
        {"/dir.d/file", "application/octet-stream"},
        {"/x.exe", "application/octet-stream"},
    };
    for (const auto& [path, type] : cases) EXPECT_EQ(kx71r::shell::mime_type_for(path), type) << path;
}

TEST(ServeAsset, AnswersWithTypeBodyAndPolicy) {
    const AssetTable table(test_page_assets().files);
    struct Case {
        std::string_view path;
        int status;
        std::string_view type;
        std::string_view body_contains;
    };
    const Case cases[] = {
        {"/", 200, "text/html; charset=utf-8", "<script type=\"module\" src=\"/test.js\">"},
        {"/index.html", 200, "text/html; charset=utf-8", "KX71R Vedo test page\xE2\x80\xA6"},
        {"/test.js", 200, "text/javascript; charset=utf-8", "__KX71R_SHELL__"},
        {"/missing.js", 404, "text/plain; charset=utf-8", "not found"},
        {"/index.html/", 404, "text/plain; charset=utf-8", "not found"},
    };
    for (const auto& c : cases) {
        const auto r = kx71r::shell::serve_asset(table, c.path, kCsp);
        EXPECT_EQ(r.status, c.status) << c.path;
        EXPECT_EQ(r.content_type, c.type) << c.path;
        EXPECT_NE(r.body.find(c.body_contains), std::string::npos) << c.path;
        // Checked for the 404 answers too: an error body needs the policy as much as a page does.
        EXPECT_EQ(header(r, "Content-Security-Policy"), kCsp) << c.path;
    }
}

TEST(ServeAsset, CorruptAssetIsAServerErrorNotGarbage) {
    const auto good = compress("<html>hello</html>");
    // One byte short, so the stream never reaches its end; the next variant is a complete stream
    // with one byte too many. Both must fail, which means the decoder has to finish exactly at the
    // end of the input.
    const std::vector<std::uint8_t> cut(good.begin(), good.end() - 1);
    std::vector<std::uint8_t> trailing = good;
    trailing.push_back(0x00);
    const std::vector<std::uint8_t> noise = {0xde, 0xad, 0xbe, 0xef, 0x01, 0x02};
    const Asset assets[] = {{"/cut.html", cut}, {"/trailing.html", trailing}, {"/noise.html", noise},
                            {"/empty.html", {}}};
    const AssetTable table(assets);
    for (std::string_view path : {"/cut.html", "/trailing.html", "/noise.html", "/empty.html"}) {
        const auto r = kx71r::shell::serve_asset(table, path, kCsp);
        EXPECT_EQ(r.status, 500) << path;
        EXPECT_EQ(header(r, "Content-Security-Policy"), kCsp) << path;
    }
}

TEST(BrotliDecompress, RoundTripsLargerThanOneChunk) {
    std::string text;
    // Makes over a million characters, so the output has to be collected in several pieces. The
    // largest product, 199999 * 7919 = 1583792081, still fits a 32-bit int.
    for (int i = 0; i < 200000; ++i) text += std::to_string(i * 7919 % 100003) + ',';
    const auto packed = compress(text);
    const auto out = kx71r::shell::brotli_decompress(packed);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, text);
}

TEST(ServeAsset, IndexPathIsConfigurable) {
    const AssetTable table(test_page_assets().files);
    // The fourth argument replaces the default index path, so "/" now yields the script and its
    // type.
    const auto r = kx71r::shell::serve_asset(table, "/", kCsp, "/test.js");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type, "text/javascript; charset=utf-8");
}

TEST(ScriptHash, KnownAnswers) {
    // SHA-256 test vectors, written as policy hash sources.
    EXPECT_EQ(kx71r::shell::tools::sha256_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
    EXPECT_EQ(kx71r::shell::tools::sha256_source("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
    // 53 is 8 characters for the opening quote and `sha256-`, 44 for the Base64 of 32 bytes, and 1
    // for the closing quote. The length is the same whatever the input size.
    EXPECT_EQ(kx71r::shell::tools::sha256_source(std::string(1000, 'x')).size(), 53u);
}

TEST(CarriedAssets, EmbeddingRecordsTheScriptHashAndThePage) {
    const auto carried = test_page_assets();
    // Binary mode keeps the bytes as they are on disk; a translated line ending would change the
    // hash.
    std::ifstream in(KX71R_TEST_PAGE_DIR "/test.js", std::ios::binary);
    std::ostringstream script;
    script << in.rdbuf();
    // A file that could not be opened also leaves the text empty, so this stops the test before it
    // compares a meaningless hash.
    ASSERT_FALSE(script.str().empty());
    ASSERT_EQ(carried.script_hashes.size(), 1u);
    EXPECT_EQ(carried.script_hashes[0], kx71r::shell::tools::sha256_source(script.str()));
    ASSERT_EQ(carried.page_hashes.size(), 1u);
    EXPECT_EQ(carried.page_hashes[0].path, "/index.html");
    // A page without script hashes of its own is still listed, with an empty list.
    EXPECT_TRUE(carried.page_hashes[0].hashes.empty());
}

TEST(ServeAsset, EveryResponseCarriesThePolicyWithTheScriptHash) {
    using kx71r::shell::ContentSecurityPolicy;
    ContentSecurityPolicy csp;
    csp.directives = {{"default-src", {"'self'"}},
                      {"script-src", {"'self'"}},
                      {"style-src", {"'self'", "'unsafe-inline'"}}};
    // style-src is fixed here, so the hashes may go only into script-src. The shared hash comes
    // first, then the one for the requested page.
    csp.never_extend = {"style-src"};
    csp.script_hashes = {"'sha256-AAA='"};
    csp.page_script_hashes = {{"/index.html", {"'sha256-BBB='"}}};
    const AssetTable table(test_page_assets().files);
    const std::string with_page =
        "default-src 'self'; script-src 'self' 'sha256-AAA=' 'sha256-BBB='; style-src 'self' 'unsafe-inline'";
    const std::string shared_only =
        "default-src 'self'; script-src 'self' 'sha256-AAA='; style-src 'self' 'unsafe-inline'";
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"/", with_page},            // the page root is index.html
        {"/index.html", with_page},
        {"/test.js", shared_only},
        {"/missing.html", shared_only},
    };
    for (const auto& [path, expected] : cases) {
        EXPECT_EQ(header(kx71r::shell::serve_asset(table, path, csp), "Content-Security-Policy"), expected) << path;
    }
}

TEST(PolicyFor, ExtendsOnlyAnExistingScriptSrcAndNeverAFixedOne) {
    using kx71r::shell::ContentSecurityPolicy;
    ContentSecurityPolicy csp;
    csp.directives = {{"default-src", {"'self'"}}, {"style-src", {"'self'"}}};
    csp.script_hashes = {"'sha256-AAA='"};
    // No script-src: adding one would narrow the default-src fallback.
    EXPECT_EQ(kx71r::shell::policy_for(csp, "/index.html"), "default-src 'self'; style-src 'self'");

    // Appended last, so it also comes last in the text: directives keep their given order.
    csp.directives.push_back({"script-src", {"'self'", "'sha256-AAA='"}});
    EXPECT_EQ(kx71r::shell::policy_for(csp, "/index.html"),
              "default-src 'self'; style-src 'self'; script-src 'self' 'sha256-AAA='")
        << "a source already present is not repeated";

    // With script-src fixed, the new CCC hash must not appear, while the AAA source written into
    // the directive itself stays.
    csp.never_extend = {"script-src"};
    csp.script_hashes = {"'sha256-CCC='"};
    EXPECT_EQ(kx71r::shell::policy_for(csp, "/index.html"),
              "default-src 'self'; style-src 'self'; script-src 'self' 'sha256-AAA='");
    EXPECT_EQ(kx71r::shell::policy_text({}), "");
}

}  // namespace
