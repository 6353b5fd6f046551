// The pieces of the program's log: the line format shared by every
// destination and the keep-one rotated log file. Both take whole records
// under one lock, so lines from different threads never interleave.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <spdlog/formatter.h>
#include <spdlog/sinks/base_sink.h>

#include "vedo/log.hpp"

namespace vedo {

inline constexpr std::size_t LOG_MAX_FILE_SIZE = 40000;
inline constexpr std::string_view LOG_FILE_SUFFIX = ".log";

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE"
std::string_view log_level_name(LogLevel level) noexcept;
spdlog::level::level_enum to_spdlog_level(LogLevel level) noexcept;

// "[2025-03-07][14:05:09][target][WARN] message" in UTC, the target being
// the record's logger name. Target and message are written through
// append_escaped, so one record is always one line.
std::unique_ptr<spdlog::formatter> make_line_formatter();

// Appends `text` with everything that could end a line or drive a terminal
// written as visible escapes: a port name (a symlink may be called
// anything) or a page's message must not forge a record of its own.
//   \\ for a backslash, so every escape below reads one way only;
//   \n, \r and \t for line feed, carriage return and tab;
//   \u{1b} for any other control character: C0, DEL and C1 (U+0080 to
//     U+009F), the line and paragraph separators U+2028 and U+2029, and
//     the bidirectional controls U+202A to U+202E and U+2066 to U+2069;
//     the code point in lower-case hexadecimal without leading zeros
//     (\u{0}, \u{7f}, \u{85}, \u{2028});
//   \xc0 for a byte that is not part of well-formed UTF-8 (overlong forms,
//     surrogates, values past U+10FFFF, cut sequences), two hex digits:
//     a terminal may take a lone 0x9B for the start of a control sequence.
// Everything else, non-ASCII text included, is kept as it is.
void append_escaped(std::string_view text, spdlog::memory_buf_t& dest);

// Appends to one file; before a write that would take a non-empty file past
// `max_size` the file is deleted and started anew, so only one file exists.
// Never throws: a record that cannot be written is lost.
class KeepOneFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit KeepOneFileSink(std::filesystem::path path, std::size_t max_size = LOG_MAX_FILE_SIZE);
    ~KeepOneFileSink() override;
    KeepOneFileSink(const KeepOneFileSink&) = delete;
    KeepOneFileSink& operator=(const KeepOneFileSink&) = delete;

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override {}

private:
    bool open_for_append() noexcept;
    void close_file() noexcept;

    const std::filesystem::path path_;
    const std::size_t max_size_;
    int fd_ = -1;
    std::size_t size_ = 0;
};

}  // namespace vedo
