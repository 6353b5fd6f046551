// The update manifest: {version, notes, pub_date, platforms{<target>:
// {signature, url}}}. Only the running target's entry is read closely; the
// others may hold anything.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kx71r/result.hpp"
#include "kx71r/updater/minisign.hpp"
#include "kx71r/updater/semver.hpp"

namespace kx71r::updater::detail {

struct Manifest {
    std::string version_text;
    SemVer version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    nlohmann::json platforms;  // an object
};

struct Package {
    std::string url;
    std::string signature_text;  // the minisign signature file
    Signature signature;
};

// The texts say what is wrong, without naming the manifest's address.
Result<Manifest, std::string> parse_manifest(std::string_view text);
Result<Package, std::string> package_for(const Manifest& manifest, std::string_view target);

}  // namespace kx71r::updater::detail
