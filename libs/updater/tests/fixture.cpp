// Test fixtures of the updater.
#include "fixture.hpp"

#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "kx71r/testing/child_process.hpp"
#include "kx71r/updater/minisign.hpp"
#include "kx71r/updater/updater.hpp"

namespace kx71r::updater::test {

// Gives the updater's tests their folders, child processes, signed archives and a local HTTP feed.
// The key, signing and packing helpers go through run(), which captures a tool's whole output, and
// they throw with that output when the tool fails. The feed's server runs on a thread of its own;
// tests and request handlers share the routes, the hang-up counter and the stop flag under one
// mutex. A condition variable wakes dripping answers at shutdown and tests that wait for hang-ups.
// Temporary folders are opened to other users for reading and entering, because one test runs its
// child without privileges.
TempDir::TempDir() : kx71r::testing::TempDir("kx71r-updater-test") {
    fs::permissions(path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
}

// Reads the output to its end before waiting for the child. The other order could block for good:
// a child that has filled the pipe stops until somebody reads from it.
ChildResult run(const std::vector<std::string>& argv, const ChildOptions& options) {
    kx71r::testing::ChildOptions child_options;
    child_options.env = options.env;
    child_options.as_nobody = options.as_nobody;
    child_options.input_pipe = true;
    child_options.output_pipe = true;
    child_options.error_to_output = true;
    auto child = kx71r::testing::ChildProcess::start(argv, child_options);
    child.write_input(options.stdin_text);
    // Gives the child its end of file; one that reads all its input would otherwise not finish.
    child.close_input();
    ChildResult result;
    result.out = child.read_output();
    const int status = child.wait();
    // Death by a signal gives -1, so a comparison with 0 catches that too.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// A file that cannot be opened gives an empty string, not an error.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const fs::path& path, std::string_view bytes, fs::perms perms) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out) throw std::runtime_error("cannot write " + path.string());
    }
    // Set explicitly, because the mode of a newly created file depends on the umask. The block
    // above has closed the stream by then.
    fs::permissions(path, perms);
}

// dir_ is declared before pub_ and sec_, so it exists when their paths are built. -W makes a key
// without a password, which keeps minisign from prompting.
MinisignKey::MinisignKey() : pub_(dir_.path() / "test.pub"), sec_(dir_.path() / "test.key") {
    const auto r = run({KX71R_MINISIGN, "-G", "-W", "-f", "-p", pub_.string(), "-s", sec_.string()});
    if (r.status != 0) throw std::runtime_error("minisign -G failed: " + r.out);
}

std::string MinisignKey::pubkey_setting() const { return encode_base64(read_file(pub_)); }

std::string MinisignKey::sign(const fs::path& file, const std::string& trusted_comment, bool legacy) const {
    const fs::path sig = file.string() + ".minisig";
    std::vector<std::string> argv = {KX71R_MINISIGN, "-S", "-s", sec_.string(), "-m", file.string(), "-x",
                                     sig.string(), "-t", trusted_comment};
    // begin() + 2 is the place right after "-S", which gives "minisign -S -l -s ...".
    if (legacy) argv.insert(argv.begin() + 2, "-l");
    const auto r = run(argv);
    if (r.status != 0) throw std::runtime_error("minisign -S failed: " + r.out);
    return read_file(sig);
}

// Repeats the format of the updater's own function, which is local to its source file. The two
// must stay equal, or the updater refuses a test's archive after the download.
std::string release_comment(const std::string& name, const std::string& version) {
    return name + " " + version + " " + name + "-" + version + "-" + current_target() + ".tar.gz";
}

std::string native_program(std::string_view filler) { return read_file(KX71R_PROBE_NEW) + std::string(filler); }

// -C makes tar enter root first, so entry names begin with top and not with the temporary path.
void make_archive(const fs::path& root, const std::string& top, const fs::path& out) {
    const auto r = run({"tar", "-czf", out.string(), "-C", root.string(), top});
    if (r.status != 0) throw std::runtime_error("tar failed: " + r.out);
}

// Registers one handler for all GET paths, which looks the route up at request time; serve() can
// therefore change routes while the server runs. Returns once the server reports that it is
// running.
LoopbackFeed::LoopbackFeed() {
    server_.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
        Route route;
        {
            std::lock_guard lock(mutex_);
            const auto it = routes_.find(req.path);
            if (it == routes_.end()) {
                res.status = 404;
                res.set_content("not found", "text/plain");
                return;
            }
            // Copied under the lock and used after it, so before() may block or call serve()
            // without holding up other requests.
            route = it->second;
        }
        if (route.before) route.before();
        res.status = route.status;
        // The content providers run after this handler has returned, so they share ownership of
        // the body.
        auto body = std::make_shared<std::string>(route.body);
        switch (route.mode) {
            case Route::Mode::Length: res.set_content(*body, "application/octet-stream"); break;
            case Route::Mode::Chunked:
                res.set_chunked_content_provider("application/octet-stream",
                                                 [body](std::size_t offset, httplib::DataSink& sink) {
                                                     // Called repeatedly with a growing offset: a body of
                                                     // 10000 bytes goes out as 4096, 4096 and 1808, and
                                                     // the next call ends the stream.
                                                     if (offset < body->size()) {
                                                         const auto n = std::min<std::size_t>(4096, body->size() - offset);
                                                         sink.write(body->data() + offset, n);
                                                     } else {
                                                         sink.done();
                                                     }
                                                     return true;
                                                 });
                break;
            case Route::Mode::Redirect: res.set_redirect(*body, route.status); break;
            case Route::Mode::Drip: {
                const auto interval = route.drip_interval;
                res.set_content_provider(body->size(), "application/octet-stream",
                                         [this, body, interval](std::size_t offset, std::size_t,
                                                                httplib::DataSink& sink) {
                                             // The first byte goes out at once and the later ones
                                             // wait. Returning false at shutdown breaks the answer
                                             // off.
                                             if (offset > 0 && !pause(interval)) return false;
                                             if (sink.write(body->data() + offset, 1)) return true;
                                             {
                                                 std::lock_guard lock(mutex_);
                                                 ++hang_ups_;
                                             }
                                             changed_.notify_all();
                                             return false;
                                         });
                break;
            }
            case Route::Mode::Truncated:
                // Announces the whole length, sends half and drops the connection.
                res.set_content_provider(body->size(), "application/octet-stream",
                                         [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                             // For 1001 bytes half is 500: the first call sends
                                             // those, and the second returns false with 501 still
                                             // owed.
                                             const std::size_t half = body->size() / 2;
                                             if (offset >= half) return false;
                                             sink.write(body->data() + offset, half - offset);
                                             return true;
                                         });
                break;
        }
    });
    // Bound here and not on the server's thread, so the port the system chose is known before
    // url() can be called.
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

LoopbackFeed::~LoopbackFeed() {
    {
        // The flag is set before the server stops, so that a waiting drip gives up at once instead
        // of sitting out its interval while the join waits.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    server_.stop();
    thread_.join();
}

void LoopbackFeed::serve(const std::string& path, Route route) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(route);
}

std::string LoopbackFeed::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

bool LoopbackFeed::pause(std::chrono::milliseconds interval) {
    std::unique_lock lock(mutex_);
    // wait_for returns the flag's value: a full interval gives false, hence true here, and a stop
    // gives false.
    return !changed_.wait_for(lock, interval, [this] { return stopping_; });
}

// Has no time limit: if the count is not reached, the test does not go on.
void LoopbackFeed::wait_for_hang_ups(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return hang_ups_ >= count; });
}

}  // namespace kx71r::updater::test
