// A release made by scripts/release.sh from this build with a throwaway key,
// served by a loopback feed, and installed by the updater: the script's
// signature, manifest and archive are what the program accepts.
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>

#include "fixture.hpp"
#include "kx71r/updater/minisign.hpp"
#include "kx71r/updater/updater.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kx71r::updater;
using test::read_file;
using test::run;
using test::TempDir;
using test::write_file;

TEST(Release, ScriptOutputInstallsThroughTheUpdater) {
    test::MinisignKey key;
    test::LoopbackFeed feed;
    TempDir work;
    const fs::path out = work.path() / "release";
    const fs::path notes = work.path() / "notes.md";
    write_file(notes, "## Changes\n- feature: Faster scans\n");

    const auto made = run({"bash", std::string(KX71R_SOURCE_DIR) + "/scripts/release.sh", "--key",
                           key.secret_file().string(), "--base-url", feed.url("/dist/kx71r/vedo"), "--notes",
                           notes.string(), "--build-dir", KX71R_BUILD_DIR, "--out", out.string(), "--no-build"});
    ASSERT_EQ(made.status, 0) << made.out;
    const std::string archive_name = std::string(KX71R_ARCHIVE_TOP) + ".tar.gz";
    const fs::path archive = out / archive_name;
    ASSERT_TRUE(fs::exists(archive)) << made.out;
    ASSERT_FALSE(fs::exists(out / "_CPack_Packages"));

    // The manifest.
    const auto manifest = nlohmann::json::parse(read_file(out / "latest.json"));
    EXPECT_EQ(manifest["version"], KX71R_VERSION);
    EXPECT_EQ(manifest["notes"], "## Changes\n- feature: Faster scans\n");
    EXPECT_TRUE(std::regex_match(manifest["pub_date"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
        << manifest["pub_date"];
    const auto& entry = manifest["platforms"][current_target()];
    EXPECT_EQ(entry["url"], feed.url("/dist/kx71r/vedo/" + archive_name));
    EXPECT_EQ(entry["signature"], encode_base64(read_file(archive.string() + ".minisig")));

    // minisign itself accepts the signature.
    const auto verified = run({KX71R_MINISIGN, "-V", "-p", key.public_file().string(), "-m", archive.string()});
    EXPECT_EQ(verified.status, 0) << verified.out;

    // A program of an older version takes it from the feed.
    feed.serve("/latest.json", {200, read_file(out / "latest.json"), test::LoopbackFeed::Route::Mode::Length, {}});
    feed.serve("/dist/kx71r/vedo/" + archive_name, {200, read_file(archive), test::LoopbackFeed::Route::Mode::Length, {}});
    fs::create_directory(work.path() / "app");
    const fs::path exe = work.path() / "app" / "kx71r-term";
    write_file(exe, "old program", fs::perms::owner_all);
    Settings settings;
    settings.endpoints = {feed.url("/latest.json")};
    settings.pubkey = key.pubkey_setting();
    settings.current_version = "0.0.0-0";  // below any release
    settings.executable = exe;
    Updater updater(settings);
    auto offer = updater.check();
    ASSERT_TRUE(offer.ok() && offer.value()) << (offer.ok() ? "no offer" : offer.error());
    EXPECT_EQ(offer.value()->version, KX71R_VERSION);
    EXPECT_EQ(offer.value()->body, "## Changes\n- feature: Faster scans\n");
    auto installed = updater.download_and_install(offer.value()->handle, {});
    ASSERT_TRUE(installed.ok()) << installed.error();

    TempDir unpacked;
    ASSERT_EQ(run({"tar", "-xzf", archive.string(), "-C", unpacked.path().string()}).status, 0);
    EXPECT_EQ(read_file(exe), read_file(unpacked.path() / KX71R_ARCHIVE_TOP / "bin/kx71r-term"));

    // The archive's notices lie beside bin/: the build's copyright file for
    // the archive, which is the Debian package's with the licence texts that
    // Debian keeps in /usr/share/common-licenses written out (the package
    // tests compare the two).
    const std::string notices = read_file(unpacked.path() / KX71R_ARCHIVE_TOP / "copyright");
    EXPECT_EQ(notices.rfind("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n", 0), 0u);
    EXPECT_NE(notices.find("\nFiles: apps/vedo/ui/node_modules/react/*\n"), std::string::npos);
    fs::path deb;
    for (const auto& e : fs::directory_iterator(out)) {
        if (e.path().extension() == ".deb") deb = e.path();
    }
    ASSERT_FALSE(deb.empty()) << made.out;
    TempDir root;
    ASSERT_EQ(run({"dpkg-deb", "-x", deb.string(), root.path().string()}).status, 0);
    EXPECT_EQ(notices, read_file(std::string(KX71R_BUILD_DIR) + "/apps/vedo/packaging/doc/archive/copyright"));
    const std::string deb_notices = read_file(root.path() / "usr/share/doc/kx71r-term/copyright");
    EXPECT_EQ(deb_notices, read_file(std::string(KX71R_BUILD_DIR) + "/apps/vedo/packaging/doc/copyright"));
    EXPECT_NE(deb_notices.find("/usr/share/common-licenses/Apache-2.0"), std::string::npos);
    EXPECT_NE(notices.find("TERMS AND CONDITIONS FOR USE, REPRODUCTION, AND DISTRIBUTION"), std::string::npos);
}

// A manifest tool that fails (here it refuses a feed that is not https)
// leaves no manifest to be uploaded beside the signed archive: none where
// there was none, an earlier one as it was, and nothing half-written.
TEST(Release, ManifestToolThatFailsLeavesNoManifest) {
    test::MinisignKey key;
    TempDir work;
    const fs::path out = work.path() / "release";
    const std::string base_url = "http://updates.example/dist/kx71r/vedo/";
    const std::optional<std::string> earlier_manifests[] = {std::nullopt, R"({"version":"0.1.0"})"};
    for (const auto& earlier : earlier_manifests) {
        SCOPED_TRACE(earlier ? "earlier manifest " + *earlier : "no earlier manifest");
        fs::remove_all(out);
        fs::create_directories(out);
        if (earlier) write_file(out / "latest.json", *earlier);

        const auto made = run({"bash", std::string(KX71R_SOURCE_DIR) + "/scripts/release.sh", "--key",
                               key.secret_file().string(), "--base-url", base_url, "--build-dir", KX71R_BUILD_DIR,
                               "--out", out.string(), "--no-build"});
        EXPECT_NE(made.status, 0) << made.out;
        EXPECT_NE(made.out.find("refusing " + base_url + std::string(KX71R_ARCHIVE_TOP) + ".tar.gz"),
                  std::string::npos)
            << made.out;
        if (earlier) {
            EXPECT_EQ(read_file(out / "latest.json"), *earlier);
        } else {
            EXPECT_FALSE(fs::exists(out / "latest.json"));
        }
        for (const auto& entry : fs::directory_iterator(out)) {
            const std::string name = entry.path().filename().string();
            EXPECT_TRUE(name == "latest.json" || name.find("latest") == std::string::npos) << name;
        }
    }
}

}  // namespace
