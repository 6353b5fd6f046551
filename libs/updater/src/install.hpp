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

// The program that says which package installed a file, looked up in PATH.
// Asked rather than dpkg's database read: the database's layout is dpkg's
// own business and changes between releases.
inline constexpr const char* DPKG_QUERY = "dpkg-query";

// The package that `dpkg-query -S` names as the owner of `executable`, as
// given or with its links resolved; nothing when dpkg knows no owner or the
// system has no dpkg-query (no dpkg, so no package manager to leave it to).
// Fails with the reason when dpkg-query ran but gave no answer.
Result<std::optional<std::string>, std::string> owning_package(const std::filesystem::path& executable,
                                                               const std::string& dpkg_query = DPKG_QUERY);

// Fails, with a text that points to the system's package manager, when this
// user cannot create files in the executable's folder (a system install), or
// when the package manager owns the executable: root can write into /usr/bin,
// but a file dpkg installed must change only through dpkg, or the next
// package upgrade or removal works on a file it does not know. When dpkg
// cannot say, nothing is replaced either.
Result<void, std::string> check_replaceable(const std::filesystem::path& executable,
                                            const std::string& dpkg_query = DPKG_QUERY);

// Replaces `executable` with the archive's entry `entry`, which must be an
// ELF executable for this machine of at most max_bytes; on failure the
// executable and its folder are left as they were.
Result<void, std::string> install_from_archive(int archive_fd, std::string_view entry,
                                               const std::filesystem::path& executable, std::uint64_t max_bytes);

}  // namespace kx71r::updater::detail
