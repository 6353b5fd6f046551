// The content-security-policy hash source of a script: "'sha256-" followed by
// the base64 of the SHA-256 of its bytes and a closing quote (53 characters).
#pragma once

#include <string>
#include <string_view>

namespace kx71r::shell::tools {

std::string sha256_source(std::string_view bytes);

}  // namespace kx71r::shell::tools
