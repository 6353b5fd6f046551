// The log's line format and keep-one rotation, driven with records of a
// fixed time, and the process log's level filter and page targets.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/details/log_msg.h>

#include "vedo/identity.hpp"
#include "vedo/log.hpp"
#include "vedo/log_sink.hpp"

namespace vedo {
namespace {

namespace fs = std::filesystem;

// 2025-03-07 14:05:09 UTC
const spdlog::log_clock::time_point FIXED_TIME{std::chrono::seconds(1741356309) + std::chrono::milliseconds(700)};

spdlog::details::log_msg record(std::string_view target, LogLevel level, std::string_view message) {
    return spdlog::details::log_msg(FIXED_TIME, spdlog::source_loc{}, spdlog::string_view_t(target.data(), target.size()),
                                    to_spdlog_level(level), spdlog::string_view_t(message.data(), message.size()));
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class LogDir : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("vedo-log-test-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        file = dir / "KX71R Vedo.log";
    }
    void TearDown() override { fs::remove_all(dir); }

    std::size_t files_in_dir() const {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
    }

    fs::path dir;
    fs::path file;
};

TEST_F(LogDir, LineFormatInUtcWithUpperCaseLevelNames) {
    KeepOneFileSink sink(file);
    const std::pair<LogLevel, const char*> levels[] = {
        {LogLevel::Error, "ERROR"}, {LogLevel::Warn, "WARN"}, {LogLevel::Info, "INFO"},
        {LogLevel::Debug, "DEBUG"}, {LogLevel::Trace, "TRACE"},
    };
    std::string expected;
    for (const auto& [level, name] : levels) {
        sink.log(record("kx71r_vedo_lib::events", level, "[COM5] disconnected: gone"));
        expected += std::string("[2025-03-07][14:05:09][kx71r_vedo_lib::events][") + name + "] [COM5] disconnected: gone\n";
    }
    EXPECT_EQ(read_file(file), expected);
}

TEST_F(LogDir, KeepsOneFileThatNeverPassesTheLimit) {
    const std::string line = "[2025-03-07][14:05:09][t][INFO] m\n";
    // An earlier run left a file exactly one line short of the limit: the
    // line still fits, the next one starts a fresh file.
    {
        std::ofstream old(file, std::ios::binary);
        old << std::string(LOG_MAX_FILE_SIZE - line.size(), 'x');
    }
    {
        KeepOneFileSink sink(file);
        sink.log(record("t", LogLevel::Info, "m"));
        EXPECT_EQ(fs::file_size(file), LOG_MAX_FILE_SIZE);
        sink.log(record("t", LogLevel::Info, "m"));
        EXPECT_EQ(read_file(file), line);
        EXPECT_EQ(files_in_dir(), 1u);
    }
    // Appended across runs: a new sink counts the existing length.
    KeepOneFileSink again(file);
    again.log(record("t", LogLevel::Info, "m"));
    EXPECT_EQ(read_file(file), line + line);
}

TEST_F(LogDir, ARecordLargerThanTheLimitIsWrittenWholeThenReplaced) {
    KeepOneFileSink sink(file);
    const std::string big(LOG_MAX_FILE_SIZE + 100, 'b');
    sink.log(record("t", LogLevel::Warn, big));
    EXPECT_EQ(read_file(file), "[2025-03-07][14:05:09][t][WARN] " + big + "\n");
    sink.log(record("t", LogLevel::Warn, "next"));
    EXPECT_EQ(read_file(file), "[2025-03-07][14:05:09][t][WARN] next\n");
    EXPECT_EQ(files_in_dir(), 1u);
}

TEST_F(LogDir, RecordsFromManyThreadsStayWholeLines) {
    KeepOneFileSink sink(file, 1 << 24);
    constexpr int THREADS = 8;
    constexpr int EACH = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            const std::string message = "thread " + std::to_string(t) + " " + std::string(100, static_cast<char>('a' + t));
            for (int i = 0; i < EACH; ++i) sink.log(record("t", LogLevel::Info, message));
        });
    }
    for (auto& t : threads) t.join();
    std::istringstream in(read_file(file));
    const std::regex whole(R"(\[2025-03-07\]\[14:05:09\]\[t\]\[INFO\] thread (\d) ([a-h])\2{99})");
    int lines = 0;
    for (std::string l; std::getline(in, l); ++lines) ASSERT_TRUE(std::regex_match(l, whole)) << l;
    EXPECT_EQ(lines, THREADS * EACH);
}

TEST_F(LogDir, UnwritableFolderLosesRecordsQuietly) {
    KeepOneFileSink sink(dir / "missing" / "KX71R Vedo.log");
    EXPECT_NO_THROW(sink.log(record("t", LogLevel::Error, "lost")));
}

TEST(DefaultLogDir, DataFolderThenIdentifierThenLogs) {
    const char* old_xdg = std::getenv("XDG_DATA_HOME");
    const std::string saved_xdg = old_xdg ? old_xdg : "";
    const std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";

    ::setenv("XDG_DATA_HOME", "/srv/data", 1);
    EXPECT_EQ(default_log_dir(), fs::path("/srv/data/com.tessolux.kx71r-vedo/logs"));
    ::setenv("XDG_DATA_HOME", "relative/ignored", 1);
    ::setenv("HOME", "/home/tester", 1);
    EXPECT_EQ(default_log_dir(), fs::path("/home/tester/.local/share/com.tessolux.kx71r-vedo/logs"));
    ::unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(default_log_dir(), fs::path("/home/tester/.local/share/com.tessolux.kx71r-vedo/logs"));

    if (old_xdg) ::setenv("XDG_DATA_HOME", saved_xdg.c_str(), 1);
    ::setenv("HOME", saved_home.c_str(), 1);
}

// The process log: Info and above reach the file, Debug and Trace never do,
// and the page's records carry their webview target.
TEST(ProcessLog, LevelInfoAndPageTargets) {
    const fs::path dir = fs::temp_directory_path() / ("vedo-process-log-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    init_logging(dir);
    log_record(LogLevel::Debug, "kx71r_vedo_lib::events", "debug dropped");
    log_record(LogLevel::Trace, "kx71r_vedo_lib::events", "trace dropped");
    log_record(LogLevel::Info, "kx71r_vedo_lib::events", "info kept");
    log_record(LogLevel::Error, webview_log_target("http://localhost/assets/index.js:12"),
               "CSP violation: script-src blocked");
    log_record(LogLevel::Warn, webview_log_target(""), "page warning");

    const std::string text = read_file(dir / (std::string(PRODUCT_NAME) + ".log"));
    EXPECT_EQ(text.find("dropped"), std::string::npos) << text;
    const std::regex expected(
        R"(\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[kx71r_vedo_lib::events\]\[INFO\] info kept
\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[webview:http://localhost/assets/index.js:12\]\[ERROR\] CSP violation: script-src blocked
\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[webview\]\[WARN\] page warning
)");
    EXPECT_TRUE(std::regex_match(text, expected)) << text;
    fs::remove_all(dir);
}

}  // namespace
}  // namespace vedo
