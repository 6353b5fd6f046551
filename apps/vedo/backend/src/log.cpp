// The program's log: the line formatter, the keep-one file sink, and the
// process-wide log that writes each record whole to standard output and to
// the file. Logging never throws and never fails a caller.
#include "vedo/log.hpp"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "vedo/identity.hpp"
#include "vedo/log_sink.hpp"

namespace vedo {

namespace {

constexpr LogLevel LOG_LEVEL = LogLevel::Info;
constexpr char LEVEL_FLAG = '*';
// Records of code that logs through spdlog's default logger carry this target.
constexpr const char* DEFAULT_TARGET = "kx71r_vedo_lib";

LogLevel from_spdlog_level(spdlog::level::level_enum level) noexcept {
    switch (level) {
        case spdlog::level::trace: return LogLevel::Trace;
        case spdlog::level::debug: return LogLevel::Debug;
        case spdlog::level::info: return LogLevel::Info;
        case spdlog::level::warn: return LogLevel::Warn;
        default: return LogLevel::Error;
    }
}

// Bytes of the well-formed UTF-8 sequence at the start of `text`, 0 when
// its first byte starts none (the ranges of the Unicode standard's table of
// well-formed byte sequences).
std::size_t utf8_sequence_length(std::string_view text) noexcept {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const auto in = [&](std::size_t i, unsigned lo, unsigned hi) {
        return i < text.size() && byte(i) >= lo && byte(i) <= hi;
    };
    const unsigned lead = byte(0);
    if (lead >= 0xC2 && lead <= 0xDF) return in(1, 0x80, 0xBF) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        const unsigned lo = lead == 0xE0 ? 0xA0 : 0x80;
        const unsigned hi = lead == 0xED ? 0x9F : 0xBF;
        return in(1, lo, hi) && in(2, 0x80, 0xBF) ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        const unsigned lo = lead == 0xF0 ? 0x90 : 0x80;
        const unsigned hi = lead == 0xF4 ? 0x8F : 0xBF;
        return in(1, lo, hi) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
    }
    return 0;
}

// The code point of one well-formed sequence of two to four bytes.
char32_t code_point(std::string_view sequence) noexcept {
    const auto byte = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(sequence[i])); };
    const auto bits = [&](std::size_t i) { return byte(i) & 0x3F; };
    const char32_t lead = byte(0);
    switch (sequence.size()) {
        case 2: return (lead & 0x1F) << 6 | bits(1);
        case 3: return (lead & 0x0F) << 12 | bits(1) << 6 | bits(2);
        default: return (lead & 0x07) << 18 | bits(1) << 12 | bits(2) << 6 | bits(3);
    }
}

// Non-ASCII characters that are written as escapes: the C1 controls, the
// line and paragraph separators (some viewers end the line there) and the
// bidirectional embeddings, overrides and isolates (a viewer shows the rest
// of the record reordered, and they are not seen themselves).
bool escaped_character(char32_t point) noexcept {
    return (point >= 0x80 && point <= 0x9F) || point == 0x2028 || point == 0x2029 ||
           (point >= 0x202A && point <= 0x202E) || (point >= 0x2066 && point <= 0x2069);
}

void append_text(spdlog::memory_buf_t& dest, std::string_view text) {
    dest.append(text.data(), text.data() + text.size());
}

// The record's target or message, escaped (built-in %n and %v would copy
// them raw).
class EscapedTargetFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        append_escaped(std::string_view(msg.logger_name.data(), msg.logger_name.size()), dest);
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<EscapedTargetFlag>(); }
};

class EscapedMessageFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        append_escaped(std::string_view(msg.payload.data(), msg.payload.size()), dest);
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<EscapedMessageFlag>(); }
};

class LevelNameFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        const std::string_view name = log_level_name(from_spdlog_level(msg.level));
        dest.append(name.data(), name.data() + name.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelNameFlag>(); }
};

// Installed once, never destroyed: records may come from threads that run
// on while the process exits.
struct Log {
    std::vector<spdlog::sink_ptr> sinks;
};
std::atomic<const Log*> installed{nullptr};

bool admitted(LogLevel level) noexcept { return static_cast<int>(level) <= static_cast<int>(LOG_LEVEL); }

}  // namespace

std::string_view log_level_name(LogLevel level) noexcept {
    switch (level) {
        case LogLevel::Error: return "ERROR";
        case LogLevel::Warn: return "WARN";
        case LogLevel::Info: return "INFO";
        case LogLevel::Debug: return "DEBUG";
        case LogLevel::Trace: return "TRACE";
    }
    return "ERROR";
}

spdlog::level::level_enum to_spdlog_level(LogLevel level) noexcept {
    switch (level) {
        case LogLevel::Error: return spdlog::level::err;
        case LogLevel::Warn: return spdlog::level::warn;
        case LogLevel::Info: return spdlog::level::info;
        case LogLevel::Debug: return spdlog::level::debug;
        case LogLevel::Trace: return spdlog::level::trace;
    }
    return spdlog::level::err;
}

