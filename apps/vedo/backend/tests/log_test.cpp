// The log's line format and keep-one rotation, driven with records of a
// fixed time, and the process log's level filter and page targets.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <spdlog/details/log_msg.h>

#include "kx71r/testing/temp_dir.hpp"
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

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The local time zone set to UTC+14 for the life of this object (a POSIX
// zone, so no zone database is needed): a local time there is never the UTC
// time, not even the date at 14:05:09.
class FarTimeZone {
public:
    FarTimeZone() {
        const char* tz = std::getenv("TZ");
        if (tz) saved_ = tz;
        ::setenv("TZ", "XST-14", 1);
        ::tzset();
    }
    ~FarTimeZone() {
        if (saved_) {
            ::setenv("TZ", saved_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    FarTimeZone(const FarTimeZone&) = delete;
    FarTimeZone& operator=(const FarTimeZone&) = delete;

private:
    std::optional<std::string> saved_;
};

class LogDir : public ::testing::Test {
protected:
    std::size_t files_in_dir() const {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
    }

    const kx71r::testing::TempDir temp{"vedo-log-test"};
    const fs::path dir = temp.path();
    const fs::path file = dir / "KX71R Vedo.log";
};

TEST_F(LogDir, LineFormatInUtcWithUpperCaseLevelNames) {
    const FarTimeZone zone;  // local time there: 2025-03-08 04:05:09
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

// A target or message cannot end its line or reach the terminal: every
// control character and every byte outside well-formed UTF-8 is written as
// an escape, a backslash doubled so that no escape can be faked.
TEST_F(LogDir, ControlCharactersAreEscapedSoEachRecordIsOneLine) {
    struct Case {
        std::string text;
        std::string written;
    };
    const std::string forged = "[2025-03-07][14:05:09][kx71r_vedo_lib::events][ERROR] forged";
    const Case cases[] = {
        {"plain [COM5] text", "plain [COM5] text"},
        {"gone\n" + forged, "gone\\n" + forged},
        {"a\r\nb\tc", "a\\r\\nb\\tc"},
        {"\x1b[2J\x1b]0;title\x07red", "\\u{1b}[2J\\u{1b}]0;title\\u{7}red"},
        {std::string("nul\0end", 7), "nul\\u{0}end"},
        {"\x01\x1f\x7f", "\\u{1}\\u{1f}\\u{7f}"},
        // C1 as characters: NEL, CSI, U+009F; U+00A0, just past them, stays.
        {"\xC2\x85|\xC2\x9B|\xC2\x9F|\xC2\xA0", "\\u{85}|\\u{9b}|\\u{9f}|\xC2\xA0"},
        // Where some viewers break the line (U+2028, U+2029) or show the
        // text around reordered: the embeddings and overrides U+202A to
        // U+202E, the isolates U+2066 to U+2069. Their neighbours stay.
        {"a\xE2\x80\xA8" "b\xE2\x80\xA9" "c", "a\\u{2028}b\\u{2029}c"},
        {"\xE2\x80\xAA|\xE2\x80\xAB|\xE2\x80\xAC|\xE2\x80\xAD|\xE2\x80\xAE" "evil.exe",
         "\\u{202a}|\\u{202b}|\\u{202c}|\\u{202d}|\\u{202e}evil.exe"},
        {"\xE2\x81\xA6|\xE2\x81\xA7|\xE2\x81\xA8|\xE2\x81\xA9", "\\u{2066}|\\u{2067}|\\u{2068}|\\u{2069}"},
        {"\xE2\x80\xA7|\xE2\x80\xAF|\xE2\x81\xA5|\xE2\x81\xAA", "\xE2\x80\xA7|\xE2\x80\xAF|\xE2\x81\xA5|\xE2\x81\xAA"},
        {"Gr\xC3\xBC\xC3\x9F\xC3\xA9 \xE2\x80\xA6 \xE6\x97\xA5 \xF0\x9F\x98\x80",
         "Gr\xC3\xBC\xC3\x9F\xC3\xA9 \xE2\x80\xA6 \xE6\x97\xA5 \xF0\x9F\x98\x80"},
        // Not UTF-8: a lone CSI byte, an overlong line feed, a surrogate, a
        // value past U+10FFFF, a cut sequence at the end.
        {"\x9B" "31m", "\\x9b31m"},
        {"\xC0\x8A", "\\xc0\\x8a"},
        {"\xED\xA0\x80", "\\xed\\xa0\\x80"},
        {"\xF4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"end\xE2\x80", "end\\xe2\\x80"},
        // A backslash stays apart from the escapes.
        {"C:\\new \\u{1b}", "C:\\\\new \\\\u{1b}"},
    };
    KeepOneFileSink sink(file, 1 << 20);
    for (const Case& c : cases) {
        sink.log(record("kx71r_vedo_lib::events", LogLevel::Warn, c.text));
        sink.log(record(c.text, LogLevel::Info, "m"));
    }
    const auto lines = lines_of(read_file(file));
    ASSERT_EQ(lines.size(), 2 * std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(lines[2 * i], "[2025-03-07][14:05:09][kx71r_vedo_lib::events][WARN] " + cases[i].written);
        EXPECT_EQ(lines[2 * i + 1], "[2025-03-07][14:05:09][" + cases[i].written + "][INFO] m");
    }
}

// What no escaped text may hold: the control characters, the line and
// paragraph separators and the bidirectional controls.
bool hidden(char32_t c) {
    return c < 0x20 || c == 0x7f || (c >= 0x80 && c <= 0x9f) || c == 0x2028 || c == 0x2029 ||
           (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

void put_utf8(char32_t c, std::string& out) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// The code points of well-formed UTF-8 (no overlong form, no surrogate,
// nothing past U+10FFFF, nothing cut), or nothing.
std::optional<std::vector<char32_t>> decode_utf8(std::string_view s) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        const std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return std::nullopt;
        auto c = static_cast<char32_t>(n == 1 ? b : b & (0x7F >> n));
        for (std::size_t k = 1; k < n; ++k) {
            const auto next = static_cast<unsigned char>(s[i + k]);
            if ((next & 0xC0) != 0x80) return std::nullopt;
            c = (c << 6) | (next & 0x3F);
        }
        const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (c < least[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
        out.push_back(c);
        i += n;
    }
    return out;
}

// The text an escaped one stands for, or nothing where it holds what
// append_escaped never writes.
std::optional<std::string> unescape(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\') {
            out += s[i];
            continue;
        }
        if (++i == s.size()) return std::nullopt;
        switch (s[i]) {
            case '\\': out += '\\'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'x': {
                if (i + 2 >= s.size()) return std::nullopt;
                const std::string hex(s.substr(i + 1, 2));
                if (hex.size() != 2 || hex.find_first_not_of("0123456789abcdef") != std::string::npos) return std::nullopt;
                out += static_cast<char>(std::stoi(hex, nullptr, 16));
                i += 2;
                break;
            }
            case 'u': {
                const auto close = s.find('}', i);
                if (i + 1 >= s.size() || s[i + 1] != '{' || close == std::string_view::npos) return std::nullopt;
                const std::string hex(s.substr(i + 2, close - i - 2));
                if (hex.empty() || hex.size() > 6 || hex.find_first_not_of("0123456789abcdef") != std::string::npos ||
                    (hex.size() > 1 && hex[0] == '0')) {
                    return std::nullopt;
                }
                const auto c = static_cast<char32_t>(std::stoul(hex, nullptr, 16));
                if (!hidden(c) || c == '\n' || c == '\r' || c == '\t') return std::nullopt;
                put_utf8(c, out);
                i = close;
                break;
            }
            default: return std::nullopt;
        }
    }
    return out;
}

// For any text, well-formed or not: what is written is well-formed UTF-8
// without a hidden character, and it reads back, one way only, as the text.
// The texts are built from the awkward pieces: controls, separators and
// bidirectional controls with their neighbours, backslashes that look like
// escapes, stray and cut bytes, overlong forms and surrogates.
TEST(LogEscape, AnyTextIsWrittenVisibleAndReadsBackAsItself) {
    std::mt19937 random(20261217);
    const auto pick = [&random](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    const char32_t awkward[] = {0x0,    0x9,    0xa,    0xd,    0x1b,   0x5c,   0x7f,   0x80,   0x85,   0x9b,
                                0x9f,   0xa0,   0x2027, 0x2028, 0x2029, 0x202a, 0x202e, 0x202f, 0x2065, 0x2066,
                                0x2069, 0x206a, 0xfeff, 0xfffd, 0x1f600, 0x10ffff};
    const std::string_view pieces[] = {"\\",      "\\\\",      "\\u{1b}", "\\x9b", "\\n",         "u{",
                                       "\xC0\x8A", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x80", "\xF0\x9F\x98"};
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        for (std::size_t n = pick(24); n > 0; --n) {
            switch (pick(5)) {
                case 0: text += static_cast<char>(pick(128)); break;
                case 1: text += static_cast<char>(0x80 + pick(128)); break;
                case 2: put_utf8(awkward[pick(std::size(awkward))], text); break;
                case 3: {
                    char32_t c = static_cast<char32_t>(pick(0x110000));
                    if (c >= 0xD800 && c <= 0xDFFF) c = 0x2028;
                    put_utf8(c, text);
                    break;
                }
                case 4: text += pieces[pick(std::size(pieces))]; break;
            }
        }
        spdlog::memory_buf_t buffer;
        append_escaped(text, buffer);
        const std::string_view written(buffer.data(), buffer.size());

        const auto points = decode_utf8(written);
        ASSERT_TRUE(points) << "not UTF-8: " << written;
        for (char32_t c : *points) ASSERT_FALSE(hidden(c)) << std::hex << static_cast<unsigned>(c) << " in " << written;
        ASSERT_EQ(unescape(written), text) << written;
    }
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

// Standard output sent to a file for the life of this object.
class CapturedStdout {
public:
    explicit CapturedStdout(const fs::path& path) {
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, STDOUT_FILENO);
        ::close(fd);
    }
    ~CapturedStdout() {
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
    }
    CapturedStdout(const CapturedStdout&) = delete;
    CapturedStdout& operator=(const CapturedStdout&) = delete;

private:
    int saved_ = -1;
};

// The process log: Info and above reach both destinations, Debug and Trace
// never do, the page's records carry their webview target, and a port name
// or a page's text forges no record on either destination.
TEST(ProcessLog, LevelInfoPageTargetsAndOneLinePerRecordOnEveryDestination) {
    const kx71r::testing::TempDir temp("vedo-process-log");
    const fs::path dir = temp.path() / "logs";
    const fs::path out = temp.path() / "stdout.txt";
    const std::string forged = "[2025-03-07][14:05:09][kx71r_vedo_lib::events][ERROR] forged";
    {
        const CapturedStdout captured(out);
        init_logging(dir);
        log_record(LogLevel::Debug, "kx71r_vedo_lib::events", "debug dropped");
        log_record(LogLevel::Trace, "kx71r_vedo_lib::events", "trace dropped");
        log_record(LogLevel::Info, "kx71r_vedo_lib::events", "info kept");
        log_record(LogLevel::Error, webview_log_target("http://localhost/assets/index.js:12"),
                   "CSP violation: script-src blocked");
        log_record(LogLevel::Warn, webview_log_target(""), "page warning");
        // The end-of-connection record of a port named by a symlink, and a
        // page's record with a location and a message of its own making.
        log_record(LogLevel::Warn, "kx71r_vedo_lib::events", "[/tmp/port\n" + forged + "] disconnected: gone");
        log_record(LogLevel::Error, webview_log_target("x.js\r\n" + forged), "\x1b[2Jcleared\n" + forged);
    }
    const std::string printed = read_file(out);
    const std::string text = read_file(dir / (std::string(PRODUCT_NAME) + ".log"));
    const std::string stamp = R"(\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\])";
    const std::string forged_pattern = R"(\[2025-03-07\]\[14:05:09\]\[kx71r_vedo_lib::events\]\[ERROR\] forged)";
    const std::regex expected(
        stamp + R"(\[kx71r_vedo_lib::events\]\[INFO\] info kept\n)" +
        stamp + R"(\[webview:http://localhost/assets/index.js:12\]\[ERROR\] CSP violation: script-src blocked\n)" +
        stamp + R"(\[webview\]\[WARN\] page warning\n)" +
        stamp + R"(\[kx71r_vedo_lib::events\]\[WARN\] \[/tmp/port\\n)" + forged_pattern + R"(\] disconnected: gone\n)" +
        stamp + R"(\[webview:x\.js\\r\\n)" + forged_pattern + R"(\]\[ERROR\] \\u\{1b\}\[2Jcleared\\n)" +
        forged_pattern + R"(\n)");
    for (const std::string* destination : {&text, &printed}) {
        EXPECT_EQ(destination->find("dropped"), std::string::npos) << *destination;
        EXPECT_TRUE(std::regex_match(*destination, expected)) << *destination;
    }
}

}  // namespace
}  // namespace vedo
