// Starts a thread from the main thread, one from that thread, then a second
// one from the main thread, and prints what each pthread_create returned:
// what the failing-thread library's check reads.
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

} // namespace

int main()
{
    const int first = start_and_join(starts_one);
    const int second = start_and_join(idle);
    std::printf("first %d, from another thread %d, second %d\n", first, from_another_thread, second);
    return 0;
}
