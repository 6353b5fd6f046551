// What the compositing choice reads of the machine, against made-up device
// and driver folders.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "gpu_offer.hpp"
#include "kx71r/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using kx71r::shell::offers_hardware_rendering;

// One entry of the made-up machine. A node without a driver still gets its device folder, so the
// case tests a missing link and not a missing folder.
struct Node {
    std::string name;    // under /dev/dri
    std::string driver;  // the driver's folder name; empty: no driver link
};

struct Case {
    const char* what;
    std::vector<Node> nodes;
    bool hardware;
};

TEST(GpuOffer, OnlyARenderNodeWithARealDriverCounts) {
    const std::vector<Case> cases{
        {"no render node at all (a container, a server, Xvfb on a bare machine)", {}, false},
        {"a display node only", {{"card0", "i915"}}, false},
        {"a render node of a GPU driver", {{"card0", "i915"}, {"renderD128", "i915"}}, true},
        {"a render node of the virtual GEM driver", {{"renderD128", "vgem"}}, false},
        {"a render node whose driver is unknown", {{"renderD128", ""}}, false},
        {"a virtual one, then a GPU", {{"renderD128", "vgem"}, {"renderD129", "amdgpu"}}, true},
    };
    for (const auto& c : cases) {
        // Each case builds its own machine, so nodes of an earlier one can't count.
        const kx71r::testing::TempDir dir("kx71r-gpu");
        const fs::path& root = dir.path();
        fs::create_directories(root / "dev");
        for (const auto& node : c.nodes) {
            // An ordinary file stands in for the device node, since making a real one needs
            // privileges.
            std::ofstream(root / "dev" / node.name).put('\0');
            const fs::path device = root / "sys" / node.name / "device";
            fs::create_directories(device);
            if (!node.driver.empty()) {
                // Two nodes may share a driver, as card0 and renderD128 do with i915; an existing
                // folder is no error here.
                fs::create_directories(root / "drivers" / node.driver);
                // The driver's name is found only in the link's target: device/driver points to
                // drivers/i915.
                fs::create_directory_symlink(root / "drivers" / node.driver, device / "driver");
            }
        }
        EXPECT_EQ(offers_hardware_rendering(root / "dev", root / "sys"), c.hardware) << c.what;
    }
    // Missing folders mean no hardware rendering, not an exception.
    EXPECT_FALSE(offers_hardware_rendering("/nonexistent/dri", "/nonexistent/drm"));
}

}  // namespace
