// The modem lines a port is left with after open: DTR asserted, RTS cleared
// (Linux raises both on open). A pseudo-terminal has no modem lines, so this
// program answers the modem-line ioctls itself, from a model of one port's
// lines; every other ioctl goes to the kernel. It is a program of its own so
// that the stand-in touches no other test.
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <mutex>

#include <gtest/gtest.h>

#include "kx71r/device.hpp"

namespace {

struct ModemLines {
    std::mutex mu;
    bool missing = false;  // answer like a port without modem lines
    int lines = 0;
    int calls = 0;
};

ModemLines& modem() {
    static ModemLines m;
    return m;
}

}  // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
    va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);
    switch (request) {
        case TIOCMGET:
        case TIOCMSET:
        case TIOCMBIS:
        case TIOCMBIC: {
            auto& m = modem();
            std::lock_guard lock(m.mu);
            ++m.calls;
            if (m.missing) {
                errno = ENOTTY;  // what a pseudo-terminal answers
                return -1;
            }
            int& bits = *static_cast<int*>(arg);
            if (request == TIOCMGET) bits = m.lines;
            if (request == TIOCMSET) m.lines = bits;
            if (request == TIOCMBIS) m.lines |= bits;
            if (request == TIOCMBIC) m.lines &= ~bits;
            return 0;
        }
        default:
            return static_cast<int>(::syscall(SYS_ioctl, fd, request, arg));
    }
}

namespace kx71r {
namespace {

// A pseudo-terminal whose slave side stays open, so the port is a tty.
class Pty {
public:
    Pty() : master_(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)) {
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
        path_ = ::ptsname(master_);
        slave_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    }
    ~Pty() {
        if (slave_ >= 0) ::close(slave_);
        if (master_ >= 0) ::close(master_);
    }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    bool ok() const { return slave_ >= 0; }
    const std::string& path() const { return path_; }

private:
    int master_;
    int slave_ = -1;
    std::string path_;
};

TEST(SerialPortOpen, AssertsDtrAndClearsRts) {
    struct Case {
        const char* name;
        bool missing;
    };
    const Case cases[] = {
        {"port with modem lines", false},
        {"port without modem lines still opens", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(modem().mu);
            modem().missing = c.missing;
            modem().lines = TIOCM_DTR | TIOCM_RTS;  // as Linux leaves them on open
            modem().calls = 0;
        }
        Pty pty;
        ASSERT_TRUE(pty.ok());
        auto port = open_serial_port(pty.path());
        ASSERT_TRUE(port) << port.error().message();
        std::lock_guard lock(modem().mu);
        EXPECT_GT(modem().calls, 0);
        if (!c.missing) {
            EXPECT_EQ(modem().lines & (TIOCM_DTR | TIOCM_RTS), TIOCM_DTR);
        }
    }
}

}  // namespace
}  // namespace kx71r
