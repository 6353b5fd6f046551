// The program's identity: the names that folders, files and windows are
// called by. Changing one of them moves the user's log folder.
#pragma once

#include <string_view>

namespace vedo {

// Reverse-domain identifier; names the application's data folder.
inline constexpr std::string_view APP_IDENTIFIER = "com.tessolux.kx71r-vedo";
inline constexpr std::string_view PRODUCT_NAME = "KX71R Vedo";
inline constexpr std::string_view EXECUTABLE_NAME = "kx71r-term";

}  // namespace vedo
