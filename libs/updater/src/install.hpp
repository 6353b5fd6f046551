// Installing the program's new executable on Linux: taken out of the
// verified release archive, written beside the running executable, synced
// and renamed over it, so that the path holds the old or the new program
// and never a part of one. Called only after the signature has been checked.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "kx71r/result.hpp"

namespace kx71r::updater::detail {

// Fails, with a text that points to the system's package manager, when this
// user cannot create files in the executable's folder (a system install).
Result<void, std::string> check_replaceable(const std::filesystem::path& executable);

// Replaces `executable` with the archive's entry `entry`; on failure the
// executable and its folder are left as they were.
Result<void, std::string> install_from_archive(int archive_fd, std::string_view entry,
                                               const std::filesystem::path& executable);

}  // namespace kx71r::updater::detail
