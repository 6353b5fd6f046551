#include "kx71r/os_error.hpp"

#include <cstring>

#include <fmt/format.h>

namespace kx71r {

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

}  // namespace kx71r
