// save_text_file: writes the page's text to the path it names, as UTF-8
// bytes exactly as received. Only regular files are written: a FIFO or a
// device would block a pool thread or reach hardware. The file is cut only
// once it is known to be a regular file; a failed close is reported.
#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>


#include "kx71r/os_error.hpp"
#include "vedo/args.hpp"
#include "vedo/commands.hpp"
#include "vedo/runtime.hpp"

namespace vedo {

namespace {

constexpr std::string_view NOT_REGULAR_TEXT = "not a regular file";
constexpr std::string_view WRITE_ZERO_TEXT = "failed to write the whole text";

kx71r::Result<void, std::string> write_all(int fd, const std::string& contents) {
    std::size_t done = 0;
    while (done < contents.size()) {
        const ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return kx71r::Err(kx71r::os_error_text(errno));
        }
        if (n == 0) return kx71r::Err(std::string(WRITE_ZERO_TEXT));
        done += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace

kx71r::Result<void, std::string> save_text_file_body(const std::string& path, const std::string& contents) {
    if (path.find('\0') != std::string::npos) return kx71r::Err(args::nul_character_text("path"));

    // Look before opening, so that opening has no side effect on a device;
    // look again at the opened file, since the path may change in between.
    struct stat before {};
    if (::stat(path.c_str(), &before) == 0 && !S_ISREG(before.st_mode)) {
        if (S_ISDIR(before.st_mode)) return kx71r::Err(kx71r::os_error_text(EISDIR));
        return kx71r::Err(std::string(NOT_REGULAR_TEXT));
    }
    // O_NONBLOCK: a FIFO swapped in meanwhile fails or opens at once
    // instead of waiting for a reader.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0666);
    if (fd < 0) return kx71r::Err(kx71r::os_error_text(errno));

    kx71r::Result<void, std::string> outcome;
    struct stat opened {};
    if (::fstat(fd, &opened) != 0) {
        outcome = kx71r::Err(kx71r::os_error_text(errno));
    } else if (!S_ISREG(opened.st_mode)) {
        outcome = kx71r::Err(std::string(NOT_REGULAR_TEXT));
    } else if (::ftruncate(fd, 0) != 0) {
        outcome = kx71r::Err(kx71r::os_error_text(errno));
    } else {
        outcome = write_all(fd, contents);
    }
    // Closed also after a failed write; a failed close means the bytes may
    // not have reached the file, so it is not success. Linux releases the
    // descriptor even then: no retry.
    if (::close(fd) != 0 && outcome) outcome = kx71r::Err(kx71r::os_error_text(errno));
    return outcome;
}

namespace commands {

asio::awaitable<void> save_text_file(Backend, Invocation call) {
    constexpr std::string_view NAME = "save_text_file";
    auto path = args::string(call, NAME, "path");
    if (rejected(call, path)) co_return;
    auto contents = args::string(call, NAME, "contents");
    if (rejected(call, contents)) co_return;
    auto saving = run_on_blocking_pool(
        [p = std::move(path).value(), c = std::move(contents).value()] { return save_text_file_body(p, c); });
    auto saved = co_await std::move(saving);
    answer_done(call, flatten(std::move(saved)));
}

}  // namespace commands

}  // namespace vedo
