// The platform's answer to one question about a HID device node that did not
// open: was it refused for lack of permission? One file per platform.
#pragma once

#include <string>

namespace kx71r::isp {

// `open_errno` is errno as the failed hid_open_path left it.
bool open_refused_for_permission(const std::string& path, int open_errno);

}  // namespace kx71r::isp
