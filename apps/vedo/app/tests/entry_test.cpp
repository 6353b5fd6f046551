// Start-up pieces that need no display: the stack-overflow report (through
// vedo_overflow_probe, which overflows on purpose), the context thread's
// body, and the window-event handler's part in shut-down.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>

#include "child_process.hpp"
#include "kx71r/shell/csp.hpp"
#include "vedo/app.hpp"
#include "vedo/state.hpp"

namespace {

using namespace std::chrono_literals;

#ifdef VEDO_OVERFLOW_PROBE
// `pattern` with at most one '*' standing for any run of characters.
bool matches(const std::string& text, const std::string& pattern) {
    const auto star = pattern.find('*');
    if (star == std::string::npos) return text == pattern;
    const std::string head = pattern.substr(0, star);
    const std::string tail = pattern.substr(star + 1);
    return text.size() >= head.size() + tail.size() && text.starts_with(head) && text.ends_with(tail);
}

TEST(StackOverflowReport, NamesTheThreadAndDiesOfTheFault) {
    struct Case {
        const char* mode;
        std::string message;  // empty: no report line
    };
    const Case cases[] = {
        {"main", "thread 'main' has overflowed its stack"},
        {"thread", "thread 'probe-worker' has overflowed its stack"},
        // The threads the program starts register themselves.
        {"worker", "thread 'vedo-worker' has overflowed its stack"},
        {"blocking", "thread 'vedo-blocking' has overflowed its stack"},
        // Named with the whole port, longer than a system thread name.
        {"reader", "thread 'kx71r-reader " + std::string("/dev/pts/") + "*' has overflowed its stack"},
        // A thread that never registered has no stack to report from.
        {"unregistered", ""},
        // Other faults go on to the default action untouched.
        {"fault", ""},
    };
    for (const auto& c : cases) {
        vedo::test::ChildProcess probe(VEDO_OVERFLOW_PROBE, {}, {c.mode});
        const auto status = probe.wait_exit(60s);
        ASSERT_TRUE(status) << c.mode;
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGSEGV) << c.mode << " status " << *status;
        const auto report = probe.wait_line(
            [](const std::string& l) { return l.find("overflowed its stack") != std::string::npos; }, 60s);
        if (!c.message.empty()) {
            ASSERT_TRUE(report) << c.mode << "\n" << probe.output();
            EXPECT_TRUE(matches(*report, c.message)) << c.mode << ": " << *report;
            EXPECT_TRUE(probe.wait_line([](const std::string& l) { return l == "fatal runtime error: stack overflow"; }, 60s));
        } else {
            EXPECT_FALSE(report) << c.mode << ": " << *report;
        }
    }
}
#endif

TEST(ContextThread, BuildsTheContextAroundTheCarriedPage) {
    static constexpr std::string_view hashes[] = {"'sha256-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA='"};
    const kx71r::shell::CarriedAssets assets{{}, hashes, {}};
    const vedo::AppContext context = vedo::context_thread_main(assets);
    EXPECT_EQ(context.window.label, "main");
    EXPECT_EQ(context.permissions.allowed.size(), 105u);
    EXPECT_EQ(context.csp.script_hashes, std::vector<std::string>{std::string(hashes[0])});
    EXPECT_NE(kx71r::shell::policy_for(context.csp, "/index.html").find("script-src 'self' 'sha256-AAAA"),
              std::string::npos);
}

TEST(WindowEventHandler, OnlyTheDestroyedEventTouchesTheState) {
    using kx71r::shell::WindowEventKind;
    vedo::Backend backend{nullptr, std::make_shared<vedo::AppState>()};
    for (auto kind : {WindowEventKind::CloseRequested, WindowEventKind::Focused, WindowEventKind::Unfocused,
                      WindowEventKind::Moved, WindowEventKind::Resized, WindowEventKind::Destroyed}) {
        EXPECT_NO_THROW(vedo::window_event_handler(backend, "main", {kind}));
    }
    // Without a managed state there is nothing it could close: that is a
    // fault of start-up, not something to pass over.
    vedo::Backend unmanaged{nullptr, nullptr};
    EXPECT_NO_THROW(vedo::window_event_handler(unmanaged, "main", {WindowEventKind::Focused}));
    EXPECT_THROW(vedo::window_event_handler(unmanaged, "main", {WindowEventKind::Destroyed}), vedo::Panic);
}

}  // namespace
