// Installing the program's new executable on Linux: taken out of the
// verified release archive, written beside the running executable, synced
// and renamed over it, so that the path holds the old or the new program
// and never a part of one. Called only after the signature has been checked.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kx71r/result.hpp"

namespace kx71r::updater::detail {

inline constexpr const char* DPKG_INFO_DIR = "/var/lib/dpkg/info";

// The package whose dpkg file list (`dpkg_info`/<package>[:<arch>].list)
// names `executable`, or nothing.
std::optional<std::string> owning_package(const std::filesystem::path& executable,
                                          const std::filesystem::path& dpkg_info = DPKG_INFO_DIR);

// Fails, with a text that points to the system's package manager, when this
// user cannot create files in the executable's folder (a system install), or
// when the package manager owns the executable: root can write into /usr/bin,
// but a file dpkg installed must change only through dpkg, or the next
// package upgrade or removal works on a file it does not know.
Result<void, std::string> check_replaceable(const std::filesystem::path& executable,
                                            const std::filesystem::path& dpkg_info = DPKG_INFO_DIR);

// Replaces `executable` with the archive's entry `entry`, which must be an
// ELF executable for this machine of at most max_bytes; on failure the
// executable and its folder are left as they were.
Result<void, std::string> install_from_archive(int archive_fd, std::string_view entry,
                                               const std::filesystem::path& executable, std::uint64_t max_bytes);

}  // namespace kx71r::updater::detail
