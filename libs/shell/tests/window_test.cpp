// A real window under Xvfb: the carried test page calls commands through the
// bridge, receives events emitted from another thread, reports what it saw,
// and the test closes the window. Run twice on one data folder:
//   kx71r_shell_window_test --fresh DIR   (local storage starts empty)
//   kx71r_shell_window_test --again DIR   (finds what the first run stored)
// and once for the application update:
//   kx71r_shell_window_test --update DIR  (a copy of this program in DIR is
//   offered a signed new version by a loopback feed, installs it from the
//   page and restarts into it)
#include <glib.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fixture.hpp"
#include "kx71r/shell/restart.hpp"
#include "kx71r/shell/window.hpp"
#include "kx71r/testing/child_process.hpp"
#include "kx71r/updater/minisign.hpp"
#include "kx71r/updater/updater.hpp"

kx71r::shell::CarriedAssets test_page_assets();

namespace {

using kx71r::shell::Json;

// Generous: a cold WebKit start on a loaded machine takes seconds.
constexpr int kPageTimeoutSeconds = 120;

using GtkCloser = std::function<void()>;

int failures = 0;

void check(bool ok, const std::string& what) {
    if (!ok) {
        ++failures;
        std::fprintf(stderr, "FAILED: %s\n", what.c_str());
    }
}

namespace fs = std::filesystem;
namespace upd = kx71r::updater;

// What the update replaces this program with: the updater's probe, a program
// for this machine that leaves a note of how it was started where
// KX71R_PROBE_NOTE says. The filler after it does not compress, so that the
// download comes in several pieces.
std::string new_program() {
    std::string filler;
    std::uint32_t x = 12345;
    for (int i = 0; i < 200000; ++i) {
        x = x * 1664525u + 1013904223u;
        filler.push_back(static_cast<char>('a' + (x >> 27)));
    }
    return upd::test::native_program(filler);
}
const std::string NEW_PROGRAM = new_program();

// The window of the update test: a loopback feed offers version 0.2.0; the
// page checks, installs and asks for the restart. True when it asked and
// every check held.
bool update_window(const fs::path& dir) {
    upd::test::MinisignKey key;
    upd::test::LoopbackFeed feed;
    upd::test::TempDir release;
    const std::string top = "kx71r-term-0.2.0-" + upd::current_target();
    fs::create_directories(release.path() / top / "bin");
    upd::test::write_file(release.path() / top / "bin" / "kx71r-term", NEW_PROGRAM, fs::perms::owner_all);
    const fs::path archive = release.path() / "release.tar.gz";
    upd::test::make_archive(release.path(), top, archive);
    const std::uint64_t archive_size = fs::file_size(archive);
    const std::string signature = key.sign(archive, upd::test::release_comment("kx71r-term", "0.2.0"));
    const Json manifest = {{"version", "0.2.0"},
                           {"notes", "- fix: typo"},
                           {"platforms",
                            {{upd::current_target(),
                              {{"signature", upd::encode_base64(signature)}, {"url", feed.url("/pkg.tar.gz")}}}}}};
    feed.serve("/latest.json", {200, manifest.dump(), {}, {}});
    feed.serve("/pkg.tar.gz", {200, upd::test::read_file(archive), {}, {}});

    kx71r::shell::ShellConfig config;
    config.window.title = "KX71R Vedo";
    config.assets = std::make_shared<kx71r::shell::AssetTable>(test_page_assets().files);
    config.csp.directives = {{"default-src", {"'self'"}}, {"script-src", {"'self'"}}};
    config.window.private_browsing = true;
    config.facilities = {kx71r::shell::Facility::Updater, kx71r::shell::Facility::Process};
    config.facility_settings = {{"updater", {{"endpoints", {feed.url("/latest.json")}}, {"pubkey", key.pubkey_setting()}}}};
    config.version = "0.1.4";
    config.allow_shell_command = [](const kx71r::shell::ShellCommandCall& call) {
        const std::string key_name = std::string(call.module) + "|" + std::string(call.command);
        return call.local && call.window_label == "main" &&
               (key_name == "updater|check" || key_name == "updater|download_and_install" ||
                key_name == "resources|close" || key_name == "process|restart");
    };
    Json report;
    bool reported = false;
    config.on_command = [&](kx71r::shell::Invocation call) {
        if (call.name == "mode") {
            call.resolver->resolve("update");
        } else if (call.name == "report") {
            report = std::get<Json>(call.body);
            reported = true;
            call.resolver->resolve(nullptr);
        } else {
            return false;
        }
        return true;
    };
    config.command_not_found = [](std::string_view name) { return "Command " + std::string(name) + " not found"; };

    kx71r::shell::Shell shell(config);
    guint timeout = g_timeout_add_seconds(
        kPageTimeoutSeconds,
        [](gpointer data) -> gboolean {
            std::fprintf(stderr, "FAILED: the page did not restart in time\n");
            static_cast<kx71r::shell::Shell*>(data)->close_window();
            return G_SOURCE_REMOVE;
        },
        &shell);
    const kx71r::shell::RunOutcome outcome = shell.run();
    g_source_remove(timeout);

    check(outcome.error.empty() && outcome.failure.empty(), "window ran: " + outcome.error + outcome.failure);
    check(outcome.restart, "the page asked for the restart");
    check(reported, "the page reported");
    if (reported) {
        std::printf("page report: %s\n", report.dump().c_str());
        check(!report.contains("error"), "page script ran without error");
        const Json& offer = report["offer"];
        check(offer.is_object() && offer["version"] == "0.2.0" && offer["currentVersion"] == "0.1.4" &&
                  offer["body"] == "- fix: typo" && !offer.contains("date") && offer["handle"].is_number_unsigned(),
              "the offer record");
        check(report["bad_args"].is_string() &&
                  report["bad_args"].get<std::string>().rfind("invalid argument: ", 0) == 0,
              "an install without an event name is refused");
        check(report["close_unknown"] == "no resource with handle 4000000000", "an unknown handle is refused");
        const Json& events = report["events_at_answer"];
        bool ordered = events.is_array() && events.size() >= 4 && events.front()["event"] == "Started" &&
                       events.front()["data"] == Json{{"contentLength", archive_size}} &&
                       events.back() == Json{{"event", "Finished"}};
        std::uint64_t received = 0;
        for (std::size_t i = 1; ordered && i + 1 < events.size(); ++i) {
            ordered = events[i]["event"] == "Progress";
            if (ordered) received += events[i]["data"]["chunkLength"].get<std::uint64_t>();
        }
        check(ordered && received == archive_size, "Started, Progress, Finished all before the answer");
    }
    const std::string installed = upd::test::read_file(dir / "app" / "kx71r-term");
    check(installed == NEW_PROGRAM, "the new program is at this program's path");
    return failures == 0 && outcome.restart;
}

// The update test, run from the copy DIR/app/kx71r-term: the update window,
// then the restart runs what the install put at this program's path. The
// window's key, feed and release folder are gone by then: the restart
// replaces this process, and no destructor runs after it.
int update_inner(const fs::path& dir) {
    kx71r::shell::remember_process_start();
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::seconds(kPageTimeoutSeconds + 30));
        std::fprintf(stderr, "FAILED: hard timeout\n");
        std::_Exit(3);
    }).detach();

    if (!update_window(dir)) return 1;
    ::setenv("KX71R_PROBE_NOTE", (dir / "restarted").c_str(), 1);
    const std::string error = kx71r::shell::restart_process();
    std::fprintf(stderr, "FAILED: %s\n", error.c_str());
    return 1;
}

