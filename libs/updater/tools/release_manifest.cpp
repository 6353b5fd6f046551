// kx71r-release-manifest: writes the update manifest of one release to
// standard output, from the signed release archive's address and its
// minisign signature file. The release script calls it; it refuses what the
// program's updater would refuse (a version that is no semantic version, a
// signature that is no minisign signature, an address that is not https).
//
//   kx71r-release-manifest --version 0.2.0 --url https://host/dist/x.tar.gz
//       --signature x.tar.gz.minisig [--notes notes.md] [--pub-date 2026-12-01T10:00:00Z]
//       [--target linux-x86_64]
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "http.hpp"
#include "kx71r/updater/minisign.hpp"
#include "kx71r/updater/semver.hpp"
#include "kx71r/updater/updater.hpp"

namespace {

int usage(const std::string& why) {
    std::cerr << "kx71r-release-manifest: " << why << "\n"
              << "usage: kx71r-release-manifest --version V --url URL --signature FILE [--notes FILE] "
                 "[--pub-date DATE] [--target TARGET]\n";
    return 2;
}

bool read_text(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    out = s.str();
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string> args;
    for (int i = 1; i < argc; i += 2) {
        const std::string name = argv[i];
        if (name != "--version" && name != "--url" && name != "--signature" && name != "--notes" &&
            name != "--pub-date" && name != "--target") {
            return usage("unknown option " + name);
        }
        if (i + 1 >= argc) return usage(name + " needs a value");
        args[name.substr(2)] = argv[i + 1];
    }
    for (const char* required : {"version", "url", "signature"}) {
        if (!args.count(required)) return usage(std::string("--") + required + " is missing");
    }
    if (!kx71r::updater::parse_semver(args["version"])) {
        return usage("\"" + args["version"] + "\" is not a semantic version");
    }
    if (auto refused = kx71r::updater::detail::refuse_address(args["url"])) return usage(*refused);
    std::string signature;
    if (!read_text(args["signature"], signature)) return usage("cannot read " + args["signature"]);
    if (auto sig = kx71r::updater::parse_signature(signature); !sig) {
        return usage(args["signature"] + " is unusable: " + sig.error());
    }
    const std::string target = args.count("target") ? args["target"] : kx71r::updater::current_target();

    nlohmann::ordered_json manifest;
    manifest["version"] = args["version"];
    if (args.count("notes")) {
        std::string notes;
        if (!read_text(args["notes"], notes)) return usage("cannot read " + args["notes"]);
        manifest["notes"] = notes;
    }
    if (args.count("pub-date")) manifest["pub_date"] = args["pub-date"];
    manifest["platforms"][target] = {{"signature", kx71r::updater::encode_base64(signature)}, {"url", args["url"]}};
    std::cout << manifest.dump(2) << "\n";
    return std::cout.good() ? 0 : 1;
}
