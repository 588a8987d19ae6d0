// The thread gate, preloaded into a program (LD_PRELOAD) to steer its main
// thread's thread starts, while threads started by other threads (libcurl's
// resolver among them) start as usual. ThreadGate (thread_gate.hpp) is the
// test's side of it.
// With TARSEK_THREAD_GATE naming a FIFO, each of those starts after the
// first waits until a byte arrives there, or the FIFO's last writer goes:
// the test lets the starts go one at a time, once each thread started
// before has got as far as it needs.
// With TARSEK_FAIL_THREAD_FROM=N, those starts fail from the Nth on. A
// process limit (prlimit --nproc) cannot do that: it stops every thread,
// so a fetch already started would fail instead of running on.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace {

using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

std::atomic<long> main_thread_starts{0};

long fail_from()
{
    const char* text = std::getenv("TARSEK_FAIL_THREAD_FROM");
    return text == nullptr ? 0 : std::strtol(text, nullptr, 10);
}

// Opened without blocking, so that a gate whose writer has already gone
// does not hold the start for ever; then read blocking, for one byte or
// the writer's end.
void wait_at_gate(const char* gate)
{
    const int fd = ::open(gate, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    if (::fcntl(fd, F_SETFL, 0) == 0) {
        char byte = 0;
        while (::read(fd, &byte, 1) < 0 && errno == EINTR) {
        }
    }
    ::close(fd);
}

} // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg)
{
    static const auto next = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    static const long from = fail_from();
    static const char* const gate = std::getenv("TARSEK_THREAD_GATE");
    if ((from > 0 || gate != nullptr) && ::syscall(SYS_gettid) == ::getpid()) {
        const long count = ++main_thread_starts;
        if (count > 1 && gate != nullptr) {
            wait_at_gate(gate);
        }
        if (from > 0 && count >= from) {
            return EAGAIN;
        }
    }
    return next(thread, attr, start, arg);
}
