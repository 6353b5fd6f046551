// Test fixtures of the updater: temporary folders, child processes, a
// throwaway minisign key made by Debian's minisign tool (an independent
// implementation), release archives made by tar, and a loopback HTTP feed.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kx71r/testing/temp_dir.hpp"

namespace kx71r::updater::test {

namespace fs = std::filesystem;

// A temporary folder that the unprivileged child of the system-install test
// can read too.
class TempDir : public kx71r::testing::TempDir {
public:
    TempDir();
};

struct ChildResult {
    int status = -1;  // exit status, or -1 when it did not exit normally
    std::string out;  // standard output and standard error
};

struct ChildOptions {
    std::vector<std::string> env;  // added to the environment, "NAME=value"
    bool as_nobody = false;        // drop to uid/gid 65534 (needs root)
    std::string stdin_text;
};

ChildResult run(const std::vector<std::string>& argv, const ChildOptions& options = {});

std::string read_file(const fs::path& path);
void write_file(const fs::path& path, std::string_view bytes, fs::perms perms = fs::perms::owner_read |
                                                                                 fs::perms::owner_write);

// A key pair made by `minisign -G -W` in its own folder.
class MinisignKey {
public:
    MinisignKey();
    const fs::path& public_file() const { return pub_; }
    const fs::path& secret_file() const { return sec_; }
    // The configuration's form: base64 of the public-key file.
    std::string pubkey_setting() const;
    // Signs with `minisign -S` ([-l] for the legacy form); the .minisig text.
    std::string sign(const fs::path& file, const std::string& trusted_comment = "release",
                     bool legacy = false) const;

private:
    TempDir dir_;
    fs::path pub_;
    fs::path sec_;
};

// The trusted comment that scripts/release.sh signs a release archive with,
// and that the updater wants for the offered version on this target.
std::string release_comment(const std::string& name, const std::string& version);

// A program for this machine (the 0.2.0 update probe, an ELF executable)
// with `filler` after it, which the loader never reads: what an update may
// install.
std::string native_program(std::string_view filler = {});

// tar -czf of `top` (a folder name inside `root`) into `out`.
void make_archive(const fs::path& root, const std::string& top, const fs::path& out);

// An HTTP server on 127.0.0.1 with routes set per test.
class LoopbackFeed {
public:
    struct Route {
        int status = 200;
        std::string body;
        // Redirect: the body is the Location, the status a 3xx. Drip: the
        // body's length announced, then one byte every drip_interval.
        enum class Mode { Length, Chunked, Truncated, Redirect, Drip } mode = Mode::Length;
        // Called before the answer is sent (for tests that hold a transfer).
        std::function<void()> before;
        std::chrono::milliseconds drip_interval{10};
    };

    LoopbackFeed();
    ~LoopbackFeed();
    LoopbackFeed(const LoopbackFeed&) = delete;
    LoopbackFeed& operator=(const LoopbackFeed&) = delete;

    void serve(const std::string& path, Route route);
    std::string url(const std::string& path) const;
    int port() const { return port_; }

    // Waits until `count` dripping answers in all have found their client
    // gone: the client closed the connection.
    void wait_for_hang_ups(std::size_t count);

private:
    // Between two drops; false once the feed is stopping.
    bool pause(std::chrono::milliseconds interval);

    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, Route> routes_;
    std::size_t hang_ups_ = 0;
    bool stopping_ = false;
};

}  // namespace kx71r::updater::test
