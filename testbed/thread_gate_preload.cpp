// Preloaded into a program (LD_PRELOAD) to make its main thread's thread
// starts fail from the Nth on (TARSEK_FAIL_THREAD_FROM=N), while threads
// started by other threads (libcurl's resolver among them) start as usual.
// A process limit (prlimit --nproc) cannot do that: it stops every thread,
// so a fetch already started would fail instead of running on.
// With TARSEK_FAIL_THREAD_GATE naming a FIFO, the first failing start waits
// until a byte arrives there, or the FIFO's last writer goes, so that a test
// can let threads already started get as far as it needs.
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

void wait_at_gate()
{
    const char* gate = std::getenv("TARSEK_FAIL_THREAD_GATE");
    if (gate == nullptr) {
        return;
    }
    const int fd = ::open(gate, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char byte = 0;
        while (::read(fd, &byte, 1) < 0 && errno == EINTR) {
        }
        ::close(fd);
    }
}

} // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg)
{
    static const auto next = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    static const long from = fail_from();
    if (from > 0 && ::syscall(SYS_gettid) == ::getpid()) {
        const long start = ++main_thread_starts;
        if (start == from) {
            wait_at_gate();
        }
        if (start >= from) {
            return EAGAIN;
        }
    }
    return next(thread, attr, start, arg);
}
