// The text of a system error number as the program's messages write it.
#pragma once

#include <string>

namespace kx71r {

// "No such file or directory (os error 2)".
std::string os_error_text(int err);

}  // namespace kx71r
