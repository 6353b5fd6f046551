// The program's compiled-in configuration, handed to the shell once at
// start-up as one application context: identity, the one window, the
// content security policy, the packaging icons, the facilities' settings,
// the package information, the window icon, the permission tables and the
// carried page. Nothing here is read from a file or changes at run time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kx71r/shell/app.hpp"
#include "kx71r/shell/assets.hpp"
#include "kx71r/shell/csp.hpp"
#include "kx71r/shell/window.hpp"
#include "vedo/permissions.hpp"

namespace vedo {

struct Identity {
    std::string product_name;     // "KX71R Vedo"
    std::string executable_name;  // "kx71r-term"
    std::string version;          // "0.1.4"
    std::string identifier;       // reverse-domain name of the data folder
};

struct SemanticVersion {
    unsigned major = 0;
    unsigned minor = 0;
    unsigned patch = 0;
    bool operator==(const SemanticVersion&) const = default;
};

struct PackageInfo {
    std::string name;
    SemanticVersion version;
    std::string description;
    std::string package_name;
    std::string authors;
};

struct AppContext {
    Identity identity;
    kx71r::shell::WindowSettings window;  // the one window, icon included
    // Directives and the directives never extended; the script hash sources
    // come from the carried page.
    kx71r::shell::ContentSecurityPolicy csp;
    std::vector<std::string> packaging_icons;  // for an installer builder, in order
    kx71r::shell::Json facility_settings;      // {"updater": {...}}
    PackageInfo package;
    PermissionTables permissions;
    kx71r::shell::CarriedAssets assets;
};

// The update manifest and the minisign public key that verifies packages
// (the base64 of a two-line minisign public-key file).
inline constexpr std::string_view UPDATE_ENDPOINT = "https://updates.tessolux.com/dist/kx71r/vedo/latest.json";
inline constexpr std::string_view UPDATER_PUBKEY =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNzRGOTRDMkRBRkI5NzFCMgpSV1N5Y2JtdkxVejVkUGJEN203SEdI"
    "MXlLYlZzdFBOTTVMUS84MlVZbWQ4NGl6UDhxWnN1UzdOYgo=";

// The policy's directives with the given IPC and asset pseudo-origins.
std::vector<kx71r::shell::CspDirective> csp_directives(std::string_view ipc_origin, std::string_view asset_origin);

// The complete context around the carried page. Keeps no state; called once.
AppContext build_app_context(kx71r::shell::CarriedAssets assets);

}  // namespace vedo
