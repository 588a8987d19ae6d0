#include "thread_gate.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <utility>

namespace tarsek::testbed {

ThreadGate::ThreadGate(std::string module, long fail_from)
    : module_(std::move(module)), fail_from_(fail_from), fifo_(dir_.path() + "/gate")
{
    if (::mkfifo(fifo_.c_str(), 0600) != 0) {
        throw std::runtime_error("ThreadGate: mkfifo " + fifo_ + ": " + errno_text(errno));
    }
    // Read and write: opening never blocks, and the FIFO stays open, so a
    // byte written before the program looks is still there when it does.
    writer_.reset(::open(fifo_.c_str(), O_RDWR | O_CLOEXEC));
    if (!writer_.ok()) {
        throw std::runtime_error("ThreadGate: open " + fifo_ + ": " + errno_text(errno));
    }
}

std::vector<std::string> ThreadGate::env() const
{
    std::vector<std::string> env = {"LD_PRELOAD=" + module_, "TARSEK_THREAD_GATE=" + fifo_,
                                    // The preloaded module comes before the sanitizer's runtime.
                                    "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"};
    if (fail_from_ > 0) {
        env.push_back("TARSEK_FAIL_THREAD_FROM=" + std::to_string(fail_from_));
    }
    return env;
}

void ThreadGate::release()
{
    ssize_t n = 0;
    while ((n = ::write(writer_.get(), "g", 1)) < 0 && errno == EINTR) {
    }
    if (n != 1) {
        throw std::runtime_error("ThreadGate: write " + fifo_ + ": " + errno_text(errno));
    }
}

void ThreadGate::open()
{
    writer_.reset();
}

} // namespace tarsek::testbed
