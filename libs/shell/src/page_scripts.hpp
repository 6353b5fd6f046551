// The two user scripts of the page bridge and the names they share with the
// native side.
#pragma once

namespace kx71r::shell::detail {

// Must match what CMake substitutes into page_bridge_world.js.
inline constexpr const char* kMessageHandlerName = "kx71r";
inline constexpr const char* kBridgeWorldName = "kx71r-shell";

extern const char* const kPageBridgeScript;       // page world
extern const char* const kPageBridgeWorldScript;  // isolated world

}  // namespace kx71r::shell::detail
