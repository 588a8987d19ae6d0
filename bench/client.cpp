// tarsek-bench-client product|floor memory URL BYTES WARM_URL
// tarsek-bench-client product|floor stream URL BYTES WARM_URL
// tarsek-bench-client product|floor upload URL PATH WARM_URL
// tarsek-bench-client product|floor form URL PATH WARM_URL
// tarsek-bench-client product|floor gets COUNT URL BYTES
//
// The client (product) or the floor, checks off, in a process of its own.
//
// memory: one get whose peak resident growth is this get's alone. A first
// small get (WARM_URL) pays libcurl's and OpenSSL's one-time set-up, every
// page of the program and its libraries is mapped, the baseline (VmRSS) is
// read, then the measured get. Prints "baseline_kib=B peak_kib=P bytes=N
// baseline_hwm_kib=H"; the figure is P - B, exact as long as H (the
// high-water mark before the get) is B. The peak is VmHWM: ru_maxrss reads
// the same counter but, on Linux, keeps the high-water mark of whatever
// exec() replaced, so a probe spawned from the benchmark would start at the
// benchmark's own peak and small gets would not show at all.
//
// stream and upload: the same for one stream() to a sink that only counts,
// or one upload() of the file at PATH, or one post() of a Form whose one
// part is that file; bytes=N is the body moved.
//
// tarsek-bench-client product queue COUNT URL
//
// queue: COUNT clients made, then one get of URL for each queued on one
// batch and run. Prints "clients_kib=C peak_kib=P": VmRSS once the clients
// are made, and VmHWM after the run (reset to VmRSS before queueing).
//
// gets: COUNT sequential gets, for instruction counting under callgrind.
// One binary serves product and floor, so start-up and exit cost the same
// and drop out of (I(many) - I(1)) / (many - 1).
#include "floor.hpp"
#include "helpers.hpp"
#include "tarsek/curl.hpp"

#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// A KiB figure of /proc/self/status, -1 when it cannot be read.
long status_kib(const char* name)
{
    const auto kib = tarsek::testbed::self_status(name);
    return kib ? static_cast<long>(*kib) : -1;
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
    std::array<char, 4096> line{};
    while (std::fgets(line.data(), line.size(), maps) != nullptr) {
        unsigned long start = 0;
        unsigned long end = 0;
        std::array<char, 8> perms{};
        unsigned long offset = 0;
        unsigned long inode = 0;
        std::array<char, 16> device{};
        if (std::sscanf(line.data(), "%lx-%lx %7s %lx %15s %lu", &start, &end, perms.data(), &offset, device.data(),
                        &inode) == 6 &&
            inode != 0 && perms[0] == 'r') {
            // NOLINTNEXTLINE(performance-no-int-to-ptr): an address read from /proc
            (void)madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_READ);
        }
    }
    (void)std::fclose(maps);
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
    (void)sched_setaffinity(0, sizeof set, &set);
}

template <class Client>
bool got(const Client& client, const std::string& body, std::size_t bytes)
{
    if (client.rescode == CURLE_OK && body.size() == bytes) {
        return true;
    }
    (void)std::fprintf(stderr, "tarsek-bench-client: get failed (%s), %zu of %zu bytes\n",
                       curl_easy_strerror(client.rescode), body.size(), bytes);
    return false;
}

// Runs `transfer` (which returns the body bytes it moved, or nothing when
// it failed) after the warm-up get, and prints the memory line.
template <class Client, class Transfer>
int measured(Client& client, const std::string& warm_url, std::size_t bytes, const Transfer& transfer)
{
    stay_on_this_cpu();
    (void)client.get(warm_url);
    map_file_pages();
    const long baseline = status_kib("VmRSS");
    const long baseline_hwm = status_kib("VmHWM");
    const std::optional<std::size_t> moved = transfer();
    const long peak = status_kib("VmHWM");
    if (!moved || client.rescode != CURLE_OK || *moved != bytes) {
        (void)std::fprintf(stderr, "tarsek-bench-client: transfer failed (%s: %s), %zu of %zu bytes\n",
                           curl_easy_strerror(client.rescode), client.errortext.c_str(), moved.value_or(0), bytes);
        return 1;
    }
    std::printf("baseline_kib=%ld peak_kib=%ld bytes=%zu baseline_hwm_kib=%ld\n", baseline, peak, *moved, baseline_hwm);
    return 0;
}

template <class Client>
int memory(Client& client, const std::string& url, std::size_t bytes, const std::string& warm_url)
{
    std::string body;
    return measured(client, warm_url, bytes, [&]() -> std::optional<std::size_t> {
        body = client.get(url);
        return body.size();
    });
}

std::int64_t stream_body(tarsek::Curl& client, const std::string& url)
{
    std::int64_t counted = 0;
    (void)client.stream(url, [&counted](std::string_view chunk) {
        counted += static_cast<std::int64_t>(chunk.size());
        return true;
    });
    return counted;
}

std::int64_t stream_body(tarsek::bench::FloorClient& client, const std::string& url)
{
    return client.stream(url);
}

