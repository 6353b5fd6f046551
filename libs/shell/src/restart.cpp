// Restarting the program in place. The checks of the program's file leave
// what exec would still refuse (a file that is no program, too little
// memory) to exec itself.
#include "kx71r/shell/restart.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

namespace kx71r::shell {
namespace {

// What remember_process_start recorded.
struct ProcessStart {
    std::string executable;
    std::vector<std::string> args;
};
ProcessStart& process_start() {
    static ProcessStart start;
    return start;
}

}  // namespace

void remember_process_start() {
    ProcessStart& start = process_start();
    if (!start.executable.empty()) return;
    std::error_code error;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) start.executable = exe.string();
    std::string raw;
    if (const int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC); fd >= 0) {
        char chunk[4096];
        ssize_t n = 0;
        while ((n = ::read(fd, chunk, sizeof chunk)) > 0 || (n < 0 && errno == EINTR)) {
            if (n > 0) raw.append(chunk, static_cast<std::size_t>(n));
        }
        ::close(fd);
        std::string current;
        for (const char c : raw) {
            if (c == '\0') {
                start.args.push_back(current);
                current.clear();
            } else {
                current.push_back(c);
            }
        }
    }
}

std::string restart_process() {
    const ProcessStart& start = process_start();
    if (start.executable.empty() || start.args.empty()) return RESTART_NOT_RECORDED;
    std::vector<std::string> args = start.args;
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::fflush(nullptr);
    // GTK, WebKit and libraries open descriptors without close-on-exec; none
    // may pass into the new image. Marked rather than closed, so that a
    // failed exec leaves this process intact.
    if (::close_range(3u, UINT_MAX, CLOSE_RANGE_CLOEXEC) != 0) {
        for (int fd = 3; fd < 65536; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    ::execv(start.executable.c_str(), argv.data());
    return restart_failure_text(start.executable, errno);
}

const std::string& recorded_executable() { return process_start().executable; }

std::optional<std::string> refuse_restart_target(const std::string& executable) {
    if (executable.empty()) return std::string(RESTART_NOT_RECORDED);
    struct stat info {};
    if (::stat(executable.c_str(), &info) != 0) {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR) {
            return "cannot restart: " + executable + " is missing; reinstall the program";
        }
        return restart_failure_text(executable, error);
    }
    if (!S_ISREG(info.st_mode) || ::access(executable.c_str(), X_OK) != 0) {
        return "cannot restart: " + executable + " is not an executable file; reinstall the program";
    }
    return std::nullopt;
}

std::string restart_failure_text(const std::string& executable, int error) {
    return "cannot restart " + executable + ": " + std::strerror(error) + "; close the program and start it again";
}

}  // namespace kx71r::shell
