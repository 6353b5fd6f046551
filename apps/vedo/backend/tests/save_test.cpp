// save_text_file: what ends up on disk for ordinary saves, and the paths and
// failures that must answer an error without touching anything else.
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "kx71r/testing/temp_dir.hpp"
#include "support.hpp"
#include "vedo/commands.hpp"

namespace vedo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::call;

// Each test gets its own temporary folder and backend. Most saves go through the command dispatch,
// as a page's call would, and the test then compares both the answer and the folder: read returns
// a file's raw bytes, entries shows whether anything extra appeared. The failed-write test calls
// save_text_file_body directly instead, because it changes process-wide settings around that one
// call.
class Save : public ::testing::Test {
protected:
    test::Answer save(const fs::path& path, const std::string& contents) {
        return call(f.backend(), "save_text_file", Json::object({{"path", path.string()}, {"contents", contents}}));
    }
    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Counts direct children only, whatever their type, so a FIFO or a folder counts as one.
    std::size_t entries() const {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
    }

    // Must stay above dir, whose initialiser calls temp.path(): members are built in declaration
    // order.
    const kx71r::testing::TempDir temp{"vedo-save-test"};
    const fs::path dir = temp.path();
    test::Fixture f;
};

TEST_F(Save, WritesTheTextExactlyAndReplacesWhatWasThere) {
    const fs::path file = dir / "log.txt";
    // The order matters: "short" after the longer text would leave an old tail if the save did not
    // truncate, and the empty text must leave a file of zero bytes.
    const std::string texts[] = {
        "a much longer first text\nwith two lines\n",
        "short",
        "",
        "Ünïcödé → ✓\nline feeds stay\n\n",
    };
    for (const auto& text : texts) {
        const auto answer = save(file, text);
        EXPECT_TRUE(answer.ok) << answer.text();
        EXPECT_EQ(answer.text(), "null");
        EXPECT_EQ(read(file), text);
    }
    EXPECT_EQ(entries(), 1u);  // no temporary file left behind
}

TEST_F(Save, WritesThroughASymlinkToARegularFile) {
    const fs::path target = dir / "target.txt";
    std::ofstream(target) << "old";
    fs::create_symlink(target, dir / "link.txt");
    EXPECT_TRUE(save(dir / "link.txt", "new").ok);
    // Read through the target, not the link: a save that replaced the link with a new file would
    // leave "old" here.
    EXPECT_EQ(read(target), "new");
}

TEST_F(Save, RefusedPathsTouchNothing) {
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_directories(dir / "folder");
    struct Case {
        fs::path path;
        std::string answer;
    };
    const Case cases[] = {
        {dir / "missing" / "log.txt", "No such file or directory (os error 2)"},
        {dir / "folder", "Is a directory (os error 21)"},
        // A FIFO without a reader would block the save forever.
        {dir / "fifo", "not a regular file"},
        {"/dev/null", "not a regular file"},
        {std::string((dir / "nul").string() + std::string(1, '\0') + "x"),
         "invalid argument: path contains a NUL character"},
    };
    for (const auto& c : cases) {
        auto pending = test::call_async(
            f.backend(), "save_text_file", Json::object({{"path", c.path.string()}, {"contents", "text"}}));
        ASSERT_EQ(pending.wait_for(10s), std::future_status::ready) << c.path;
        const auto answer = pending.get();
        EXPECT_FALSE(answer.ok) << c.path;
        EXPECT_EQ(answer.value, c.answer) << c.path;
    }
    EXPECT_FALSE(fs::exists(dir / "missing"));
    // If the path were cut at its NUL, as a C string is, the save would have created "nul".
    EXPECT_FALSE(fs::exists(dir / "nul"));
    EXPECT_TRUE(fs::is_fifo(dir / "fifo"));
    // The two entries are the FIFO and the folder made above.
    EXPECT_EQ(entries(), 2u);
}

// A write that fails after the open (here the file-size limit) answers the
// system's error; the file keeps what was written before the failure.
TEST_F(Save, AFailedWriteIsAnErrorNotSuccess) {
    const fs::path file = dir / "limited.txt";
    std::ofstream(file) << "previous contents";
    // SIGXFSZ ends the process by default; ignored, it lets the write past the limit fail with an
    // error instead.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit limited = saved;
    // Only the soft limit drops; the hard limit stays, so an unprivileged process may raise the
    // soft one again.
    limited.rlim_cur = 10;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    const auto outcome = save_text_file_body(file.string(), std::string(100, 'z'));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);

    // Checked only after the limit and handler are back, since a failed ASSERT returns at once and
    // would leave both changed for later tests.
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "File too large (os error 27)");
    // The old text had 17 bytes, so exactly ten 'z' shows it was truncated first, then 10 of the
    // 100 new bytes fitted under the limit.
    EXPECT_EQ(read(file), std::string(10, 'z'));
}

TEST_F(Save, ArgumentErrorsOpenNoFile) {
    const fs::path file = dir / "never.txt";
    struct Case {
        Json args;
        std::string answer;
    };
    // Path is judged before contents: with path 5 and no contents, the answer names the path's
    // type.
    const Case cases[] = {
        {Json::object(), "command save_text_file missing required key path"},
        {Json::object({{"contents", "x"}}), "command save_text_file missing required key path"},
        {Json::object({{"path", 5}}),
         "invalid args `path` for command `save_text_file`: invalid type: integer `5`, expected a string"},
        {Json::object({{"path", file.string()}}), "command save_text_file missing required key contents"},
        {Json::object({{"path", file.string()}, {"contents", 42}}),
         "invalid args `contents` for command `save_text_file`: invalid type: integer `42`, expected a string"},
        {Json::object({{"path", file.string()}, {"contents", {"a", "b"}}}),
         "invalid args `contents` for command `save_text_file`: invalid type: sequence, expected a string"},
    };
    for (const auto& c : cases) {
        const auto answer = call(f.backend(), "save_text_file", c.args);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.value, c.answer) << c.args;
    }
    // The last three cases carry a usable path, so this shows contents is checked before the file
    // is created.
    EXPECT_FALSE(fs::exists(file));
}

}  // namespace
}  // namespace vedo
