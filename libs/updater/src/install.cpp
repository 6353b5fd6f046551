// Atomic replacement of the running executable.
#include "install.hpp"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>
#include <type_traits>

#include "archive.hpp"

namespace kx71r::updater::detail {

namespace {

std::string package_manager_text(const std::filesystem::path& folder) {
    return "this copy of the program cannot update itself: its folder " + folder.string() +
           " is not writable by your user account (a system-wide install). Update it through the system's "
           "package manager instead.";
}

bool is_permission_error(int error) { return error == EACCES || error == EPERM || error == EROFS; }

// What this build is, as an ELF header says it.
using Ehdr = std::conditional_t<sizeof(void*) == 8, Elf64_Ehdr, Elf32_Ehdr>;
constexpr unsigned char NATIVE_CLASS = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
constexpr unsigned char NATIVE_DATA = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;
#if defined(__x86_64__)
constexpr unsigned NATIVE_MACHINE = EM_X86_64;
constexpr const char* NATIVE_NAME = "x86_64";
#elif defined(__aarch64__)
constexpr unsigned NATIVE_MACHINE = EM_AARCH64;
constexpr const char* NATIVE_NAME = "aarch64";
#elif defined(__arm__)
constexpr unsigned NATIVE_MACHINE = EM_ARM;
constexpr const char* NATIVE_NAME = "armv7";
#elif defined(__i386__)
constexpr unsigned NATIVE_MACHINE = EM_386;
constexpr const char* NATIVE_NAME = "i686";
#elif defined(__riscv)
constexpr unsigned NATIVE_MACHINE = EM_RISCV;
constexpr const char* NATIVE_NAME = "riscv64";
#else
#error "unknown target architecture"
#endif

// A signed package can still hold the wrong program (another machine's
// build, a script, a library): installed, it would replace a working
// program with one that does not start, and the restart would find out.
Result<void, std::string> check_native_program(int fd, std::string_view entry) {
    Ehdr h{};
    const ssize_t n = ::pread(fd, &h, sizeof h, 0);
    if (n < 0) return Err(std::string("cannot read the new program: ") + std::strerror(errno));
    const bool native = static_cast<std::size_t>(n) == sizeof h && std::memcmp(h.e_ident, ELFMAG, SELFMAG) == 0 &&
                        h.e_ident[EI_CLASS] == NATIVE_CLASS && h.e_ident[EI_DATA] == NATIVE_DATA &&
                        h.e_ident[EI_VERSION] == EV_CURRENT && h.e_version == EV_CURRENT &&
                        (h.e_type == ET_EXEC || h.e_type == ET_DYN) && h.e_machine == NATIVE_MACHINE;
    if (native) return {};
    return Err("the update package's " + std::string(entry) + " is not a program for this computer (a Linux " +
               NATIVE_NAME + " executable). Nothing was installed; try again later.");
}

}  // namespace

std::optional<std::string> owning_package(const std::filesystem::path& executable,
                                          const std::filesystem::path& dpkg_info) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const std::string as_given = executable.string();
    const fs::path canonical = fs::weakly_canonical(executable, ec);
    const std::string resolved = ec ? as_given : canonical.string();
    fs::directory_iterator it(dpkg_info, ec);
    if (ec) return std::nullopt;  // no dpkg on this system
    for (const auto& entry : it) {
        const fs::path& list = entry.path();
        if (list.extension() != ".list") continue;
        std::ifstream in(list);
        for (std::string line; std::getline(in, line);) {
            if (line != as_given && line != resolved) continue;
            std::string package = list.stem().string();
            if (const auto colon = package.find(':'); colon != std::string::npos) package.resize(colon);
            return package;
        }
    }
    return std::nullopt;
}

Result<void, std::string> check_replaceable(const std::filesystem::path& executable,
                                            const std::filesystem::path& dpkg_info) {
    const auto folder = executable.parent_path();
    if (::access(folder.c_str(), W_OK) != 0) {
        if (is_permission_error(errno)) return Err(package_manager_text(folder));
        return Err("cannot reach the program's folder " + folder.string() + ": " + std::strerror(errno));
    }
    if (auto package = owning_package(executable, dpkg_info)) {
        return Err("this copy of the program cannot update itself: " + executable.string() +
                   " belongs to the package " + *package +
                   ". Update it through the system's package manager instead.");
    }
    return {};
}

Result<void, std::string> install_from_archive(int archive_fd, std::string_view entry,
                                               const std::filesystem::path& executable, std::uint64_t max_bytes) {
    const auto folder = executable.parent_path();
    std::string temp = (folder / ('.' + executable.filename().string() + ".update-XXXXXX")).string();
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
    if (auto r = extract_entry(archive_fd, entry, fd, max_bytes); !r) return fail(r.error());
    if (auto r = check_native_program(fd, entry); !r) return fail(r.error());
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
