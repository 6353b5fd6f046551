// The page's compiled-in files: a table of Brotli-compressed bytes by exact
// path, and the response the window's URI scheme gives for a request path.
// Engine-neutral: nothing here includes a GTK or WebKit header.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kx71r/shell/csp.hpp"

namespace kx71r::shell {

// One carried file. Both views point at static storage (generated tables).
struct Asset {
    std::string_view path;                    // "/index.html", "/assets/x.js"
    std::span<const std::uint8_t> brotli;     // the file, Brotli-compressed
};

// The hash sources of one HTML file's own inline scripts.
struct PageHashes {
    std::string_view path;
    std::span<const std::string_view> hashes;
};

// Everything the build carries of the page, as kx71r_embed_assets generates
// it: the compressed files, the hash sources ("'sha256-…'") of the scripts
// every page may run, and each HTML file's own. Static storage throughout.
struct CarriedAssets {
    std::span<const Asset> files;
    std::span<const std::string_view> script_hashes;
    std::span<const PageHashes> page_hashes;
};

class AssetTable {
public:
    AssetTable() = default;
    // Later duplicates of a path are ignored; the first entry wins.
    explicit AssetTable(std::span<const Asset> assets);

    // Exact match only: no directory index, no case folding, no decoding.
    const Asset* find(std::string_view path) const noexcept;
    std::size_t size() const noexcept { return assets_.size(); }

private:
    std::vector<Asset> assets_;  // sorted by path
};

// The Content-Type for a path, chosen by its extension;
// "application/octet-stream" when the extension is unknown.
std::string_view mime_type_for(std::string_view path) noexcept;

// The whole decompressed stream, or nothing when the data is not a complete,
// valid Brotli stream.
std::optional<std::string> brotli_decompress(std::span<const std::uint8_t> data);

struct AssetResponse {
    int status = 200;
    std::string content_type;
    // Besides Content-Type; always holds the content security policy.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// What the scheme handler answers for a request path: the page root "/" is
// `index_path`; anything else must name a carried file exactly (404 if not,
// 500 if its bytes do not decompress). Every response, errors included,
// carries `csp` as its Content-Security-Policy header.
AssetResponse serve_asset(const AssetTable& table, std::string_view request_path,
                          std::string_view csp, std::string_view index_path = "/index.html");

// The same with the policy that policy_for() gives for the served path
// (the page root counts as `index_path`).
AssetResponse serve_asset(const AssetTable& table, std::string_view request_path,
                          const ContentSecurityPolicy& csp, std::string_view index_path = "/index.html");

}  // namespace kx71r::shell
