// build_app_context: the compiled-in configuration as one record.
#include "vedo/app_context.hpp"

#include "kx71r/version.hpp"
#include "vedo/identity.hpp"
#include "vedo/window_icon.hpp"

namespace vedo {

using kx71r::shell::Json;

// Takes both origins as parameters, so one directive list can be rendered for different
// pseudo-origins. The vector's order is the order in the policy text, so moving an entry changes
// the rendered string.
std::vector<kx71r::shell::CspDirective> csp_directives(std::string_view ipc_origin, std::string_view asset_origin) {
    return {
        {"default-src", {"'self'"}},
        {"connect-src", {"'self'", "ipc:", std::string(ipc_origin)}},
        {"script-src", {"'self'"}},
        {"style-src", {"'self'", "'unsafe-inline'"}},
        {"img-src", {"'self'", "data:", "blob:", "asset:", std::string(asset_origin)}},
        {"font-src", {"'self'", "data:"}},
    };
}

AppContext build_app_context(kx71r::shell::CarriedAssets assets) {
    AppContext c;
    c.identity = Identity{std::string(PRODUCT_NAME), std::string(EXECUTABLE_NAME), kx71r::PRODUCT_VERSION,
                          std::string(APP_IDENTIFIER)};

    // Only what differs from the shell's defaults is set.
    c.window.title = std::string(PRODUCT_NAME);
    c.window.inner_size = {1200, 850};
    c.window.min_inner_size = kx71r::shell::Size{900, 600};
    // The icon is square, so one constant supplies both sides, and the RGBA array must hold side *
    // side * 4 bytes, which is 4096 for 32 by 32.
    c.window.icon = kx71r::shell::WindowIcon{WINDOW_ICON_SIZE, WINDOW_ICON_SIZE, WINDOW_ICON_RGBA};

    c.csp.directives = csp_directives(kx71r::shell::IPC_ORIGIN, kx71r::shell::ASSET_ORIGIN);
    // A hash or nonce would switch 'unsafe-inline' off, and the page's style
    // element and its styling engine's inserted styles need it.
    c.csp.never_extend = {"style-src"};
    for (auto h : assets.script_hashes) c.csp.script_hashes.emplace_back(h);
    for (const auto& page : assets.page_hashes) {
        // Builds owned strings from this page's hashes, then moves them in beside the path they
        // belong to. A page without hashes still gets an entry, with an empty list.
        std::vector<std::string> hashes(page.hashes.begin(), page.hashes.end());
        c.csp.page_script_hashes.emplace_back(std::string(page.path), std::move(hashes));
    }

    c.packaging_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                         "icons/icon.ico"};

    c.facility_settings = Json::object();
    // Json::array keeps "endpoints" a list although it holds a single address.
    c.facility_settings["updater"] = Json{{"endpoints", Json::array({std::string(UPDATE_ENDPOINT)})},
                                          {"pubkey", std::string(UPDATER_PUBKEY)},
                                          {"windows", Json{{"installMode", "passive"}}}};

    // The version is given here as three numbers and in the identity as text. Both come from the
    // kx71r version constants, 0.1.4 and {0, 1, 4} for example.
    c.package = PackageInfo{std::string(PRODUCT_NAME),
                            {static_cast<unsigned>(kx71r::PRODUCT_VERSION_MAJOR),
                             static_cast<unsigned>(kx71r::PRODUCT_VERSION_MINOR),
                             static_cast<unsigned>(kx71r::PRODUCT_VERSION_PATCH)},
                            "KX71R Vedo - developer terminal for the TESSOLUX KX71R keypad/LED tester",
                            std::string(EXECUTABLE_NAME),
                            "TESSOLUX"};

    // Throws std::logic_error when the compiled-in capability names an unknown module or
    // permission, so no context is built from a mistaken one.
    c.permissions = resolve_permissions(permission_manifests(), main_capability());
    c.assets = assets;
    return c;
}

}  // namespace vedo
