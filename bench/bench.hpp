// What the parts of tarsek-bench share: its settings, the run's servers and
// results, the table the cases fill, and the harness that times product
// against floor under Google Benchmark.
#ifndef TARSEK_BENCH_BENCH_HPP
#define TARSEK_BENCH_BENCH_HPP

#include "processes.hpp"

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tarsek::testbed {
class H2Server;
} // namespace tarsek::testbed

namespace tarsek::bench {

inline constexpr const char* kBenchHost = "bench.tarsek.test";
inline constexpr const char* kSystemCaDirectory = "/etc/ssl/certs";
inline constexpr std::size_t kSmall = 1024;
inline constexpr std::size_t kPage = 1024; // body of the driver's page
inline constexpr std::chrono::milliseconds kDelay{300};
inline constexpr int kBigRepetitions = 20; // for 64 MiB and up, where each get is long

// A target on a product ÷ floor ratio: met when the ratio is at most the
// limit (or at least it, where the floor must stay ahead).
struct Target {
    double limit;
    bool at_most = true;
    [[nodiscard]] bool met(double ratio) const { return at_most ? ratio <= limit : ratio >= limit; }
};
// Any cost of the product (time, CPU, instructions, memory) against the
// same work written straight over libcurl.
inline constexpr Target kCostTarget{1.02};
// The wall time a delayed answer adds to the driver's four fetches: they
// overlap as well as four raw-libcurl fetches on four threads do.
inline constexpr Target kOverlapTarget{1.10};
// Large bodies: the product's time ÷ the curl tool's against the same
// server; at least 1, so the server is not what the product waits for.
inline constexpr Target kServerTarget{1.00, false};
// header(): the product's cost per line at the largest list ÷ at the
// smallest (constant time: 1; curl_slist_append's walk grows with N).
inline constexpr Target kAppendGrowthTarget{1.50};
// keepalive(true): verified gets on one kept handle, per get, against one
// raw libcurl handle reused. The product resets its handle and sets every
// option afresh before each get, which a short get on a kept connection
// feels more than a fresh one does.
inline constexpr Target kKeepAliveTarget{1.05};
// Reading response header lines: the product's cost per line at the most
// lines ÷ at the fewest (flat: 1).
inline constexpr Target kLineGrowthTarget{1.50};
// stream() and upload(): peak resident growth of one transfer ÷ its body
// (the body is never held).
inline constexpr Target kStreamMemoryTarget{0.05};
// A redirect chain followed hop by hop on one handle, against libcurl
// following by itself.
inline constexpr Target kFollowTarget{1.05};
// A body decoded by the client against libcurl decoding it itself.
inline constexpr Target kDecodeTarget{1.05};
// A progress function that says go on, against the same work without one.
inline constexpr Target kProgressTarget{1.05};
// A batch against a raw multi loop doing the same work with the same limits.
inline constexpr Target kBatchTarget{1.05};
// What the batch must beat outright: curl --parallel, and threads over HTTP/2.
inline constexpr Target kBeatTarget{1.00};
// Over HTTP/1.1, 50 threads with a kept connection each use every core to
// match one thread's wall time: the batch must spend at most half their CPU,
// within a quarter more of their wall time.
inline constexpr Target kThreadsWallTarget{1.25};
inline constexpr Target kThreadsCpuTarget{0.50};

struct Settings {
    bool smoke = false;
    bool instructions = false;
    std::set<std::string> only; // empty: every case
    std::string server, client; // tarsek-test-server, tarsek-bench-client

    [[nodiscard]] bool wants(const std::string& name) const
    {
        if (name == "instructions" && !instructions && !smoke && only.count(name) == 0) {
            return false;
        }
        return only.empty() || only.count(name) != 0;
    }
    [[nodiscard]] int repetitions() const { return smoke ? 1 : 15; }
    [[nodiscard]] std::vector<std::size_t> large_sizes() const
    {
        if (smoke) {
            return {64U << 10, 256U << 10, 1U << 20};
        }
        return {1U << 20, 64U << 20, 256U << 20};
    }
    // Header lines added to one object, smallest first.
    [[nodiscard]] std::vector<std::size_t> header_counts() const
    {
        if (smoke) {
            return {1000, 2000, 4000, 8000, 16000};
        }
        return {10000, 20000, 40000, 80000, 160000};
    }
    // Short header lines in one response, fewest first (the most stay
    // under the 300 KiB ceiling).
    [[nodiscard]] std::vector<std::size_t> header_line_counts() const
    {
        if (smoke) {
            return {100, 1000, 6000};
        }
        return {1000, 10000, 60000};
    }
    // Sequential gets on one kept connection per step.
    [[nodiscard]] int keepalive_gets() const { return smoke ? 10 : 200; }
    [[nodiscard]] std::size_t stream_size() const { return smoke ? 1U << 20 : 256U << 20; }
    [[nodiscard]] std::size_t post_size() const { return smoke ? 256U << 10 : 64U << 20; }
    [[nodiscard]] std::size_t upload_size() const { return smoke ? 1U << 20 : 256U << 20; }
    [[nodiscard]] std::size_t json_size() const { return smoke ? 64U << 10 : 1U << 20; }
    // Gets in one batch run, and gets queued at once for its memory.
    [[nodiscard]] std::size_t batch_gets() const { return smoke ? 100 : 1000; }
    [[nodiscard]] std::size_t batch_queued() const { return smoke ? 2000 : 100000; }
};

// ---- statistics and formatting (table.cpp) -------------------------------

double median(std::vector<double> v);
// Median of per-repetition ratios and its approximate standard error.
std::pair<double, double> ratio_of(const std::vector<double>& ratios);

std::string format(const char* fmt, double value);
std::string duration(double seconds);
std::string size_name(std::size_t bytes);
std::string si(double value);

struct Row {
    std::string what, measure, product, floor, ratio, target, verdict;
};

class Table {
public:
    explicit Table(bool judge) : judge_(judge) {}

