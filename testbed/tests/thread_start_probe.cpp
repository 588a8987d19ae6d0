// Starts a thread from the main thread, one from that thread, then a second
// one from the main thread, and prints what each pthread_create returned,
// a line each as soon as it is known: what the thread gate's checks read.
#include <pthread.h>

#include <cstdio>

namespace {

void* idle(void* /*unused*/)
{
    return nullptr;
}

int start_and_join(void* (*body)(void*))
{
    pthread_t thread{};
    const int rc = ::pthread_create(&thread, nullptr, body, nullptr);
    if (rc == 0) {
        ::pthread_join(thread, nullptr);
    }
    return rc;
}

int from_another_thread = -1;

void* starts_one(void* /*unused*/)
{
    from_another_thread = start_and_join(idle);
    return nullptr;
}

void report(const char* what, int rc)
{
    std::printf("%s %d\n", what, rc);
    std::fflush(stdout);
}

} // namespace

int main()
{
    report("first", start_and_join(starts_one));
    report("from another thread", from_another_thread);
    report("second", start_and_join(idle));
    return 0;
}