// One stream() of `url` to a sink that counts.
template <class Client>
int stream(Client& client, const std::string& url, std::size_t bytes, const std::string& warm_url)
{
    return measured(client, warm_url, bytes,
                    [&]() -> std::optional<std::size_t> { return static_cast<std::size_t>(stream_body(client, url)); });
}

// One request that sends the file at `path` (`send` makes it and returns
// the answer, of 2 bytes), measured.
template <class Client, class Send>
int sent_file(Client& client, const std::string& path, const std::string& warm_url, const Send& send)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        (void)std::fprintf(stderr, "tarsek-bench-client: cannot stat %s\n", path.c_str());
        return 1;
    }
    const auto bytes = static_cast<std::size_t>(info.st_size);
    return measured(client, warm_url, bytes, [&]() -> std::optional<std::size_t> {
        const std::string answer = send();
        if (client.httpstatus != 200 || answer.size() != 2) {
            return std::nullopt;
        }
        return bytes;
    });
}

// One upload() of the file at `path` to `url`, whose answer is 2 bytes.
template <class Client>
int upload(Client& client, const std::string& url, const std::string& path, const std::string& warm_url)
{
    return sent_file(client, path, warm_url, [&] { return client.upload(url, path); });
}

// One post() of a Form whose one part is the file at `path`.
int form(tarsek::Curl& client, const std::string& url, const std::string& path, const std::string& warm_url)
{
    tarsek::Form one;
    one.file("file", path);
    return sent_file(client, path, warm_url, [&] { return client.post(url, one); });
}

int form(tarsek::bench::FloorClient& client, const std::string& url, const std::string& path,
         const std::string& warm_url)
{
    return sent_file(client, path, warm_url, [&] { return client.form_file(url, path); });
}

template <class Client>
int gets(Client& client, long count, const std::string& url, std::size_t bytes)
{
    for (long i = 0; i < count; ++i) {
        if (!got(client, client.get(url), bytes)) {
            return 1;
        }
    }
    return 0;
}

int queue(long count, const std::string& url)
{
    stay_on_this_cpu();
    {
        tarsek::Curl warm;
        (void)warm.get(url);
    }
    std::vector<tarsek::Curl> clients(static_cast<std::size_t>(count));
    map_file_pages();
    const long clients_kib = status_kib("VmRSS");
    tarsek::testbed::write_file("/proc/self/clear_refs", "5");
    {
        tarsek::Batch batch;
        for (tarsek::Curl& client : clients) {
            batch.get(client, url);
        }
        batch.run();
    }
    const long peak = status_kib("VmHWM");
    for (const tarsek::Curl& client : clients) {
        if (client.rescode != CURLE_OK || client.httpstatus != 200) {
            (void)std::fprintf(stderr, "tarsek-bench-client: a queued get failed (%s)\n", client.errortext.c_str());
            return 1;
        }
    }
    std::printf("clients_kib=%ld peak_kib=%ld\n", clients_kib, peak);
    return 0;
}

int usage(const char* self)
{
    (void)std::fprintf(stderr,
                       "usage: %s product|floor memory URL BYTES WARM_URL\n"
                       "       %s product|floor stream URL BYTES WARM_URL\n"
                       "       %s product|floor upload URL PATH WARM_URL\n"
                       "       %s product|floor form URL PATH WARM_URL\n"
                       "       %s product|floor gets COUNT URL BYTES   (COUNT 1 to 1000)\n"
                       "       %s product queue COUNT URL\n",
                       self, self, self, self, self, self);
    return 2;
}

template <class Client>
int run(Client& client, int argc, char** argv)
{
    const std::string task = argv[2];
    if (task == "memory" && argc == 6) {
        return memory(client, argv[3], std::strtoull(argv[4], nullptr, 10), argv[5]);
    }
    if (task == "stream" && argc == 6) {
        return stream(client, argv[3], std::strtoull(argv[4], nullptr, 10), argv[5]);
    }
    if (task == "upload" && argc == 6) {
        return upload(client, argv[3], argv[4], argv[5]);
    }
    if (task == "form" && argc == 6) {
        return form(client, argv[3], argv[4], argv[5]);
    }
    const long count = argc == 6 ? std::strtol(argv[3], nullptr, 10) : 0;
    if (task == "gets" && count >= 1 && count <= 1000) {
        return gets(client, count, argv[4], std::strtoull(argv[5], nullptr, 10));
    }
    return usage(argv[0]);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        return usage(argv[0]);
    }
    const std::string side = argv[1];
    // Checks off: the test CA is not trusted here, and the CA store's cost
    // is not what these figures are about.
    if (side == "product" && argc == 5 && std::string_view(argv[2]) == "queue") {
        const long count = std::strtol(argv[3], nullptr, 10);
        return count >= 1 ? queue(count, argv[4]) : usage(argv[0]);
    }
    if (side == "product") {
        tarsek::Curl client;
        client.sslvalidate(false);
        return run(client, argc, argv);
    }
    if (side == "floor") {
        tarsek::bench::FloorClient client(false);
        return run(client, argc, argv);
    }
    return usage(argv[0]);
}
