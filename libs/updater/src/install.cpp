// Atomic replacement of the running executable.
#include "install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "archive.hpp"

namespace kx71r::updater::detail {

namespace {

std::string package_manager_text(const std::filesystem::path& folder) {
    return "this copy of the program cannot update itself: its folder " + folder.string() +
           " is not writable by your user account (a system-wide install). Update it through the system's "
           "package manager instead.";
}

bool is_permission_error(int error) { return error == EACCES || error == EPERM || error == EROFS; }

}  // namespace

Result<void, std::string> check_replaceable(const std::filesystem::path& executable) {
    const auto folder = executable.parent_path();
    if (::access(folder.c_str(), W_OK) != 0) {
        if (is_permission_error(errno)) return Err(package_manager_text(folder));
        return Err("cannot reach the program's folder " + folder.string() + ": " + std::strerror(errno));
    }
    return {};
}

Result<void, std::string> install_from_archive(int archive_fd, std::string_view entry,
                                               const std::filesystem::path& executable) {
    const auto folder = executable.parent_path();
    std::string temp = (folder / ("." + executable.filename().string() + ".update-XXXXXX")).string();
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        if (is_permission_error(errno)) return Err(package_manager_text(folder));
        return Err("cannot write into " + folder.string() + ": " + std::strerror(errno));
    }
    const auto fail = [&](std::string why) {
        ::close(fd);
        ::unlink(temp.c_str());
        return Err(std::move(why));
    };
    if (auto r = extract_entry(archive_fd, entry, fd); !r) return fail(r.error());
    // The new program keeps the old one's permission bits.
    struct stat old {};
    const mode_t mode = ::stat(executable.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0755;
    if (::fchmod(fd, mode) != 0) return fail(std::string("cannot set the new program's mode: ") + std::strerror(errno));
    if (::fsync(fd) != 0) return fail(std::string("cannot sync the new program: ") + std::strerror(errno));
    if (::close(fd) != 0) {
        ::unlink(temp.c_str());
        return Err(std::string("cannot write the new program: ") + std::strerror(errno));
    }
    if (::rename(temp.c_str(), executable.c_str()) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        return Err("cannot replace " + executable.string() + ": " + std::strerror(error));
    }
    // The rename itself is durable only once the folder is synced.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

}  // namespace kx71r::updater::detail