    void add(Row row) { rows_.push_back(std::move(row)); }
    // A product ÷ floor row judged against `target`; `error` is the
    // ratio's standard error (NAN: unknown).
    void judged(const std::string& what, const std::string& measure, const std::string& product,
                const std::string& floor, double ratio, double error, Target target);
    // The same with the median of per-repetition ratios.
    void judged(const std::string& what, const std::string& measure, const std::string& product,
                const std::string& floor, const std::vector<double>& ratios, Target target = kCostTarget);
    // A product ÷ floor row recorded, not judged: `why` stands for the target.
    void recorded(const std::string& what, const std::string& measure, const std::string& product,
                  const std::string& floor, const std::vector<double>& ratios, const std::string& why);
    // How a per-line cost grew from the smallest count to the largest,
    // product against floor, the product's growth judged against `target`;
    // `ideal` says what flat growth would be called.
    void growth(const std::string& what, const std::string& measure, const std::vector<double>& product_per_line,
                const std::vector<double>& floor_per_line, Target target, const char* ideal);
    [[nodiscard]] std::string verdict(bool met, bool missing) const;
    void note(std::string text) { notes_.push_back(std::move(text)); }
    void print(std::ostream& out) const;

private:
    bool judge_;
    std::vector<Row> rows_;
    std::vector<std::string> notes_;
};

// ---- the harness (harness.cpp) -------------------------------------------

// Per repetition: the mean product and floor cost of one step, measured
// alternately inside the same loop, so that drift hits both alike.
struct Samples {
    std::vector<double> product_wall, product_cpu, floor_wall, floor_cpu;
    std::vector<double> wall_ratio, cpu_ratio; // product ÷ floor, per repetition
    std::vector<double> aside_wall;            // the extra step, if any
    std::string error;
    [[nodiscard]] bool empty() const { return product_wall.empty(); }
};

// One measured step: a get, or four overlapping fetches. Returns an error
// text when the step did not do its full work.
using Step = std::function<std::optional<std::string>()>;

// Times product and floor in alternating order each iteration, then
// `aside`, if given, in the same moments.
void alternate(benchmark::State& state, const Step& product, const Step& floor, const Step& aside = nullptr);
// Sequential gets of `bytes` from `url`, product and floor with the same
// settings.
struct GetCase {
    std::string url;
    std::size_t bytes = 0;
    bool checks = false;
    std::string capath;    // with checks: a hashed CA directory instead of the default store
    bool fresh = false;    // a new client object for every get, otherwise one of each reused
    bool progress = false; // the product tells a progress function, which says go on
};
// Checks on against the default store also time the CA bundle load alone.
void gets(benchmark::State& state, const GetCase& c);
benchmark::internal::Benchmark* shape(benchmark::internal::Benchmark* b, const Settings& s, double min_time,
                                      int iterations = 0);
// Runs every registered case; returns their samples by case name.
std::map<std::string, Samples> run_benchmarks(char* self, int repetitions);

// ---- the run -------------------------------------------------------------

struct Bench {
    explicit Bench(Settings s) : settings(std::move(s)), table(!settings.smoke) {}

    Settings settings;
    bool trusted = false;   // inside the sandbox: checks on and the real driver
    std::string ca_file;    // the run's test CA, certificate and key, as tarsek-test-server --ca-file reads it
    std::string capath_dir; // the system CA directory plus the test CA, hashed
    std::unique_ptr<testbed::ServerProcess> small_server;               // "/small": the 1 KiB gets
    std::vector<std::unique_ptr<testbed::ServerProcess>> large_servers; // one per large size, body on "/"
    std::map<std::string, Samples> samples;
    Table table;

