// Linux: a hidraw node the user may not open. Without the udev rule the node
// belongs to root alone; the dialout group, which opens the tester's serial
// port, gives nothing here.
#include <unistd.h>

#include <cerrno>

#include "hid_access.hpp"

namespace kx71r::isp {

bool open_refused_for_permission(const std::string& path, int open_errno) {
    if (open_errno == EACCES || open_errno == EPERM) return true;
    // The library may have changed errno while it built its error text; the
    // node's own access answers the same question.
    return ::access(path.c_str(), R_OK | W_OK) != 0 && (errno == EACCES || errno == EPERM);
}

}  // namespace kx71r::isp
