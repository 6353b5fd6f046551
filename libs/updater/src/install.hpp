// Installing the program's new executable on Linux: taken out of the
// verified release archive, written beside the running executable, synced
// and renamed over it, so that the path holds the old or the new program
// and never a part of one. Called only after the signature has been checked.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kx71r/result.hpp"

namespace kx71r::updater::detail {

// The program that says which package installed a file, and how long it
// may take to say so. Asked rather than dpkg's database read: the
// database's layout is dpkg's own business and changes between releases.
// Run by its absolute path, never looked up in PATH: a PATH without /usr/bin
// would otherwise make a package's file look like nobody's. The tests point
// `program` at a stand-in.
struct DpkgQuery {
    std::filesystem::path program = "/usr/bin/dpkg-query";
    // dpkg-query -S reads every installed package's file list: under a
    // second with a warm cache, a few seconds from a cold disk. One that has
    // not answered in this time (a hung mount, a stopped process) is no
    // answer, and the update is refused rather than left waiting.
    std::chrono::milliseconds time_limit = std::chrono::seconds(30);
};

// dpkg-query -S takes a pattern (fnmatch's, when it holds a wildcard
// character): `path` with each of those characters, and the escape
// character, escaped to stand for itself.
std::string dpkg_pattern(const std::string& path);

// The package that `dpkg-query -S` names as the owner of `executable`, as
// given or with its links resolved; nothing when dpkg knows no owner or the
// system has no dpkg-query (no dpkg, so no package manager to leave it to).
// Fails with the reason when dpkg-query ran but gave no answer: an error, a
// signal, or no end within its time limit (it is then killed and reaped).
Result<std::optional<std::string>, std::string> owning_package(const std::filesystem::path& executable,
                                                               const DpkgQuery& dpkg_query = {});

// Fails, with a text that points to the system's package manager, when this
// user cannot create files in the executable's folder (a system install), or
// when the package manager owns the executable: root can write into /usr/bin,
// but a file dpkg installed must change only through dpkg, or the next
// package upgrade or removal works on a file it does not know. When dpkg
// cannot say, nothing is replaced either.
Result<void, std::string> check_replaceable(const std::filesystem::path& executable,
                                            const DpkgQuery& dpkg_query = {});

// Replaces `executable` with the archive's entry `entry`, which must be an
// ELF executable for this machine of at most max_bytes; on failure the
// executable and its folder are left as they were.
Result<void, std::string> install_from_archive(int archive_fd, std::string_view entry,
                                               const std::filesystem::path& executable, std::uint64_t max_bytes);

}  // namespace kx71r::updater::detail