    // The servers of the cases that start their own (servers.cpp), by name.
    std::map<std::string, std::unique_ptr<testbed::ServerProcess>> servers;
    std::string ca_cert_file;                     // the test CA's certificate alone, for cafile()
    std::string upload_file;                      // the file upload() sends
    std::shared_ptr<testbed::H2Server> h2_server; // nghttpd serving "/small", when it is installed

    // tarsek-test-server arguments for a certificate from the run's CA,
    // valid for the test host and the driver's example.com.
    [[nodiscard]] std::vector<std::string> named_server() const
    {
        return {"--ca-file", ca_file, "--name", kBenchHost, "--name", "example.com"};
    }
    // The body of large size `i` over "http" or "https", at `path`.
    [[nodiscard]] std::string large_url(std::size_t i, const std::string& scheme, const std::string& path = "/") const
    {
        const testbed::ServerProcess& server = *large_servers.at(i);
        const std::uint16_t port = scheme == "http" ? server.http_port() : server.https_port();
        return scheme + "://127.0.0.1:" + std::to_string(port) + path;
    }
    // `path` on server `name` of `servers`, over "http" or "https" to `host`.
    [[nodiscard]] std::string url_of(const std::string& name, const std::string& scheme, const std::string& path,
                                     const std::string& host = "127.0.0.1") const
    {
        const testbed::ServerProcess& server = *servers.at(name);
        const std::uint16_t port = scheme == "http" ? server.http_port() : server.https_port();
        return scheme + "://" + host + ":" + std::to_string(port) + path;
    }
    // The samples of `name`, or null when there are none; notes its error.
    const Samples* result(const std::string& name)
    {
        const Samples& s = samples[name];
        if (!s.error.empty()) {
            table.note(name + " failed: " + s.error);
        }
        return s.empty() ? nullptr : &s;
    }
};

// A cost per line, product and floor, and the cases that show how it grows:
// per_line_rows() adds a row for each count of lines, its cost as `cost`
// works it out from that case's samples, then the growth from the fewest
// lines to the most, judged against `target`; nothing when a case has no
// samples.
struct PerLine {
    double product;
    double floor;
};
struct PerLineRows {
    std::vector<std::size_t> counts;
    std::function<std::string(std::size_t)> case_name;
    std::function<PerLine(const Samples&, std::size_t count)> cost;
    std::function<std::string(std::size_t)> what;
    std::string measure;
    std::string growth_what;
    std::string growth_measure;
    Target target;
    const char* ideal;
};
void per_line_rows(Bench& b, const PerLineRows& rows);

// Fills `dir` with the system CA directory's hash links and the test CA's,
// for capath(); returns why not, if it cannot.
std::optional<std::string> fill_ca_directory(const std::string& dir, const std::string& ca_pem);

// Starts the servers, and writes the files, that the wanted cases of
// `servers` need, in `dir`.
void start_case_servers(Bench& b, const std::string& dir);

// An error text unless `client` got status 200 and `got` bytes are `want`.
template <class Client>
std::optional<std::string> outcome(const Client& client, std::size_t got, std::size_t want)
{
    if (client.rescode == CURLE_OK && client.httpstatus == 200 && got == want) {
        return std::nullopt;
    }
    return "request failed: " + client.errortext + " (status " + std::to_string(client.httpstatus) + "), " +
           std::to_string(got) + " of " + std::to_string(want) + " bytes";
}

// Peak resident growth in KiB of one transfer per process
// (tarsek-bench-client product|floor TASK...), the median of product and of
// floor runs in alternation; nothing, and `error` set, when a run failed.
std::optional<std::pair<double, double>> peak_growth(const Settings& s, const std::vector<std::string>& task,
                                                     std::string& error);

// The cases: register_* before Google Benchmark runs, report_* after it.
void register_small(const Bench& b);
void report_small(Bench& b);
void register_large(const Bench& b);
void report_large(Bench& b);
void report_memory(Bench& b);
void register_driver(const Bench& b);
void report_driver(Bench& b);
void register_headers(const Bench& b);
void report_headers(Bench& b);
void report_instructions(Bench& b);
void register_keepalive(const Bench& b);
void report_keepalive(Bench& b);
void register_redirects(const Bench& b);
void report_redirects(Bench& b);
void register_lines(const Bench& b);
void report_lines(Bench& b);
void register_stream(const Bench& b);
void report_stream(Bench& b);
void report_download(Bench& b);
// The compressed case's server routes: the JSON-like body plain and in
// each coding.
std::vector<std::string> compressed_routes(std::size_t size);
void register_compressed(const Bench& b);
void report_compressed(Bench& b);
void register_post(const Bench& b);
void report_post(Bench& b);
void register_upload(const Bench& b);
void report_upload(Bench& b);
void register_form(const Bench& b);
void report_form(Bench& b);
void register_batch(const Bench& b);
void report_batch(Bench& b);
void report_retries(Bench& b);

} // namespace tarsek::bench

#endif // TARSEK_BENCH_BENCH_HPP