void append_escaped(std::string_view text, spdlog::memory_buf_t& dest) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            // The run up to the next byte that needs a look goes as it is.
            std::size_t end = i + 1;
            while (end < text.size()) {
                const auto next = static_cast<unsigned char>(text[end]);
                if (next < 0x20 || next >= 0x7F || next == '\\') break;
                ++end;
            }
            append_text(dest, text.substr(i, end - i));
            i = end;
            continue;
        }
        switch (c) {
            case '\\': append_text(dest, "\\\\"); ++i; continue;
            case '\n': append_text(dest, "\\n"); ++i; continue;
            case '\r': append_text(dest, "\\r"); ++i; continue;
            case '\t': append_text(dest, "\\t"); ++i; continue;
            default: break;
        }
        if (c < 0x80) {
            fmt::format_to(std::back_inserter(dest), "\\u{{{:x}}}", c);
            ++i;
            continue;
        }
        const std::size_t length = utf8_sequence_length(text.substr(i));
        if (length == 0) {
            fmt::format_to(std::back_inserter(dest), "\\x{:02x}", c);
            ++i;
            continue;
        }
        const char32_t point = code_point(text.substr(i, length));
        if (escaped_character(point)) {
            fmt::format_to(std::back_inserter(dest), "\\u{{{:x}}}", static_cast<std::uint32_t>(point));
        } else {
            append_text(dest, text.substr(i, length));
        }
        i += length;
    }
}

std::unique_ptr<spdlog::formatter> make_line_formatter() {
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc, "\n");
    formatter->add_flag<LevelNameFlag>(LEVEL_FLAG);
    // Taken before the built-in flags of the same letters.
    formatter->add_flag<EscapedTargetFlag>('n');
    formatter->add_flag<EscapedMessageFlag>('v');
    formatter->set_pattern(std::string("[%Y-%m-%d][%H:%M:%S][%n][%") + LEVEL_FLAG + "] %v");
    return formatter;
}

KeepOneFileSink::KeepOneFileSink(std::filesystem::path path, std::size_t max_size)
    : path_(std::move(path)), max_size_(max_size) {
    set_formatter(make_line_formatter());
}

KeepOneFileSink::~KeepOneFileSink() { close_file(); }

bool KeepOneFileSink::open_for_append() noexcept {
    if (fd_ >= 0) return true;
    fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) return false;
    struct stat st {};
    size_ = ::fstat(fd_, &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
    return true;
}

void KeepOneFileSink::close_file() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    size_ = 0;
}

void KeepOneFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    try {
        spdlog::memory_buf_t line;
        formatter_->format(msg, line);
        if (!open_for_append()) return;  // tried again at the next record
        if (size_ > 0 && size_ + line.size() > max_size_) {
            close_file();
            ::unlink(path_.c_str());
            if (!open_for_append()) return;
        }
        // One write per record: with O_APPEND it lands whole at the end.
        const char* data = line.data();
        std::size_t left = line.size();
        while (left > 0) {
            const ssize_t n = ::write(fd_, data, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            data += n;
            left -= static_cast<std::size_t>(n);
            size_ += static_cast<std::size_t>(n);
        }
    } catch (...) {
        // A record that cannot be formatted is lost.
    }
}

std::filesystem::path default_log_dir() {
    std::filesystem::path data;
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && *xdg && std::filesystem::path(xdg).is_absolute()) {
        data = xdg;
    } else {
        const char* home = std::getenv("HOME");
        if (!home || !*home) {
            const passwd* pw = ::getpwuid(::getuid());
            home = pw ? pw->pw_dir : nullptr;
        }
        data = std::filesystem::path(home ? home : ".") / ".local" / "share";
    }
    return data / std::string(APP_IDENTIFIER) / "logs";
}

void init_logging(const std::filesystem::path& log_dir, std::string_view name) {
    if (installed.load()) return;
    try {
        std::error_code ignored;
        std::filesystem::create_directories(log_dir, ignored);
        auto log = std::make_unique<Log>();
        auto out = std::make_shared<spdlog::sinks::stdout_sink_mt>();
        out->set_formatter(make_line_formatter());
        log->sinks.push_back(std::move(out));
        log->sinks.push_back(
            std::make_shared<KeepOneFileSink>(log_dir / (std::string(name) + std::string(LOG_FILE_SUFFIX))));

        // The shell's own records through spdlog reach the same destinations.
        auto logger = std::make_shared<spdlog::logger>(DEFAULT_TARGET, log->sinks.begin(), log->sinks.end());
        logger->set_level(to_spdlog_level(LOG_LEVEL));
        spdlog::set_default_logger(std::move(logger));

        const Log* expected = nullptr;
        if (installed.compare_exchange_strong(expected, log.get())) log.release();
    } catch (...) {
        // Without a log the program still runs.
    }
}

void log_record(LogLevel level, std::string_view target, std::string_view message) {
    if (!admitted(level)) return;  // dropped before anything is formatted
    const Log* log = installed.load();
    if (!log) return;
    try {
        const spdlog::details::log_msg msg(spdlog::log_clock::now(), spdlog::source_loc{},
                                           spdlog::string_view_t(target.data(), target.size()), to_spdlog_level(level),
                                           spdlog::string_view_t(message.data(), message.size()));
        for (const auto& sink : log->sinks) sink->log(msg);
    } catch (...) {
    }
}

std::string webview_log_target(std::string_view location) {
    if (location.empty()) return "webview";
    return "webview:" + std::string(location);
}

}  // namespace vedo
