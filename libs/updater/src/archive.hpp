// Reading one file out of the program's release archive (a gzip-compressed
// tar). Only regular files are taken; the entry's name is matched, never used
// as a path, so no name in the archive can place bytes anywhere else.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kx71r/result.hpp"

namespace kx71r::updater::detail {

// Writes the bytes of the regular file `entry` ("bin/kx71r-term") to out_fd.
// The entry may lie at the archive's top level or inside one top-level
// folder ("kx71r-term-0.2.0-linux-x86_64/bin/kx71r-term"). An entry larger
// than max_bytes is refused before anything is written: a small archive can
// unpack into gigabytes. The archive is read from archive_fd's offset 0;
// archive_fd itself is not moved or closed.
Result<void, std::string> extract_entry(int archive_fd, std::string_view entry, int out_fd, std::uint64_t max_bytes);

}  // namespace kx71r::updater::detail
