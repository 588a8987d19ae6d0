// tarsek-bench-memory-probe product|floor URL BYTES WARM_URL
//
// One large get in a process of its own, so that the peak resident size is
// this get's: a first small get (WARM_URL) pays libcurl's and OpenSSL's
// one-time set-up, all pages of the program and its libraries are mapped,
// then the baseline (VmRSS) is read, then the measured get. Prints
// "baseline_kib=B peak_kib=P bytes=N maxrss_kib=M baseline_hwm_kib=H"; the
// figure is P - B, exact as long as H (the high-water mark before the get)
// is B. Checks are off: the server's test CA is not trusted here, and the
// CA store's memory is not the body's.
//
// The peak is VmHWM, the high-water mark of this process's own address
// space. ru_maxrss reads the same counter but, on Linux, also keeps the
// high-water mark of whatever exec() replaced: spawned from the benchmark,
// the probe would start at the benchmark's own peak and small gets would
// not show at all. maxrss_kib is printed for reference.
#include "floor.hpp"
#include "tarsek/curl.hpp"

#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

long maxrss_kib()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// A "Name: N kB" figure of /proc/self/status.
long status_kib(const char* name)
{
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) {
        return -1;
    }
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, status) != nullptr) {
        const std::size_t length = std::strlen(name);
        if (std::strncmp(line, name, length) == 0 && line[length] == ':') {
            kib = std::strtol(line + length + 1, nullptr, 10);
            break;
        }
    }
    std::fclose(status);
    return kib;
}

// Maps every page of every file mapping (the program and its libraries)
// now, so code first run during the measured get is not counted as the
// get's memory: only what it allocates is.
void map_file_pages()
{
    std::FILE* maps = std::fopen("/proc/self/maps", "r");
    if (maps == nullptr) {
        return;
    }
    char line[4096];
    while (std::fgets(line, sizeof line, maps) != nullptr) {
        unsigned long start = 0;
        unsigned long end = 0;
        char perms[8] = {};
        unsigned long offset = 0;
        unsigned long inode = 0;
        char device[16] = {};
        if (std::sscanf(line, "%lx-%lx %7s %lx %15s %lu", &start, &end, perms, &offset, device, &inode) == 6 &&
            inode != 0 && perms[0] == 'r') {
            // An address read from /proc/self/maps, so an integer to begin with.
            // NOLINTNEXTLINE(performance-no-int-to-ptr)
            madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_READ);
        }
    }
    std::fclose(maps);
}

// One CPU only: the kernel counts resident pages per CPU and folds them in
// batches, so fewer CPUs make the recorded peak closer to exact.
void stay_on_this_cpu()
{
    const int cpu = sched_getcpu();
    if (cpu < 0) {
        return;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(0, sizeof set, &set);
}

template <class Client>
int probe(Client& client, const std::string& url, std::size_t bytes, const std::string& warm_url)
{
    (void)client.get(warm_url);
    map_file_pages();
    const long baseline = status_kib("VmRSS");
    const long baseline_hwm = status_kib("VmHWM");
    const std::string body = client.get(url);
    const long peak = status_kib("VmHWM");
    if (client.rescode != CURLE_OK || body.size() != bytes) {
        std::fprintf(stderr, "memory probe: get failed (%s), %zu of %zu bytes\n", curl_easy_strerror(client.rescode),
                     body.size(), bytes);
        return 1;
    }
    std::printf("baseline_kib=%ld peak_kib=%ld bytes=%zu maxrss_kib=%ld baseline_hwm_kib=%ld\n", baseline, peak,
                body.size(), maxrss_kib(), baseline_hwm);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s product|floor URL BYTES WARM_URL\n", argv[0]);
        return 2;
    }
    stay_on_this_cpu();
    const std::string mode = argv[1];
    const std::size_t bytes = std::strtoull(argv[3], nullptr, 10);
    if (mode == "product") {
        tarsek::Curl client;
        client.sslvalidate(false);
        return probe(client, argv[2], bytes, argv[4]);
    }
    if (mode == "floor") {
        tarsek::bench::FloorClient client(false);
        return probe(client, argv[2], bytes, argv[4]);
    }
    std::fprintf(stderr, "%s: unknown mode '%s'\n", argv[0], argv[1]);
    return 2;
}
