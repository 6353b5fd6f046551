// The shell's user scripts (the bridge's two halves and the facilities' page
// scripts) and the names the bridge shares with the native side.
#pragma once

namespace kx71r::shell::detail {

// Must match what CMake substitutes into page_bridge_world.js.
inline constexpr const char* kMessageHandlerName = "kx71r";
inline constexpr const char* kBridgeWorldName = "kx71r-shell";

extern const char* const kPageBridgeScript;       // page world
extern const char* const kPageBridgeWorldScript;  // isolated world
extern const char* const kOpenerPageScript;       // page world, opener facility
extern const char* const kDialogPageScript;       // page world, dialog facility

}  // namespace kx71r::shell::detail
