// Path resolution and media types of the served page.
#include "page_files.hpp"

#include <system_error>
#include <utility>

#include "kx71r/shell/assets.hpp"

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
    // The window serves the page with the same table.
    return std::string(kx71r::shell::mime_type_for(file.string()));
}

}  // namespace testhost
