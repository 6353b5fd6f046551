// POSIX termios layer of the device link: opens a tester's tty exclusively at
// 115200 8N1 raw and gives the session a bounded writer and a polling reader.
// Linux only; a Windows port replaces this one file.
#include <cerrno>
#include <chrono>
#include <string>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>


#include "kx71r/device.hpp"
#include "kx71r/os_error.hpp"

namespace kx71r {
namespace {

class Fd {
public:
    explicit Fd(int fd) noexcept : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const noexcept { return fd_; }
    int release() noexcept { return std::exchange(fd_, -1); }

private:
    int fd_;
};

int remaining_ms(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

class PosixReader final : public ByteReader {
public:
    explicit PosixReader(int fd) : fd_(fd) {}

    ReadResult read(std::span<std::uint8_t> into) override {
        // Interruptions and wake-ups without data wait on for the rest of the
        // time-out: a time-out must mean a full READ_TIMEOUT of silence.
        const auto deadline = std::chrono::steady_clock::now() + READ_TIMEOUT;
        for (int wait = static_cast<int>(READ_TIMEOUT.count()); wait > 0; wait = remaining_ms(deadline)) {
            pollfd pfd{fd_.get(), POLLIN, 0};
            const int ready = ::poll(&pfd, 1, wait);
            if (ready < 0) {
                if (errno == EINTR) continue;
                return ReadResult::failed(os_error_text(errno));
            }
            if (ready == 0) break;
            // Data still queued before a hang-up is delivered first.
            if (pfd.revents & POLLIN) {
                const ssize_t n = ::read(fd_.get(), into.data(), into.size());
                if (n > 0) return ReadResult::data(static_cast<std::size_t>(n));
                if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                // A hung-up tty reads 0 bytes forever (a pty gives EIO): the
                // device is gone, never something to retry.
                if (n == 0) return ReadResult::closed("the device was disconnected (end of file)");
                return ReadResult::closed(os_error_text(errno));
            }
            if (pfd.revents & (POLLHUP | POLLERR | POLLNVAL)) {
                return ReadResult::closed("the device was disconnected (hang-up)");
            }
        }
        return ReadResult::timed_out();
    }

private:
    Fd fd_;
};

class PosixTransport final : public SerialTransport {
public:
    explicit PosixTransport(int fd) : fd_(fd) {}
    ~PosixTransport() override {
        // A tty kept alive by someone else (a pseudo-terminal's master) would
        // otherwise stay exclusive, and a non-root reopen would get EBUSY.
        (void)::ioctl(fd_.get(), TIOCNXCL);
    }
    PosixTransport(const PosixTransport&) = delete;
    PosixTransport& operator=(const PosixTransport&) = delete;

    Result<void, std::string> write_all(std::span<const std::uint8_t> bytes) override {
        const auto deadline = std::chrono::steady_clock::now() + READ_TIMEOUT;
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd_.get(), bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                return Err(n == 0 ? std::string("write accepted no bytes") : os_error_text(errno));
            }
            pollfd pfd{fd_.get(), POLLOUT, 0};
            const int wait = remaining_ms(deadline);
            if (wait == 0) return Err(std::string("write timed out"));
            const int ready = ::poll(&pfd, 1, wait);
            if (ready < 0 && errno != EINTR) return Err(os_error_text(errno));
            if (ready > 0 && (pfd.revents & (POLLHUP | POLLERR | POLLNVAL))) {
                return Err(std::string("the device was disconnected"));
            }
        }
        // No tcdrain: it has no time-out, and a stuck device would hold the
        // writer lock forever. The bytes are queued in the kernel's tty buffer.
        return {};
    }

    Result<std::unique_ptr<ByteReader>, DeviceError> try_clone_reader() override {
        const int fd = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
        if (fd < 0) {
            return Err(DeviceError(DeviceError::Serial{DeviceError::SerialKind::Other, os_error_text(errno)}));
        }
        return std::unique_ptr<ByteReader>(std::make_unique<PosixReader>(fd));
    }

private:
    Fd fd_;
};

DeviceError open_error(const std::string& path, int err) {
    if (err == EACCES || err == EPERM) return DeviceError::PermissionDenied{path};
    const auto kind = (err == ENOENT || err == ENODEV || err == ENXIO) ? DeviceError::SerialKind::NoDevice
                                                                       : DeviceError::SerialKind::Other;
    return DeviceError::Serial{kind, os_error_text(err)};
}

}  // namespace

Result<std::unique_ptr<SerialTransport>, DeviceError> open_serial_port(const std::string& path) {
    const int raw_fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (raw_fd < 0) return Err(open_error(path, errno));
    Fd fd(raw_fd);  // closes the port on every early return

    if (!::isatty(raw_fd)) {
        return Err(DeviceError(DeviceError::Serial{DeviceError::SerialKind::Other, "not a terminal device"}));
    }
    // TIOCEXCL keeps other users out (root ignores it); flock also stops a
    // second instance of this program run as root.
    if (::ioctl(raw_fd, TIOCEXCL) != 0) return Err(open_error(path, errno));
    if (::flock(raw_fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            return Err(DeviceError(DeviceError::Serial{DeviceError::SerialKind::Other, "the port is in use by another program"}));
        }
        return Err(open_error(path, errno));
    }

    termios tio{};
    if (::tcgetattr(raw_fd, &tio) != 0) return Err(open_error(path, errno));
    ::cfmakeraw(&tio);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | PARENB | CSIZE | CRTSCTS);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (::cfsetispeed(&tio, B115200) != 0 || ::cfsetospeed(&tio, B115200) != 0 ||
        ::tcsetattr(raw_fd, TCSANOW, &tio) != 0) {
        return Err(open_error(path, errno));
    }

    // No flush of the input: what the tester sent as the port opened belongs
    // to this session, and a frame cut short by the open is resynchronised
    // by the parser like any other.

    // Linux raises DTR and RTS on open; the tester wants DTR only. Some
    // adapters (and pseudo-terminals) have no modem lines: ignore a failure.
    int dtr = TIOCM_DTR;
    (void)::ioctl(raw_fd, TIOCMBIS, &dtr);
    int rts = TIOCM_RTS;
    (void)::ioctl(raw_fd, TIOCMBIC, &rts);

    return std::unique_ptr<SerialTransport>(std::make_unique<PosixTransport>(fd.release()));
}

}  // namespace kx71r
