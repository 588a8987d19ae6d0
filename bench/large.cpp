// Large bodies over plain http: throughput with one object reused and with
// a new object per get, and whether the server outpaces the product at all.
// Over https both sides would also pay the same decryption, and a server
// that encrypts on one thread would be slower than the product reads.
#include "bench.hpp"
#include "tarsek/curl.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace tarsek::bench {

namespace {

using namespace std::chrono_literals;

std::string case_name(std::size_t size, bool fresh)
{
    return "large/" + std::to_string(size) + (fresh ? "/fresh" : "/reused");
}

// curl writing to /dev/null against the largest body's server, alternating
// with product gets, and the server's CPU while the product reads.
void server_check(Bench& b)
{
    const std::size_t bytes = b.settings.large_sizes().back();
    const std::string url = b.large_url(b.large_servers.size() - 1, "http");
    const testbed::ServerProcess& server = *b.large_servers.back();
    std::vector<double> curl_rates, curl_cpu, product_rates, server_cpu;
    tarsek::Curl client;
    for (int i = 0; i < (b.settings.smoke ? 1 : 5); ++i) {
        const testbed::ChildResult f = run_program(
            {"curl", "-q", "--noproxy", "*", "-sS", "-o", "/dev/null", "-w", "%{speed_download} %{size_download}", url},
            120s);
        double speed = 0;
        double size = 0;
        if (f.exit_code != 0 || std::sscanf(f.out.c_str(), "%lf %lf", &speed, &size) != 2 ||
            size != static_cast<double>(bytes)) {
            b.table.note("curl failed: " + f.err);
            return;
        }
        curl_rates.push_back(speed / 1e6);
        const double cpu = static_cast<double>(f.usage.ru_utime.tv_sec + f.usage.ru_stime.tv_sec) +
                           1e-6 * static_cast<double>(f.usage.ru_utime.tv_usec + f.usage.ru_stime.tv_usec);
        curl_cpu.push_back(cpu / std::chrono::duration<double>(std::max(f.elapsed, 1ms)).count());

        const double before = cpu_seconds(server.pid());
        const auto t0 = std::chrono::steady_clock::now();
        const std::string body = client.get(url);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (body.size() != bytes) {
            b.table.note("product get for the server check failed");
            return;
        }
        server_cpu.push_back((cpu_seconds(server.pid()) - before) / wall);
        product_rates.push_back(static_cast<double>(bytes) / 1e6 / wall);
    }
    const double curl_rate = median(curl_rates);
    const double product_rate = median(product_rates);
    // Here the floor is the curl tool writing to /dev/null: if it reads the
    // same server faster than the product, the server is not the limit.
    b.table.judged(size_name(bytes) + " get: product vs curl -o /dev/null, same server, alternating",
                   "throughput (server check; ratio: time)", format("%.0f MB/s", product_rate),
                   format("curl: %.0f MB/s", curl_rate), curl_rate / product_rate, NAN, kServerTarget);
    b.table.note("server check: while the product reads " + size_name(bytes) +
                 format(" the server uses %.0f%% of one core", 100 * median(server_cpu)) +
                 format(" (plain http, 1 MiB per send()); curl's client runs at %.0f%% CPU", 100 * median(curl_cpu)));
}

} // namespace

void register_large(const Bench& b)
{
    const auto sizes = b.settings.large_sizes();
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        // Big gets take a fixed count: each is long enough on its own.
        const bool big = sizes[i] >= (64u << 20);
        const int count = sizes[i] >= (256u << 20) ? 2 : 4;
        for (const bool fresh : {false, true}) {
            const GetCase c{b.large_url(i, "http"), sizes[i], false, "", fresh};
            auto* bench = shape(benchmark::RegisterBenchmark(case_name(sizes[i], fresh).c_str(), gets, c), b.settings,
                                0.3, big ? count : 0);
            if (big && !b.settings.smoke) {
                bench->Repetitions(kBigRepetitions);
            }
        }
    }
}

void report_large(Bench& b)
{
    const auto sizes = b.settings.large_sizes();
    for (const bool fresh : {false, true}) {
        for (const std::size_t size : sizes) {
            const Samples* s = b.result(case_name(size, fresh));
            if (s == nullptr) {
                continue;
            }
            const double mb = static_cast<double>(size) / 1e6;
            b.table.judged(size_name(size) + " get, plain http, " +
                               (fresh ? "new object per get" : "one object reused"),
                           "throughput (ratio: time)", format("%.0f MB/s", mb / median(s->product_wall)),
                           format("%.0f MB/s", mb / median(s->floor_wall)), s->wall_ratio);
        }
    }
    server_check(b);
}

} // namespace tarsek::bench
