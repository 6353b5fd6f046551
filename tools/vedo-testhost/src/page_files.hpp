// The built page as the host serves it: which file a request path names
// (never one outside the page folder), its media type, and the page's
// content security policy.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace testhost {

// Sent with every page file: the program's own policy without the window's
// pseudo-origins, since here the page and its calls share one origin. Inline
// styles stay allowed because the page's styling engine inserts style elements.
inline constexpr std::string_view PAGE_CONTENT_SECURITY_POLICY =
    "default-src 'self'; connect-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob:; font-src 'self' data:";

// The regular file under `root` (a canonical directory) that the decoded URL
// path names: "/" and paths ending in "/" mean their index.html. Nothing for
// a missing file, a directory, or any path that leads outside `root`, by ".."
// or through a symbolic link.
std::optional<std::filesystem::path> resolve_page_file(const std::filesystem::path& root,
                                                       std::string_view url_path);

// The Content-Type for a file name; application/octet-stream when unknown.
std::string media_type(const std::filesystem::path& file);

}  // namespace testhost
