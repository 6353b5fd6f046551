// The whole road in a child process: a small program (version 0.1.0) checks
// the loopback feed, downloads, verifies and installs the signed release
// archive of version 0.2.0 over its own file, restarts, and the new version
// runs. And the same program in a folder it may not write refuses and points
// to the package manager.
#include <gtest/gtest.h>

#include <unistd.h>

#include "fixture.hpp"
#include "kx71r/updater/minisign.hpp"
#include "kx71r/updater/updater.hpp"

namespace kx71r::updater {
namespace {

using test::fs::path;
using test::fs::perms;
using test::LoopbackFeed;
using test::read_file;
using test::write_file;
using Mode = LoopbackFeed::Route::Mode;

// Runs the probe program as a real child process and judges the update by its output, its exit
// status and the file left on disk. The fixture puts the old program into a folder of its own and
// serves a manifest and a signed archive with the new one; the child gets the feed's address and
// the public key through its environment. One test lets the update go through to the restart. The
// other takes away write access to the folder and expects a refusal before the download starts.
constexpr perms EXEC_PERMS = perms::owner_all | perms::group_read | perms::group_exec | perms::others_read |
                             perms::others_exec;

// A final newline adds no empty entry: "a\nb\n" and "a\nb" both give "a" and "b". For a last line
// without one, nl is npos and substr takes the rest.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto nl = text.find('\n', start);
        out.push_back(text.substr(start, nl - start));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return out;
}

class InstallAndRestart : public ::testing::Test {
protected:
    // The order is fixed by the data: the archive must exist before it is signed, and the manifest
    // carries the signature.
    void SetUp() override {
        app_ = dir_.path() / "app";
        test::fs::create_directory(app_);
        test::fs::permissions(app_, EXEC_PERMS);
        exe_ = app_ / "update-probe";
        // Works on a copy, because the update replaces this file, while the built probe is needed
        // later for comparison.
        write_file(exe_, read_file(KX71R_PROBE_OLD), EXEC_PERMS);

        const std::string top = "update-probe-0.2.0-" + current_target();
        const path work = dir_.path() / "release";
        test::fs::create_directories(work / top / "bin");
        write_file(work / top / "bin" / "update-probe", read_file(KX71R_PROBE_NEW), EXEC_PERMS);
        const path archive = dir_.path() / "release.tar.gz";
        test::make_archive(work, top, archive);
        // The comment has to name the offered version and this target, or the updater refuses the
        // archive even though its signature is valid.
        const std::string signature = key_.sign(archive, test::release_comment("update-probe", "0.2.0"));
        const nlohmann::json manifest = {
            {"version", "0.2.0"},
            {"notes", "- feature: restarts into the new version"},
            {"pub_date", "2026-12-01T10:00:00Z"},
            {"platforms",
             {{current_target(), {{"signature", encode_base64(signature)}, {"url", feed_.url("/release.tar.gz")}}}}}};
        feed_.serve("/latest.json", {200, manifest.dump(), Mode::Length, {}});
        feed_.serve("/release.tar.gz", {200, read_file(archive), Mode::Length, {}});
    }

    test::ChildOptions options() const {
        test::ChildOptions o;
        o.env = {"KX71R_PROBE_FEED=" + feed_.url("/latest.json"), "KX71R_PROBE_PUBKEY=" + key_.pubkey_setting()};
        return o;
    }

    test::MinisignKey key_;
    LoopbackFeed feed_;
    test::TempDir dir_;
    path app_;
    path exe_;
};

TEST_F(InstallAndRestart, NewVersionRunsAfterTheRestart) {
    // One run shows both versions, as the restarted program writes to the same pipe.
    const auto r = test::run({exe_.string()}, options());
    ASSERT_EQ(r.status, 0) << r.out;
    const auto lines = lines_of(r.out);
    // Six is the number of lines without Progress: running, offer, Started, Finished, installed
    // and running again.
    ASSERT_GE(lines.size(), 6u) << r.out;
    EXPECT_EQ(lines.front(), "running 0.1.0");
    const auto offer = nlohmann::json::parse(lines[1].substr(std::string("offer ").size()));
    EXPECT_EQ(offer["version"], "0.2.0");
    EXPECT_EQ(offer["currentVersion"], "0.1.0");
    EXPECT_EQ(offer["date"], "2026-12-01T10:00:00Z");
    const auto started = nlohmann::json::parse(lines[2].substr(std::string("event ").size()));
    EXPECT_EQ(started["event"], "Started");
    std::uint64_t received = 0;
    std::size_t i = 3;
    for (; i < lines.size() && lines[i].find("\"Progress\"") != std::string::npos; ++i) {
        // substr(6) drops "event " and leaves the JSON. How the transfer is cut into chunks is not
        // fixed, so only their sum is compared with the announced length.
        received += nlohmann::json::parse(lines[i].substr(6))["data"]["chunkLength"].get<std::uint64_t>();
    }
    EXPECT_EQ(received, started["data"]["contentLength"].get<std::uint64_t>());
    // i is now at the first line after the Progress run, and exactly three must follow. This has
    // to stop the test on failure, because the lines below index up to i + 2.
    ASSERT_EQ(lines.size(), i + 3) << r.out;
    EXPECT_EQ(lines[i], "event {\"event\":\"Finished\"}");
    EXPECT_EQ(lines[i + 1], "installed");
    EXPECT_EQ(lines[i + 2], "running 0.2.0");  // the restarted process

    EXPECT_EQ(read_file(exe_), read_file(KX71R_PROBE_NEW));
    EXPECT_EQ(test::fs::status(exe_).permissions(), EXEC_PERMS);
    // Only the program may be in the folder; a leftover temporary or backup file would make this
    // 2.
    EXPECT_EQ(std::distance(test::fs::directory_iterator(app_), test::fs::directory_iterator()), 1);

    // The new version finds nothing newer.
    const auto again = test::run({exe_.string()}, options());
    // The feed still names 0.2.0, which now equals the running version, so check() offers nothing.
    EXPECT_EQ(again.out, "running 0.2.0\noffer null\n");
}

TEST_F(InstallAndRestart, SystemInstallIsLeftToThePackageManager) {
    test::ChildOptions o = options();
    // Permission bits do not hold root back, so as root the child runs under another user.
    // Otherwise the folder is set to 0555, which stops the test's own user.
    if (::geteuid() == 0) {
        o.as_nobody = true;  // the folder belongs to root, as /usr/bin does
    } else {
        test::fs::permissions(app_, perms::owner_read | perms::owner_exec | perms::group_read | perms::group_exec |
                                        perms::others_read | perms::others_exec);
    }
    const auto r = test::run({exe_.string()}, o);
    // Write access is needed again to delete the folder's contents at the end.
    test::fs::permissions(app_, EXEC_PERMS);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("failed: this copy of the program cannot update itself"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("package manager"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("event "), std::string::npos) << r.out;  // nothing was downloaded
    EXPECT_EQ(read_file(exe_), read_file(KX71R_PROBE_OLD));
}

}  // namespace
}  // namespace kx71r::updater