// Copies this program to DIR/app/kx71r-term, runs the copy's update window
// and expects the restart to have run the new version.
int update_outer(const fs::path& dir) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir / "app");
    const fs::path copy = dir / "app" / "kx71r-term";
    fs::copy_file(fs::read_symlink("/proc/self/exe"), copy);
    const std::string dir_text = dir.string();
    const int status = kx71r::testing::ChildProcess::start({copy.string(), "--update-inner", dir_text}).wait();
    check(WIFEXITED(status) && WEXITSTATUS(status) == 0,
          "the restarted program ended with 0 (status " + std::to_string(status) + ")");
    const std::string note = upd::test::read_file(dir / "restarted");
    check(note == "running 0.2.0 --update-inner " + dir_text + "\n",
          "the restart ran the new version: \"" + note + "\"");
    if (failures != 0) return 1;
    std::printf("window update test passed\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--update") return update_outer(argv[2]);
    if (argc == 3 && std::string(argv[1]) == "--update-inner") return update_inner(argv[2]);
    if (argc != 3 || (std::string(argv[1]) != "--fresh" && std::string(argv[1]) != "--again")) {
        std::fprintf(stderr, "usage: kx71r_shell_window_test --fresh|--again|--update DATA_DIR\n");
        return 2;
    }
    const bool fresh = std::string(argv[1]) == "--fresh";
    const std::filesystem::path data_dir = argv[2];
    if (fresh) {
        std::error_code ec;
        std::filesystem::remove_all(data_dir, ec);
    }

    // Last resort should the main loop itself hang: the process must end.
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::seconds(kPageTimeoutSeconds + 30));
        std::fprintf(stderr, "FAILED: hard timeout\n");
        std::_Exit(3);
    }).detach();

    kx71r::shell::ShellConfig config;
    config.window.title = "KX71R Vedo";
    config.window.inner_size = {1200, 850};
    config.window.min_inner_size = kx71r::shell::Size{900, 600};
    config.assets = std::make_shared<kx71r::shell::AssetTable>(test_page_assets().files);
    config.csp.directives = {{"default-src", {"'self'"}},
                             {"script-src", {"'self'"}},
                             {"style-src", {"'self'", "'unsafe-inline'"}}};
    config.data_dir = data_dir;
    config.facilities = {kx71r::shell::Facility::Log, kx71r::shell::Facility::Opener};
    std::vector<std::string> calls;
    config.allow_shell_command = [&calls](const kx71r::shell::ShellCommandCall& call) {
        calls.push_back(std::string(call.window_label) + " " + std::string(call.origin) + " " +
                        (call.local ? "local " : "remote ") + std::string(call.module) + "|" +
                        std::string(call.command));
        return call.local && call.window_label == "main" &&
               ((call.module == "window" && call.command == "close") ||
                (call.module == "opener" && call.command == "open_url"));
    };
    std::vector<std::string> opened;
    config.allow_open_url = [&opened](std::string_view url) {
        opened.emplace_back(url);
        return false;  // the test never launches a browser
    };

    std::shared_ptr<kx71r::shell::AppHandle> app;  // set once the shell exists
    std::vector<std::thread> threads;        // main thread only
    Json report;
    bool reported = false;
    GtkCloser close_window;                  // filled below

    config.on_command = [&](kx71r::shell::Invocation call) {
        if (call.name == "mode") {
            call.resolver->resolve("window");
        } else if (call.name == "echo") {
            const auto* args = std::get_if<Json>(&call.body);
            call.resolver->resolve(args != nullptr ? *args : Json());
        } else if (call.name == "fail") {
            call.resolver->reject(Json{{"code", 7}, {"why", "because"}});
        } else if (call.name == "start_ticks") {
            const int count = std::get<Json>(call.body).value("count", 0);
            // Emits from a thread of its own and answers last, from there.
            threads.emplace_back([app, count, resolver = call.resolver] {
                for (int n = 0; n < count; ++n) app->emit("tick", Json{{"n", n}});
                resolver->resolve(count);
            });
        } else if (call.name == "report") {
            report = std::get<Json>(call.body);
            reported = true;
            call.resolver->resolve(nullptr);
            close_window();
        } else {
            return false;
        }
        return true;
    };
    config.command_not_found = [](std::string_view name) { return "Command " + std::string(name) + " not found"; };
    std::vector<std::string> logs;
    config.log = [&](kx71r::shell::LogLevel, std::string_view target, std::string_view message) {
        logs.push_back(std::string(target) + " " + std::string(message));
    };
    bool destroyed = false;
    bool close_requested = false;
    config.on_window_event = [&](std::string_view label, const kx71r::shell::WindowEvent& event) {
        check(label == "main", "window events name the window");
        if (event.kind == kx71r::shell::WindowEventKind::Destroyed) destroyed = true;
        if (event.kind == kx71r::shell::WindowEventKind::CloseRequested) close_requested = true;
    };

    kx71r::shell::Shell shell(config);
    app = shell.app();
    close_window = [&shell] { shell.close_window(); };
    guint timeout = g_timeout_add_seconds(
        kPageTimeoutSeconds,
        [](gpointer data) -> gboolean {
            std::fprintf(stderr, "FAILED: the page did not report in time\n");
            static_cast<kx71r::shell::Shell*>(data)->close_window();
            return G_SOURCE_REMOVE;
        },
        &shell);

    const kx71r::shell::RunOutcome outcome = shell.run();
    for (auto& t : threads) t.join();
    if (reported) g_source_remove(timeout);
    // Emitting after the window is gone is dropped, not a crash.
    app->emit("late", Json{{"n", 1}});

    check(outcome.error.empty(), "window built: " + outcome.error);
    check(outcome.exit_code == 0 && !outcome.restart, "exit code 0");
    check(destroyed, "window-destroyed event came");
    check(close_requested, "closing the window was first a close request");
    check(reported, "the page reported");
    if (reported) {
        std::printf("page report: %s\n", report.dump().c_str());
        check(!report.contains("error"), "page script ran without error");
        check(report.value("inline_blocked", false), "inline script blocked by the served policy");
        check(report.value("charset", "") == "UTF-8", "page decoded as UTF-8");
        check(report.value("title_text", "") == "KX71R Vedo test page\xE2\x80\xA6", "non-ASCII text intact");
        check(report.value("handler_hidden", false), "message handler not reachable from the page world");
        check(report.value("secure", false), "page is a secure context");
        check(report["inner"] == Json::array({1200, 850}), "inner size 1200 by 850");
        check(report["echo"] == Json::parse(R"({"text":"a\"b\\c</script>\u2026","nested":[1,{"x":null}]})"),
              "echo answered the arguments unchanged");
        check(report["rejection"] == Json::parse(R"({"code":7,"why":"because"})"), "rejection carries JSON");
        check(report["not_found"] == "Command no_such_command not found", "unknown command rejected");
        check(report["shell_refused"] == "command window|set_title not allowed", "shell command refused");
        check(report["bad_args"].is_string() && !report["bad_args"].get<std::string>().empty(),
              "array arguments refused");
        check(report["ticks_at_answer"] == 1000, "all events arrived before the later answer");
        check(report.value("ticks_in_order", false), "events in emission order");
        check(report["unlistened_got"] == 0, "unlisten removes the handler");
        check(report["location_kept"] == "kx71r://localhost/index.html", "navigation stayed on the page");
        check(report["opener_taken"] == Json::array({true, true, false, false, false}),
              "the opener script takes exactly the _blank and Ctrl clicks on web links");
        // The Meta click on a _blank link is not the script's: the webview
        // makes it a new-window request, which goes to the opener as well.
        check(opened == std::vector<std::string>{"https://example.invalid/blank", "https://example.invalid/ctrl",
                                                 "https://example.invalid/meta"},
              "only the taken links and the new-window request reached the opener's URL check: " + Json(opened).dump());
        bool saw_call = false;
        for (const auto& c : calls) {
            if (c == "main kx71r://localhost local opener|open_url") saw_call = true;
        }
        check(saw_call, "the permission check saw the window, the page origin and the command");
        if (fresh) {
            check(report["stored_before"].is_null(), "fresh data folder has no stored value");
        } else {
            check(report["stored_before"] == "kept", "local storage kept from the first run");
        }
    }
    if (failures != 0) return 1;
    std::printf("window test passed\n");
    return 0;
}
