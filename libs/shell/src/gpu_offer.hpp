// Whether the machine offers a GPU the webview can render with. Without one,
// the engine's accelerated compositing runs on a software GL and costs more
// than it saves: about a hundred MiB in the web process and several times
// the CPU per drawn frame. Engine-neutral, so it is tested without a display.
#pragma once

#include <filesystem>

namespace kx71r::shell {

// True when `dev_dri` holds a render node (renderD*) this process may open
// for reading and writing whose kernel driver, as `sys_drm`/<node>/device/
// driver names it, draws in hardware.
bool offers_hardware_rendering(const std::filesystem::path& dev_dri = "/dev/dri",
                               const std::filesystem::path& sys_drm = "/sys/class/drm");

}  // namespace kx71r::shell
