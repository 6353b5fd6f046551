// One-line human-readable text of a frame, for the raw-frame log.
#pragma once

#include <string>

#include "kx71r/frame.hpp"

namespace kx71r {

// Never fails; the text is valid UTF-8 whatever the device sent.
std::string describe_frame(const Frame& frame);

}  // namespace kx71r
