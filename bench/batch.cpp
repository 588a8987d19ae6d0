// Many gets on one thread: a tarsek::Batch of fresh clients against a raw
// libcurl multi loop doing the same work with the same limits (floor.hpp),
// over HTTP/1.1 to one origin (6 connections), over HTTP/2 to one origin
// (nghttpd) and over plain http to 10 origins (5 each); beside them, what
// users write today (50 threads, each with a keepalive(true) client) and
// curl --parallel --parallel-max 50; and the memory of 100,000 queued gets.
#include "bench.hpp"
#include "floor.hpp"
#include "h2_server.hpp"
#include "helpers.hpp"
#include "tarsek/curl.hpp"

#include <cmath>
#include <ctime>
#include <fstream>
#include <thread>

namespace tarsek::bench {

namespace {

constexpr long kRunning = 50;
constexpr const char* kH1 = "batch/h1";
constexpr const char* kH2 = "batch/h2";
constexpr const char* kOrigins = "batch/origins";

// One step's gets: an address each, the limit per host, the CA file the
// checks trust (empty: checks off).
struct BatchCase {
    std::vector<std::string> urls;
    long per_host = 6;
    std::string cafile;
};

void set_trust(tarsek::Curl& client, const BatchCase& c)
{
    if (c.cafile.empty()) {
        client.sslvalidate(false);
    } else {
        client.cafile(c.cafile);
    }
}

std::optional<std::string> product_run(const BatchCase& c)
{
    std::vector<tarsek::Curl> clients(c.urls.size());
    tarsek::Batch batch;
    batch.maxrunning(kRunning).maxperhost(c.per_host);
    for (std::size_t i = 0; i < c.urls.size(); ++i) {
        set_trust(clients[i], c);
        batch.get(clients[i], c.urls[i]);
    }
    batch.run();
    for (const tarsek::Curl& client : clients) {
        if (auto failed = outcome(client, client.body.size(), kSmall)) {
            return failed;
        }
    }
    return std::nullopt;
}

std::optional<std::string> floor_run(const BatchCase& c)
{
    FloorBatch floor(kRunning, c.per_host, c.cafile);
    return floor.run(c.urls, kSmall);
}

// What users write today: 50 threads, each with a keepalive(true) client
// doing its share of the gets in turn.
std::optional<std::string> threads_run(const BatchCase& c)
{
    std::vector<std::optional<std::string>> failed(kRunning);
    std::vector<std::thread> threads;
    for (long t = 0; t < kRunning; ++t) {
        threads.emplace_back([&c, &failed, t] {
            tarsek::Curl client;
            client.keepalive(true);
            set_trust(client, c);
            for (auto i = static_cast<std::size_t>(t); i < c.urls.size() && !failed[t];
                 i += static_cast<std::size_t>(kRunning)) {
                const std::string body = client.get(c.urls[i]);
                failed[t] = outcome(client, body.size(), kSmall);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (const auto& f : failed) {
        if (f) {
            return f;
        }
    }
    return std::nullopt;
}

double cpu_now()
{
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

struct Cost {
    double wall = 0;
    double cpu = 0;
};

// Wall and CPU of one run of `step` in this process.
std::optional<Cost> measure(const std::function<std::optional<std::string>()>& step, std::string& error)
{
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = cpu_now();
    if (auto failed = step()) {
        error = *failed;
        return std::nullopt;
    }
    return Cost{std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), cpu_now() - c0};
}

// The same gets by curl --parallel --parallel-max 50, its CPU its own.
std::optional<Cost> curl_run(const BatchCase& c, const std::string& config, std::string& error)
{
    std::vector<std::string> argv{
        "curl", "-q",  "--noproxy", "*", "-sS", "--fail", "--parallel", "--parallel-max", std::to_string(kRunning),
        "-K",   config};
    if (c.cafile.empty()) {
        argv.emplace_back("-k");
    } else {
        argv.insert(argv.end(), {"--cacert", c.cafile});
    }
    const testbed::ChildResult f = run_program(argv, std::chrono::seconds(300));
    if (f.exit_code != 0) {
        error = "curl --parallel failed: " + f.err;
        return std::nullopt;
    }
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec);
    };
    return Cost{std::chrono::duration<double>(f.elapsed).count(),
                seconds(f.usage.ru_utime) + seconds(f.usage.ru_stime)};
}

void steps(benchmark::State& state, const BatchCase& c)
{
    alternate(
        state, [c] { return product_run(c); }, [c] { return floor_run(c); });
}

BatchCase h1_case(const Bench& b)
{
    BatchCase c;
    const std::string url = b.url_of("batch", "https", "/small");
    c.urls.assign(b.settings.batch_gets(), url);
    c.cafile = b.ca_cert_file;
    return c;
}

std::optional<BatchCase> h2_case(const Bench& b)
{
    if (!b.h2_server) {
        return std::nullopt;
    }
    BatchCase c;
    c.urls.assign(b.settings.batch_gets(), b.h2_server->url("/small"));
    c.cafile = b.ca_cert_file;
    return c;
}

BatchCase origins_case(const Bench& b)
{
    BatchCase c;
    c.per_host = 5; // 10 origins, 50 at once: no idle connection is closed to open another
    const std::size_t gets = b.settings.batch_gets();
    for (std::size_t i = 0; i < gets; ++i) {
        c.urls.push_back(b.url_of("batch-origin-" + std::to_string(i % 10), "http", "/small"));
    }
    return c;
}

// The batch against the threads and curl --parallel, product and those
// alternating run by run; judged as `threads` and `curl` say.
void side_by_side(Bench& b, const BatchCase& c, const std::string& what, Target threads_wall, Target threads_cpu)
{
    const testbed::TempDir dir("tarsek-bench-batch");
    const std::string config = dir.path() + "/urls";
    {
        std::ofstream out(config);
        for (const std::string& url : c.urls) {
            out << "url = \"" << url << "\"\n"
                << "output = \"/dev/null\"\n";
        }
    }
    std::vector<double> tw, tc, cw, cc;
    std::vector<Cost> batches, threads_costs, curls;
    std::string error;
    for (int r = 0; r < (b.settings.smoke ? 1 : 5); ++r) {
        const auto batch = measure([&c] { return product_run(c); }, error);
        const auto threads = batch ? measure([&c] { return threads_run(c); }, error) : std::nullopt;
        const auto curl = threads ? curl_run(c, config, error) : std::nullopt;
        if (!curl) {
            b.table.note(what + ": " + error); // NOLINT(performance-inefficient-string-concatenation): once
            return;
        }
        tw.push_back(batch->wall / threads->wall);
        tc.push_back(batch->cpu / threads->cpu);
        cw.push_back(batch->wall / curl->wall);
        cc.push_back(batch->cpu / curl->cpu);
        batches.push_back(*batch);
        threads_costs.push_back(*threads);
        curls.push_back(*curl);
    }
    const auto wall = [](const std::vector<Cost>& costs) {
        std::vector<double> v;
        v.reserve(costs.size());
        for (const Cost& c : costs) {
            v.push_back(c.wall);
        }
        return duration(median(v));
    };
    const auto cpu = [](const std::vector<Cost>& costs) {
        std::vector<double> v;
        v.reserve(costs.size());
        for (const Cost& c : costs) {
            v.push_back(c.cpu);
        }
        return duration(median(v));
    };
    const std::string threads_what = what + ": the batch ÷ 50 threads, each a keepalive(true) client";
    b.table.judged(threads_what, "wall per run", wall(batches), wall(threads_costs), tw, threads_wall);
    b.table.judged(threads_what, "CPU per run", cpu(batches), cpu(threads_costs), tc, threads_cpu);
    const std::string curl_what = what + ": the batch ÷ curl --parallel --parallel-max 50";
    b.table.judged(curl_what, "wall per run", wall(batches), wall(curls), cw, kBeatTarget);
    b.table.judged(curl_what, "CPU per run", cpu(batches), cpu(curls), cc, kBeatTarget);
}

void floor_rows(Bench& b, const char* name, const std::string& what)
{
    const Samples* s = b.result(name);
    if (s == nullptr) {
        return;
    }
    b.table.judged(what, "wall per run", duration(median(s->product_wall)), duration(median(s->floor_wall)),
                   s->wall_ratio, kBatchTarget);
    b.table.judged(what, "CPU per run", duration(median(s->product_cpu)), duration(median(s->floor_cpu)), s->cpu_ratio,
                   kBatchTarget);
}

} // namespace

void register_batch(const Bench& b)
{
    shape(benchmark::RegisterBenchmark(kH1, steps, h1_case(b)), b.settings, 0.5);
    if (const auto h2 = h2_case(b)) {
        shape(benchmark::RegisterBenchmark(kH2, steps, *h2), b.settings, 0.5);
    }
    shape(benchmark::RegisterBenchmark(kOrigins, steps, origins_case(b)), b.settings, 0.5);
}

void report_batch(Bench& b)
{
    const std::string gets = std::to_string(b.settings.batch_gets());
    const std::string h1 = gets + " verified 1 KiB gets, one origin, HTTP/1.1, 50 at once, 6 per host";
    floor_rows(b, kH1, h1 + " (floor: a raw multi loop)");
    // Over HTTP/1.1 the threads use every core for the same wall time as
    // one thread: the batch is judged on CPU, and within a margin on wall.
    side_by_side(b, h1_case(b), h1, kThreadsWallTarget, kThreadsCpuTarget);
    if (const auto h2 = h2_case(b)) {
        const std::string what = gets + " verified 1 KiB gets, one origin, HTTP/2 (nghttpd), 50 at once";
        floor_rows(b, kH2, what + " (floor: a raw multi loop)");
        side_by_side(b, *h2, what, kBeatTarget, kBeatTarget);
    } else {
        b.table.note("batch over HTTP/2 skipped: no nghttpd program (Debian: nghttp2-server)");
    }
    floor_rows(b, kOrigins,
               gets + " 1 KiB gets over 10 origins, plain http, 50 at once, 5 per host (floor: a raw "
                      "multi loop)");

    // 100,000 queued gets of an empty body: what the batch holds beyond its
    // clients (whose results, a status and two header lines each, count).
    const std::vector<std::string> argv{b.settings.client, "product", "queue",
                                        std::to_string(b.settings.batch_queued()),
                                        b.url_of("batch-origin-0", "http", "/empty")};
    const testbed::ChildResult f = run_program(argv, std::chrono::seconds(600));
    long clients_kib = 0;
    long peak_kib = 0;
    if (f.exit_code != 0 || std::sscanf(f.out.c_str(), "clients_kib=%ld peak_kib=%ld", &clients_kib, &peak_kib) != 2) {
        b.table.note("batch memory probe failed: " + f.err);
        return;
    }
    const double mib = static_cast<double>(peak_kib - clients_kib) / 1024;
    b.table.judged(std::to_string(b.settings.batch_queued()) + " gets queued on one batch and run, plain http",
                   "peak resident growth above the clients", format("%.1f MiB", mib), "64 MiB (the target)", mib / 64,
                   NAN, Target{1.0});
}

} // namespace tarsek::bench
