// The program as a real window under Xvfb (this test runs inside xvfb-run
// and starts the programs on the same display):
// - the probe page (a test build with the window tests' own page): size and
//   hints, rendering, invoke round trips, the permission refusals, a foreign
//   script blocked and reported to the log at Error, the native confirm, and
//   closing the window with a connected simulated tester: exit 0, no reader
//   thread left; the restart by exec, a failed restart that keeps the window,
//   and the exit codes refused;
// - the real page (a test build carrying the production page, and kx71r-term
//   itself): it renders, starts with get_connection then list_ports, closes
//   with 0; brought to the window's least size, the stop button and the
//   results table's first rows are in view (a test build with a probe that
//   measures the page);
// - no display: 101 with the start-up failure on standard error.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "child_process.hpp"
#include "kx71r/testing/temp_dir.hpp"
#include "tester_sim/tester_sim.hpp"
#include "x11_window.hpp"

namespace {

using namespace std::chrono_literals;
using vedo::test::ChildProcess;
using vedo::test::XServer;
using Json = nlohmann::json;
using Env = std::map<std::string, std::optional<std::string>>;

// Generous: a cold webview start on a loaded machine takes seconds.
constexpr auto START = 90s;
constexpr auto STEP = 30s;

// One connection for the whole run: an X server without clients resets, and
// a connection attempted during the reset fails.
XServer& x_server() {
    static XServer* const server = new XServer();
    return *server;
}

// Every child gets a data folder of its own and no start-up update check.
Env test_env(const std::string& data_home) {
    return Env{{"XDG_DATA_HOME", data_home}, {"KX71R_UPDATE_CHECK", "off"}, {"KX71R_TEST_PORT", std::nullopt}};
}

std::string log_file(const std::string& data_home) {
    return data_home + "/com.tessolux.kx71r-vedo/logs/KX71R Vedo.log";
}

std::string read_all(const std::string& path) {
    std::ifstream in(path);
    std::string all, line;
    while (std::getline(in, line)) all += line + "\n";
    return all;
}

bool exited_with(const std::optional<int>& status, int code) {
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

// Polls until the window shows more than a handful of colours.
std::size_t wait_rendered(XServer& x, unsigned long window, std::size_t at_least) {
    std::size_t colours = 0;
    const auto deadline = std::chrono::steady_clock::now() + STEP;
    do {
        colours = x.distinct_colours(window);
        if (colours >= at_least) break;
        std::this_thread::sleep_for(200ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return colours;
}

void expect_window_geometry(XServer& x, unsigned long window) {
    EXPECT_EQ(x.size(window), (std::pair<int, int>{1200, 850}));
    const auto hints = x.size_hints(window);
    EXPECT_TRUE(hints.has_min);
    EXPECT_EQ(hints.min_width, 900);
    EXPECT_EQ(hints.min_height, 600);
    EXPECT_FALSE(hints.has_max) << "the window has no maximum size";
}

// A test of the probe page: a data folder of its own for the program,
// removed at the end of the test.
class WindowProbe : public ::testing::Test {
protected:
    const kx71r::testing::TempDir data_dir{std::string("kx71r-window-") +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name()};
    const std::string data = data_dir.path().string();
};

// A test of the real page: its data folder and the window on the test's X
// server.
class WindowRealPage : public WindowProbe {
protected:
    XServer& x = x_server();
};

TEST_F(WindowProbe, EndToEndWithAConnectedTester) {
    XServer& x = x_server();
    tester_sim::TesterSim sim;
    Env env = test_env(data);
    env["KX71R_TEST_PORT"] = sim.path();
    ChildProcess app(VEDO_WINDOW_APP, env);

    const auto window = x.wait_window("KX71R Vedo", START);
    ASSERT_TRUE(window) << app.output();
    const auto report_text = app.wait_prefix("PROBE-REPORT ", START);
    ASSERT_TRUE(report_text) << app.output();
    const Json report = Json::parse(*report_text);
    ASSERT_FALSE(report.contains("error")) << report.dump(2);

    // Invoke round trips, in the order the page made them.
    EXPECT_TRUE(report["first_connection"].is_null());
    EXPECT_EQ(report["ports_is_list"], true);
    EXPECT_EQ(report["update_policy"], "none") << "KX71R_UPDATE_CHECK=off";
    EXPECT_EQ(report["connected"]["port"], sim.path());
    EXPECT_EQ(report["connected"]["firmware"], (Json{{"major", 1}, {"minor", 2}, {"patch", 0}}));
    EXPECT_EQ(report["connection"], report["connected"]);
    EXPECT_EQ(app.wait_prefix("PROBE-READERS ", STEP), "1");
    const auto invokes = app.lines();
    // The first of the page's own calls; probe_* are the test's.
    const auto first_invoke = std::find_if(invokes.begin(), invokes.end(), [](const std::string& l) {
        return l.rfind("INVOKE ", 0) == 0 && l.rfind("INVOKE probe_", 0) != 0;
    });
    ASSERT_NE(first_invoke, invokes.end());
    EXPECT_EQ(first_invoke->rfind("INVOKE get_connection ", 0), 0u);

    // The policy and the permission tables.
    EXPECT_EQ(report["foreign_script_blocked"], true);
    EXPECT_EQ(report["inline_style"], "rgb(30, 58, 95)") << "inline styles are allowed";
    const Json& refused = report["refused"];
    EXPECT_EQ(refused["set_title"], "command window|set_title not allowed");
    EXPECT_EQ(refused["dialog_ask"], "command dialog|ask not allowed");
    EXPECT_EQ(refused["open_file"], "not allowed to open file:///etc/passwd");
    EXPECT_EQ(refused["open_javascript"], "not allowed to open javascript:alert(1)");
    EXPECT_EQ(refused["updater_close"], "no resource with handle 999");
    EXPECT_EQ(refused["unknown"], "Command no_such_command not found");
    EXPECT_EQ(report["local_storage"], "light");

    // The foreign script's report reached the log at Error, on standard
    // output and in the log file.
    const auto is_csp_line = [](const std::string& l) {
        return l.find("[webview:probe.js][ERROR] CSP violation: script-src") != std::string::npos &&
               l.find("blocked https://example.invalid/foreign.js") != std::string::npos;
    };
    EXPECT_TRUE(app.wait_line(is_csp_line, STEP)) << app.output();

    // The page's confirm is the native dialog, answered later: closing the
    // dialog answers false.
    const auto dialog = x.wait_other_window(*window, STEP);
    ASSERT_TRUE(dialog) << app.output();
    x.request_close(*dialog);
    const auto confirm = app.wait_prefix("PROBE-CONFIRM ", STEP);
    ASSERT_TRUE(confirm) << app.output();
    EXPECT_EQ(Json::parse(*confirm), (Json{{"is_promise", true}, {"answer", false}}));

    expect_window_geometry(x, *window);
    EXPECT_GE(wait_rendered(x, *window, 8), 8u) << "the page is drawn";

    // Closing the window ends the program with 0 and closes the tester first.
    x.request_close(*window);
    const auto status = app.wait_exit(STEP);
    EXPECT_TRUE(exited_with(status, 0)) << (status ? *status : -1) << "\n" << app.output();
    EXPECT_EQ(app.wait_prefix("READERS-AFTER-CLOSE ", STEP), "0") << app.output();
    bool identified = false;
    for (const auto& frame : sim.received()) {
        if (frame.endpoint == kx71r::Endpoint::Id) identified = true;
    }
    EXPECT_TRUE(identified);

    std::string log;
    for (int i = 0; i < 50 && log.find("CSP violation") == std::string::npos; ++i) {
        log = read_all(log_file(data));
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_NE(log.find("][webview:probe.js][ERROR] CSP violation: script-src"), std::string::npos) << log;
}

TEST_F(WindowProbe, LocalStorageSurvivesARestart) {
    XServer& x = x_server();
    for (int run = 0; run < 2; ++run) {
        ChildProcess app(VEDO_WINDOW_APP, test_env(data));
        const auto report_text = app.wait_prefix("PROBE-REPORT ", START);
        ASSERT_TRUE(report_text) << app.output();
        const auto window = x.wait_window("KX71R Vedo", STEP);
        ASSERT_TRUE(window);
        // Close the pending confirm first, then the window.
        if (const auto dialog = x.wait_other_window(*window, STEP)) x.request_close(*dialog);
        ASSERT_TRUE(app.wait_prefix("PROBE-CONFIRM ", STEP));
        // The page stores "light" each time; only the second run finds it.
        const Json report = Json::parse(*report_text);
        EXPECT_EQ(report["stored_before"], run == 0 ? Json(nullptr) : Json("light")) << "run " << run;
        x.request_close(*window);
        EXPECT_TRUE(exited_with(app.wait_exit(STEP), 0)) << app.output();
    }
    EXPECT_TRUE(std::filesystem::is_directory(data + "/com.tessolux.kx71r-vedo/webview"));
}

TEST_F(WindowProbe, RestartStartsAFreshImageAndExitKeepsItsCode) {
    XServer& x = x_server();
    (void)x;
    tester_sim::TesterSim sim;
    Env env = test_env(data);
    env["KX71R_TEST_MODE"] = "restart";
    env["KX71R_TEST_PORT"] = sim.path();
    ChildProcess app(VEDO_WINDOW_APP, env);
    const auto status = app.wait_exit(START + START);
    // exit asked for 7; the restart before it was an exec of the same
    // program, which started with nothing inherited: the tester's port, held
    // under a lock when the exec came, was free for the new image.
    EXPECT_TRUE(exited_with(status, 7)) << (status ? *status : -1) << "\n" << app.output();
    ASSERT_TRUE(app.wait_output_end(STEP)) << app.output();
    std::vector<std::string> starts, closes;
    for (const auto& l : app.lines()) {
        if (l.rfind("START-FDS", 0) == 0) starts.push_back(l);
        if (l.rfind("READERS-AFTER-CLOSE ", 0) == 0) closes.push_back(l);
    }
    EXPECT_EQ(starts, (std::vector<std::string>{"START-FDS", "START-FDS"})) << app.output();
    EXPECT_EQ(closes, std::vector<std::string>{"READERS-AFTER-CLOSE 0"}) << "only the exit closes the window\n"
                                                                         << app.output();
    const auto report_text = app.wait_prefix("PROBE-REPORT ", STEP);
    ASSERT_TRUE(report_text) << app.output();
    const Json report = Json::parse(*report_text);
    EXPECT_EQ(report["restarted"], true);
    EXPECT_EQ(report["reconnected"], sim.path());
    // The system keeps eight bits of a status: 256 would have ended as 0.
    EXPECT_EQ(report["exit_refused"], (Json{"invalid argument: code must be an integer from 0 to 255",
                                            "invalid argument: code must be an integer from 0 to 255"}));
}

// The restart refused before anything changed (the program's file is gone)
// and the exec that fails after the checks (a file that is no program): the
// page is told, and the window, the page and the tester stay as they were.
TEST_F(WindowProbe, AFailedRestartIsAnErrorOnThePage) {
    XServer& x = x_server();
    tester_sim::TesterSim sim;
    struct Case {
        const char* mode;
        std::string (*text)(const std::string& program);
    };
    const Case cases[] = {
        {"restart-missing",
         [](const std::string& p) { return "cannot restart: " + p + " is missing; reinstall the program"; }},
        {"restart-not-a-program",
         [](const std::string& p) {
             return "cannot restart " + p + ": Exec format error; close the program and start it again";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        // A data folder for each case; the test breaks a copy, never the
        // build's program.
        const std::string case_data = data + "/" + c.mode;
        std::filesystem::create_directory(case_data);
        const std::string copy = case_data + "/vedo_window_app";
        std::filesystem::copy_file(VEDO_WINDOW_APP, copy);
        Env env = test_env(case_data);
        env["KX71R_TEST_MODE"] = c.mode;
        env["KX71R_TEST_PORT"] = sim.path();
        env["KX71R_TEST_PROGRAM_COPY"] = copy;
        ChildProcess app(copy, env);

        const auto report_text = app.wait_prefix("PROBE-REPORT ", START);
        ASSERT_TRUE(report_text) << app.output();
        const Json report = Json::parse(*report_text);
        EXPECT_EQ(report["restart"], c.text(copy)) << report.dump();
        EXPECT_EQ(report["connection"]["port"], sim.path()) << report.dump();
        EXPECT_EQ(app.wait_prefix("PROBE-READERS ", STEP), "1") << app.output();

        const auto window = x.wait_window("KX71R Vedo", STEP);
        ASSERT_TRUE(window) << app.output();
        x.request_close(*window);
        const auto status = app.wait_exit(STEP);
        EXPECT_TRUE(exited_with(status, 0)) << (status ? *status : -1) << "\n" << app.output();
        EXPECT_EQ(app.wait_prefix("READERS-AFTER-CLOSE ", STEP), "0") << app.output();
    }
}

TEST_F(WindowProbe, AFailureOnTheMainThreadEndsWith101) {
    Env env = test_env(data);
    env["KX71R_TEST_MODE"] = "throw";
    ChildProcess app(VEDO_WINDOW_APP, env);
    const auto status = app.wait_exit(START);
    EXPECT_TRUE(exited_with(status, 101)) << (status ? *status : -1) << "\n" << app.output();
    EXPECT_TRUE(app.wait_line([](const std::string& l) { return l == "page message failed: probe failure"; }, STEP))
        << app.output();
}

TEST_F(WindowProbe, NoDisplayEndsWith101) {
    std::vector<std::string> programs{VEDO_WINDOW_APP};
#ifdef KX71R_TERM
    programs.push_back(KX71R_TERM);
#endif
    for (const auto& program : programs) {
        Env env = test_env(data);
        env["DISPLAY"] = std::nullopt;
        env["WAYLAND_DISPLAY"] = std::nullopt;
        ChildProcess app(program, env);
        EXPECT_TRUE(exited_with(app.wait_exit(STEP), 101)) << program << "\n" << app.output();
        EXPECT_TRUE(app.wait_line(
            [](const std::string& l) {
                return l == "error while running KX71R Vedo: no display: neither DISPLAY nor WAYLAND_DISPLAY is set";
            },
            STEP))
            << program << "\n" << app.output();
    }
}

#ifdef VEDO_WINDOW_APP_REAL
TEST_F(WindowRealPage, StartsRendersAndCloses) {
    ChildProcess app(VEDO_WINDOW_APP_REAL, test_env(data));
    const auto window = x.wait_window("KX71R Vedo", START);
    ASSERT_TRUE(window) << app.output();
    // The page's start: its script asks get_connection, list_ports and the
    // updater's policy, in that order, before it renders.
    ASSERT_TRUE(app.wait_prefix("INVOKE list_ports ", START)) << app.output();
    ASSERT_TRUE(app.wait_prefix("INVOKE update_check_policy ", START)) << app.output();
    std::vector<std::string> order;
    for (const auto& l : app.lines()) {
        if (l.rfind("INVOKE ", 0) == 0) order.push_back(l.substr(7, l.find(' ', 7) - 7));
    }
    const auto first = [&](const char* name) { return std::find(order.begin(), order.end(), name); };
    ASSERT_NE(first("get_connection"), order.end()) << app.output();
    EXPECT_LT(first("get_connection"), first("list_ports")) << app.output();
    EXPECT_LT(first("list_ports"), first("update_check_policy")) << app.output();
    expect_window_geometry(x, *window);
    EXPECT_GE(wait_rendered(x, *window, 16), 16u) << "the page is drawn";
    x.request_close(*window);
    EXPECT_TRUE(exited_with(app.wait_exit(STEP), 0)) << app.output();
    EXPECT_EQ(app.wait_prefix("READERS-AFTER-CLOSE ", STEP), "0") << app.output();
}
#endif

#ifdef VEDO_WINDOW_APP_LAYOUT
// An element as the layout probe measured it (its box, and the part of it in
// view) is in view: its full height, and its full width unless only the
// height is asked for (a table scrolls sideways in a narrow window).
bool in_view(const Json& measured, bool whole_width) {
    constexpr double slack = 0.5;
    if (!measured.is_object()) return false;
    const auto box = [&](const char* edge) { return measured["box"][edge].get<double>(); };
    const auto shown = [&](const char* edge) { return measured["shown"][edge].get<double>(); };
    const bool height = shown("top") <= box("top") + slack && shown("bottom") >= box("bottom") - slack;
    const bool width = whole_width ? shown("left") <= box("left") + slack && shown("right") >= box("right") - slack
                                   : shown("right") > shown("left");
    return height && width;
}

// The production page in the real window brought to its least size, as a
// window manager leaves it when the user shrinks it as far as the size hints
// allow: its text in the Roboto it carries; without scrolling anything, the
// stop button and the connect hint are whole, and once a static scan has
// answered the stop button still is, the connector picture is inside its row
// and the results table shows its header and three rows.
TEST_F(WindowRealPage, AtTheLeastSizeTheStopButtonAndTheResultsAreInView) {
    constexpr int width = 900;
    constexpr int height = 600;
    tester_sim::TesterSim sim;
    Env env = test_env(data);
    env["KX71R_TEST_PORT"] = sim.path();
    env["KX71R_TEST_MODE"] = "layout " + std::to_string(width) + "x" + std::to_string(height);
    ChildProcess app(VEDO_WINDOW_APP_LAYOUT, env);
    const auto window = x.wait_window("KX71R Vedo", START);
    ASSERT_TRUE(window) << app.output();
    const auto hints = x.size_hints(*window);
    ASSERT_EQ((std::pair{hints.min_width, hints.min_height}), (std::pair{width, height}));
    // Shrunk once the page has been drawn at the window's first size.
    const auto drawn = app.wait_prefix("PROBE-CONFIRM ", START);
    ASSERT_TRUE(drawn) << app.output();
    EXPECT_EQ(Json::parse(*drawn)["drawn"], (Json{1200, 850})) << *drawn;
    x.resize(*window, width, height);

    const auto report_text = app.wait_prefix("PROBE-REPORT ", START);
    ASSERT_TRUE(report_text) << app.output();
    const Json report = Json::parse(*report_text);
    ASSERT_FALSE(report.contains("error")) << report.dump(2);
    EXPECT_EQ(report["viewport"], (Json{width, height}));
    EXPECT_EQ(x.size(*window), (std::pair{width, height}));
    // The page's text is drawn in the Roboto it carries, whatever the machine has.
    EXPECT_EQ(report["fonts"], (Json{"400 normal loaded", "500 normal loaded", "600 normal loaded", "700 normal loaded"}))
        << report.dump(2);
    EXPECT_TRUE(in_view(report["disconnected"]["stop"], true)) << report["disconnected"]["stop"].dump();
    EXPECT_TRUE(in_view(report["disconnected"]["hint"], true)) << report["disconnected"]["hint"].dump();
    EXPECT_TRUE(in_view(report["connected"]["stop"], true)) << report["connected"]["stop"].dump();
    // The header row and the first three of the scan's four pairs.
    ASSERT_EQ(report["connected"]["rows"].size(), 4u) << report.dump(2);
    for (const Json& row : report["connected"]["rows"]) EXPECT_TRUE(in_view(row, false)) << row.dump();
    // The whole connector picture inside its row (the window shrank to this
    // size from its first, larger one).
    const Json& picture = report["connected"]["picture"];
    ASSERT_TRUE(picture.is_object()) << report.dump(2);
    constexpr double slack = 0.5;
    EXPECT_GE(picture["picture"]["top"].get<double>(), picture["content"]["top"].get<double>() - slack) << picture.dump();
    EXPECT_LE(picture["picture"]["bottom"].get<double>(), picture["content"]["bottom"].get<double>() + slack)
        << picture.dump();
    EXPECT_GE(picture["picture"]["left"].get<double>(), picture["content"]["left"].get<double>() - slack)
        << picture.dump();
    EXPECT_LE(picture["picture"]["right"].get<double>(), picture["content"]["right"].get<double>() + slack)
        << picture.dump();

    x.request_close(*window);
    EXPECT_TRUE(exited_with(app.wait_exit(STEP), 0)) << app.output();
}
#endif

#ifdef KX71R_TERM
TEST_F(WindowRealPage, TheProgramItselfOpensAndCloses) {
    ChildProcess app(KX71R_TERM, test_env(data));
    const auto window = x.wait_window("KX71R Vedo", START);
    ASSERT_TRUE(window) << app.output();
    expect_window_geometry(x, *window);
    EXPECT_GE(wait_rendered(x, *window, 16), 16u) << "the page is drawn";
    x.request_close(*window);
    EXPECT_TRUE(exited_with(app.wait_exit(STEP), 0)) << app.output();
}
#endif

}  // namespace
