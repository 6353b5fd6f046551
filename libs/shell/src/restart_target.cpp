// The restart's checks of the program's file. What exec would still refuse
// (a file that is no program, too little memory) is left to exec itself.
#include "restart_target.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kx71r::shell {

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
