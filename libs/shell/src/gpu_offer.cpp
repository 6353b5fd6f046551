#include "gpu_offer.hpp"

#include <unistd.h>

#include <string>
#include <system_error>

namespace kx71r::shell {
namespace {

// Drivers that make render nodes without drawing anything: buffers only,
// rendered into by a software GL.
bool draws_in_hardware(const std::string& driver) { return !driver.empty() && driver != "vgem"; }

}  // namespace

bool offers_hardware_rendering(const std::filesystem::path& dev_dri, const std::filesystem::path& sys_drm) {
    namespace fs = std::filesystem;
    std::error_code ec;
    for (fs::directory_iterator it(dev_dri, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string node = it->path().filename().string();
        if (node.rfind("renderD", 0) != 0) continue;
        if (::access(it->path().c_str(), R_OK | W_OK) != 0) continue;
        std::error_code link_error;
        const fs::path driver = fs::read_symlink(sys_drm / node / "device" / "driver", link_error);
        if (!link_error && draws_in_hardware(driver.filename().string())) return true;
    }
    return false;
}

}  // namespace kx71r::shell
