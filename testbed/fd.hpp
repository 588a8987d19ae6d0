// Owns one file descriptor and closes it when it goes.
#ifndef TARSEK_TESTBED_FD_HPP
#define TARSEK_TESTBED_FD_HPP

#include <unistd.h>

#include <utility>

namespace tarsek::testbed {

// Moves hand the descriptor over and leave -1, the empty value, behind, so the destructor closes
// it through the last holder alone.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept
    {
        if (this != &other) {
            reset(std::exchange(other.fd_, -1));
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    // Ownership stays here; callers must not close the result.
    [[nodiscard]] int get() const { return fd_; }
    [[nodiscard]] bool ok() const { return fd_ >= 0; }
    // `fd` must not be the descriptor already held, since that one is closed first.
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

#endif // TARSEK_TESTBED_FD_HPP
