// Preloaded into a program (LD_PRELOAD) to make its main thread's thread
// starts fail from the Nth on (TARSEK_FAIL_THREAD_FROM=N), while threads
// started by other threads (libcurl's resolver among them) start as usual.
// A process limit (prlimit --nproc) cannot do that: it stops every thread,
// so a fetch already started would fail instead of running on.
#include <dlfcn.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace {

using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

std::atomic<long> main_thread_starts{0};

long fail_from()
{
    const char* text = std::getenv("TARSEK_FAIL_THREAD_FROM");
    return text == nullptr ? 0 : std::strtol(text, nullptr, 10);
}

} // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg)
{
    static const auto next = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    static const long from = fail_from();
    if (from > 0 && ::syscall(SYS_gettid) == ::getpid() && ++main_thread_starts >= from) {
        // A second for the threads already started to get going.
        const timespec pause{1, 0};
        ::nanosleep(&pause, nullptr);
        return EAGAIN;
    }
    return next(thread, attr, start, arg);
}
