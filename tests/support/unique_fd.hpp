// Owns one file descriptor and closes it when it goes.
#ifndef TARSEK_TESTBED_UNIQUE_FD_HPP
#define TARSEK_TESTBED_UNIQUE_FD_HPP

#include <unistd.h>

namespace tarsek::testbed {

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    void reset(int fd = -1)
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

} // namespace tarsek::testbed

#endif
