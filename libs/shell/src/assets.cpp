// Asset lookup, Brotli decompression and the scheme's response headers.
#include "kx71r/shell/assets.hpp"

#include <algorithm>
#include <array>

#include <brotli/decode.h>

namespace kx71r::shell {

// Turns a request path into a full response: the path is looked up in a table, the stored Brotli
// bytes are decompressed for that request, and the media type comes from the extension. The
// constructor sorts the entries by path and removes repeats, and find relies on that order for its
// binary search. A missing asset or failed decompression becomes a plain-text response with status
// 404 or 500, which carries the policy header as well.
AssetTable::AssetTable(std::span<const Asset> assets) : assets_(assets.begin(), assets.end()) {
    // The stable sort keeps entries with equal paths in their given order and unique keeps the
    // first of each run, so the entry listed first wins. A plain sort would leave the winner
    // undefined.
    std::stable_sort(assets_.begin(), assets_.end(),
                     [](const Asset& a, const Asset& b) { return a.path < b.path; });
    auto dup = std::unique(assets_.begin(), assets_.end(),
                           [](const Asset& a, const Asset& b) { return a.path == b.path; });
    assets_.erase(dup, assets_.end());
}

// The result points into the table's own vector and is valid only while the table lives. Matching
// is exact and case-sensitive.
const Asset* AssetTable::find(std::string_view path) const noexcept {
    auto it = std::lower_bound(assets_.begin(), assets_.end(), path,
                               [](const Asset& a, std::string_view p) { return a.path < p; });
    // lower_bound stops at the first path not less than the one sought, which may be another path:
    // "/a" lands on "/a.js".
    if (it == assets_.end() || it->path != path) return nullptr;
    return &*it;
}

std::string_view mime_type_for(std::string_view path) noexcept {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kTypes{{
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".ico", "image/vnd.microsoft.icon"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".ttf", "font/ttf"},
        {".wasm", "application/wasm"},
        {".txt", "text/plain; charset=utf-8"},
    }};
    const auto slash = path.rfind('/');
    const auto dot = path.rfind('.');
    // A dot before the last slash belongs to a directory name: in "/v1.2/readme" the dot is at 3
    // and the slash at 5, so the file has no extension.
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
        return "application/octet-stream";
    }
    // The extension keeps its dot, as in the table, and is lowered for ASCII only, so "/Logo.PNG"
    // matches ".png" in any locale.
    std::string ext(path.substr(dot));
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
    for (const auto& [suffix, type] : kTypes) {
        if (ext == suffix) return type;
    }
    return "application/octet-stream";
}

std::optional<std::string> brotli_decompress(std::span<const std::uint8_t> data) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (state == nullptr) return std::nullopt;
    std::string out;
    std::array<std::uint8_t, 16384> chunk{};
    const std::uint8_t* next_in = data.data();
    std::size_t avail_in = data.size();
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    // Each pass reuses the whole chunk: 40000 bytes of output arrive as 16384, 16384 and 7232.
    // Empty input ends the loop with NEEDS_MORE_INPUT and so yields nullopt.
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        std::uint8_t* next_out = chunk.data();
        std::size_t avail_out = chunk.size();
        result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - avail_out);
    }
    BrotliDecoderDestroyInstance(state);
    // NEEDS_MORE_INPUT means the stream was cut short; trailing bytes after
    // the end of the stream mean the data is not what the table claims.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
    return out;
}

AssetResponse serve_asset(const AssetTable& table, std::string_view request_path, std::string_view csp,
                          std::string_view index_path) {
    AssetResponse response;
    response.headers.emplace_back("Content-Security-Policy", std::string(csp));
    // The mapped path also decides the media type below, so "/" is typed by the index file's
    // extension.
    const std::string_view path = request_path == "/" || request_path.empty() ? index_path : request_path;
    const Asset* asset = table.find(path);
    if (asset == nullptr) {
        response.status = 404;
        response.content_type = "text/plain; charset=utf-8";
        response.body = "not found";
        return response;
    }
    auto body = brotli_decompress(asset->brotli);
    if (!body) {
        response.status = 500;
        response.content_type = "text/plain; charset=utf-8";
        response.body = "corrupt asset";
        return response;
    }
    response.content_type = std::string(mime_type_for(path));
    response.body = std::move(*body);
    return response;
}

AssetResponse serve_asset(const AssetTable& table, std::string_view request_path,
                          const ContentSecurityPolicy& csp, std::string_view index_path) {
    // The path is mapped before policy_for runs because page hashes are matched by exact path; a
    // bare "/" would miss those listed for the index page.
    const std::string_view path = request_path == "/" || request_path.empty() ? index_path : request_path;
    return serve_asset(table, path, policy_for(csp, path), index_path);
}

}  // namespace kx71r::shell
