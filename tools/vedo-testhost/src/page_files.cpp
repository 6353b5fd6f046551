// Path resolution and media types of the served page.
#include "page_files.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <system_error>
#include <utility>

namespace testhost {

namespace fs = std::filesystem;

std::optional<fs::path> resolve_page_file(const fs::path& root, std::string_view url_path) {
    if (url_path.find('\0') != std::string_view::npos) return std::nullopt;

    std::string relative(url_path);
    relative.erase(0, relative.find_first_not_of('/'));
    if (relative.empty() || relative.back() == '/') relative += "index.html";

    const fs::path normal = fs::path(relative).lexically_normal();
    if (normal.is_absolute() || normal.empty() || *normal.begin() == "..") return std::nullopt;

    // Symbolic links are resolved before the containment check, so a link
    // inside the folder cannot hand out a file from elsewhere.
    std::error_code ec;
    const fs::path file = fs::canonical(root / normal, ec);
    if (ec) return std::nullopt;
    const fs::path inside = file.lexically_relative(root);
    if (inside.empty() || *inside.begin() == ".." || inside.is_absolute()) return std::nullopt;
    if (!fs::is_regular_file(file, ec)) return std::nullopt;
    return file;
}

std::string media_type(const fs::path& file) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 20> TYPES{{
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".webmanifest", "application/manifest+json"},
        {".txt", "text/plain; charset=utf-8"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".ico", "image/x-icon"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},
        {".wasm", "application/wasm"},
    }};
    std::string ext = file.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& [known, type] : TYPES) {
        if (ext == known) return std::string(type);
    }
    return "application/octet-stream";
}

}  // namespace testhost
