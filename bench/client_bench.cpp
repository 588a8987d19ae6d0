// tarsek-bench: the client and the driver measured against the raw-libcurl
// floor (floor.hpp), every product figure next to the floor's from the same
// run, printed as one markdown table on stdout (progress goes to stderr).
//
//   tarsek-bench [--smoke] [--instructions] [--only CASE,...]
//
// Cases: small (1 KiB gets, checks off and on), large (throughput), memory
// (peak RSS per body), driver (four overlapping fetches), instructions
// (callgrind; only with --instructions). --smoke runs each case once with
// tiny sizes, instructions included, and judges nothing.
//
// Servers never run in this process: the CPU time measured (process CPU,
// all threads) is the client's alone. As root the whole run happens in a
// network + mount namespace of its own, where a test host name maps to
// 127.0.0.1 and the system CA bundle also trusts this run's test CA.
#include "fetch_driver.hpp"
#include "floor.hpp"
#include "processes.hpp"
#include "sandbox.hpp"
#include "tarsek/curl.hpp"
#include "test_ca.hpp"

#include <benchmark/benchmark.h>
#include <openssl/ssl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#ifndef TARSEK_TEST_SERVER_PATH
#error "TARSEK_TEST_SERVER_PATH must name the tarsek-test-server program"
#endif

namespace {

using namespace std::chrono_literals;
namespace tb = tarsek::bench;

constexpr const char* kBenchHost = "bench.tarsek.test";
// The forked server is told to serve a body of this size, and check() demands exactly this many
// bytes back, so both sides follow this one constant.
constexpr std::size_t kSmall = 1024;
constexpr std::size_t kPage = 1024; // body of the driver's page
constexpr unsigned kWorkers = 4;    // as in tarsek-fetch's main
// Used both for the delayed driver run and as the divisor of its results. The measure column in
// main spells out "300 ms", so a new value here needs those labels changed too.
constexpr std::chrono::milliseconds kDelay = 300ms;
// Set on the single benchmark with Repetitions(), which takes precedence over the 15 that main
// passes to the library as a flag.
constexpr int kBigRepetitions = 10; // for 64 MiB and up, where each get is long

// ---- settings ------------------------------------------------------------

struct Settings {
    // Shrinks the sizes, cuts each case to one repetition and one iteration, turns the
    // instructions case on, and makes Table print "(smoke)" instead of a verdict.
    bool smoke = false;
    bool instructions = false;
    std::set<std::string> only; // empty: every case
    std::string server = TARSEK_TEST_SERVER_PATH;
    std::string probe = TARSEK_MEMORY_PROBE_PATH;
    std::string loop = TARSEK_GET_LOOP_PATH;

    // The instructions case needs one of three things: its flag, --smoke, or its name in --only. A
    // non-empty --only list still has the last word: "--only small --instructions" runs small
    // alone, because the set is not empty and lacks "instructions".
    bool wants(const std::string& name) const
    {
        if (name == "instructions" && !instructions && !smoke && only.count(name) == 0)
            return false;
        return only.empty() || only.count(name) != 0;
    }
    // A single smoke repetition is below the four samples relative_error() needs, so smoke ratios
    // print without a ± part.
    int repetitions() const { return smoke ? 1 : 15; }
    // Ascending order matters: main uses the position in this list as the shared index into the
    // servers and their URLs, and takes the last entry as the biggest body for the server check.
    std::vector<std::size_t> large_sizes() const
    {
        if (smoke)
            return {64u << 10, 256u << 10, 1u << 20};
        return {1u << 20, 64u << 20, 256u << 20};
    }
};

// Exit status 2 stands for a bad command line; main returns 1 when the forked server cannot start,
// and the watchdog exits with 3.
[[noreturn]] void usage(const char* self, const std::string& message)
{
    std::fprintf(stderr,
                 "%s: %s\nusage: %s [--smoke] [--instructions] [--only small,large,memory,driver,instructions]\n", self,
                 message.c_str(), self);
    std::exit(2);
}

// Builds the settings from the command line and does not return on anything it does not know.
// "--only" as the last argument, with no list after it, fails the i + 1 < argc test and ends up as
// an unknown argument.
Settings parse(int argc, char** argv)
{
    Settings s;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--smoke") {
            s.smoke = true;
        } else if (arg == "--instructions") {
            s.instructions = true;
        } else if (arg == "--only" && i + 1 < argc) {
            // The pre-increment consumes the list, so the loop does not see it again as an
            // argument of its own. Several --only options add up in the one set, and an empty list
            // adds nothing, which leaves every case selected. "small,,large" is refused because of
            // the empty item in the middle.
            std::stringstream list(argv[++i]);
            for (std::string item; std::getline(list, item, ',');) {
                static const std::set<std::string> known{"small", "large", "memory", "driver", "instructions"};
                if (known.count(item) == 0)
                    usage(argv[0], "unknown case '" + item + "'");
                s.only.insert(item);
            }
        } else {
            usage(argv[0], "unknown argument '" + arg + "'");
        }
    }
    return s;
}

// ---- statistics ----------------------------------------------------------

double median(std::vector<double> v)
{
    // NAN stands for "no figure" throughout: the formatting helpers turn it into "n/a", and
    // callers pass it to Table::verdict() as missing.
    if (v.empty())
        return NAN;
    // The vector was taken by value, so sorting leaves the caller's samples in repetition order.
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    // An even count averages the two middle values: for {1, 3, 4, 10}, n is 4 and the result is
    // (v[1] + v[2]) / 2 = 3.5.
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Relative standard error of the median, from the interquartile range
// (sigma ~ IQR / 1.349, SE(median) ~ 1.253 sigma / sqrt(n)).
double relative_error(std::vector<double> v)
{
    // Quartiles of fewer than four samples say too little, so the error is reported as absent and
    // ratio_text() drops the ± part.
    if (v.size() < 4)
        return NAN;
    std::sort(v.begin(), v.end());
    // Quantile by linear interpolation between neighbours. With 15 samples, q = 0.25 gives pos =
    // 3.5, halfway between v[3] and v[4]. The clamp on hi keeps q = 1 from reading past the end.
    const auto at = [&](double q) {
        const double pos = q * static_cast<double>(v.size() - 1);
        const auto lo = static_cast<std::size_t>(pos);
        const std::size_t hi = std::min(lo + 1, v.size() - 1);
        return v[lo] + (v[hi] - v[lo]) * (pos - static_cast<double>(lo));
    };
    const double iqr = at(0.75) - at(0.25);
    // 0.929 is 1.253 / 1.349 from the formula above. Fifteen ratios with a median of 1.0 and an
    // interquartile range of 0.02 give 0.929 × 0.02 / √15, about 0.0048.
    return 0.929 * iqr / std::sqrt(static_cast<double>(v.size())) / median(v);
}

// ---- collecting Google Benchmark's runs ----------------------------------

// Per repetition: the mean product and floor cost of one step, measured
// alternately inside the same loop (product first, then floor first, ...),
// so that drift on a busy machine hits both alike.
struct Samples {
    // Seconds per step. These four and the two ratio vectors are pushed together, so one index
    // means the same repetition in each of them.
    std::vector<double> product_wall, product_cpu, floor_wall, floor_cpu;
    std::vector<double> wall_ratio, cpu_ratio; // product ÷ floor, per repetition
    std::vector<double> aside_wall;            // the extra step, if any
    // Holds the message of the latest failed repetition. It can be set while the vectors still
    // hold figures from repetitions that succeeded.
    std::string error;
    bool empty() const { return product_wall.empty(); }
};

// Takes the place of the library's console reporter: it keeps the raw figures by benchmark name
// for main to read after the run, and prints one progress line per repetition to stderr.
class Collector : public benchmark::BenchmarkReporter {
public:
    // Returning false here would make the library skip the benchmarks.
    bool ReportContext(const Context&) override { return true; }
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            // With repetitions the library also reports aggregates such as mean and standard
            // deviation; counted as samples, they would distort the medians.
            if (run.run_type != Run::RT_Iteration)
                continue;
            // The function name is the name given at registration, without suffixes the library
            // adds for iterations or real time, so it equals the key that main looks up later.
            const std::string& name = run.run_name.function_name;
            Samples& s = samples[name];
            // A failed repetition contributes no figures at all, which keeps the vectors the same
            // length.
            if (run.error_occurred) {
                s.error = run.error_message;
                std::fprintf(stderr, "  %-14s FAILED: %s\n", name.c_str(), run.error_message.c_str());
                continue;
            }
            // alternate() leaves totals over all iterations in the counters; dividing by the
            // iteration count gives the cost of one step.
            const auto n = static_cast<double>(run.iterations);
            auto counter = [&](const char* key) {
                const auto found = run.counters.find(key);
                return found == run.counters.end() ? NAN : found->second.value / n;
            };
            s.product_wall.push_back(counter("product_wall"));
            s.product_cpu.push_back(counter("product_cpu"));
            s.floor_wall.push_back(counter("floor_wall"));
            s.floor_cpu.push_back(counter("floor_cpu"));
            // Ratios are formed inside a repetition, before any median. If a slow moment doubles
            // both sides, 2.2 / 2.0 ms becomes 4.4 / 4.0 ms and the ratio stays 1.1.
            s.wall_ratio.push_back(s.product_wall.back() / s.floor_wall.back());
            s.cpu_ratio.push_back(s.product_cpu.back() / s.floor_cpu.back());
            // Cases without an extra step leave this vector empty instead of filling it with NAN.
            if (run.counters.count("aside_wall") != 0)
                s.aside_wall.push_back(counter("aside_wall"));
            std::fprintf(stderr,
                         "  %-14s %4lld x  product %9.3f ms wall %9.3f ms cpu | floor %9.3f ms wall %9.3f ms cpu\n",
                         name.c_str(), static_cast<long long>(run.iterations), 1e3 * s.product_wall.back(),
                         1e3 * s.product_cpu.back(), 1e3 * s.floor_wall.back(), 1e3 * s.floor_cpu.back());
        }
    }
    std::map<std::string, Samples> samples;
};

// ---- the table -----------------------------------------------------------

struct Row {
    // Finished text in the order of the table's columns; the rows are built by position, so a new
    // field must go in the same place here, in print() and at each add(). Rows that merely inform
    // leave the verdict empty.
    std::string what, measure, product, floor, ratio, target, verdict;
};

// The format must consume exactly one double, so a literal percent sign is written as %%. Output
// is cut at 255 characters.
std::string format(const char* fmt, double value)
{
    char text[256];
    std::snprintf(text, sizeof text, fmt, value);
    return text;
}

// Picks the unit by magnitude: 0.3 s prints as "300.0 ms", 0.0025 s as "2.500 ms" and 0.00045 s as
// "450.0 µs".
std::string duration(double seconds)
{
    if (std::isnan(seconds))
        return "n/a";
    if (seconds >= 0.1)
        return format("%.1f ms", seconds * 1e3);
    if (seconds >= 1e-3)
        return format("%.3f ms", seconds * 1e3);
    return format("%.1f µs", seconds * 1e6);
}

std::string ratio_text(double ratio, double error)
{
    if (std::isnan(ratio))
        return "n/a";
    std::string text = format("%.3f", ratio);
    if (!std::isnan(error))
        text += format(" ± %.3f", error);
    return text;
}

// A larger unit is used just for exact multiples, so nothing is rounded: 65536 becomes "64 KiB",
// while 1500 stays "1500 B".
std::string size_name(std::size_t bytes)
{
    if (bytes >= (1u << 20) && bytes % (1u << 20) == 0)
        return std::to_string(bytes >> 20) + " MiB";
    if (bytes >= (1u << 10) && bytes % (1u << 10) == 0)
        return std::to_string(bytes >> 10) + " KiB";
    return std::to_string(bytes) + " B";
}

// Collects rows and notes while the cases are evaluated and writes them in one go at the end, so
// the Markdown on stdout is not broken up by progress output.
class Table {
public:
    explicit Table(bool judge) : judge_(judge) {}

    void add(Row row) { rows_.push_back(std::move(row)); }

    // A product-versus-floor row: costs, their ratio and its verdict.
    void cost(const std::string& what, const std::string& measure, const std::string& product, const std::string& floor,
              double ratio, double error, double limit)
    {
        // A NAN ratio compares false with the limit, which would read as a miss, so its absence is
        // passed separately. For the noise rule below, take limit 1.02 and ratio 1.030: with error
        // 0.006 the lower bound is 1.018 and the row reads "within noise", with error 0.004 it is
        // 1.022 and stays a MISS.
        std::string judged = verdict(ratio <= limit, std::isnan(ratio));
        // A miss smaller than twice its standard error may be noise alone.
        if (judged == "MISS" && !std::isnan(error) && ratio - 2 * error <= limit)
            judged = "within noise";
        add({what, measure, product, floor, ratio_text(ratio, error), format("≤ %.2f", limit), judged});
    }

    // A missing figure is reported first, so it shows as "n/a" in a smoke run too. Without
    // judging, neither "ok" nor "MISS" can appear.
    std::string verdict(bool met, bool missing) const
    {
        if (missing)
            return "n/a";
        if (!judge_)
            return "(smoke)";
        return met ? "ok" : "MISS";
    }

    void note(std::string text) { notes_.push_back(std::move(text)); }

    void print(std::ostream& out) const
    {
        out << "| case | measure | product | floor | product ÷ floor | target | |\n";
        out << "|---|---|---:|---:|---:|---|---|\n";
        for (const Row& r : rows_) {
            out << "| " << r.what << " | " << r.measure << " | " << r.product << " | " << r.floor << " | " << r.ratio
                << " | " << r.target << " | " << r.verdict << " |\n";
        }
        // The empty line ends the Markdown table; without it the first note would be taken for
        // another row.
        if (!notes_.empty())
            out << '\n';
        for (const std::string& n : notes_)
            out << "- " << n << '\n';
    }

private:
    bool judge_;
    std::vector<Row> rows_;
    std::vector<std::string> notes_;
};

// Median of the per-repetition ratios and its approximate standard error.
std::pair<double, double> ratio_of(const std::vector<double>& ratios)
{
    // relative_error() gives a fraction of the median. Multiplying by the median returns it to the
    // ratio's own scale, which is what Table::cost() subtracts from the ratio.
    const double r = median(ratios);
    return {r, r * relative_error(ratios)};
}

// ---- the benchmarks ------------------------------------------------------

// One measured step: a get, or four overlapping fetches. Returns an error
// text when the step did not do its full work.
using Step = std::function<std::optional<std::string>()>;

// This clock sums the CPU time of all threads in the process, so the four fetch threads of the
// driver case count, while child processes do not.
double process_cpu_seconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

// Each iteration runs the product's step and the floor's, in alternating
// order, timing each (wall and process CPU) on its own; then `aside`, if
// given, timed as "aside_wall" so that it is measured in the same moments.
void alternate(benchmark::State& state, const Step& product, const Step& floor, const Step& aside = nullptr)
{
    // Totals over all iterations of this call. The library's own timer spans both sides and the
    // extra step together, so it serves to choose the iteration count, and the reported figures
    // come from these sums.
    double product_wall = 0, product_cpu = 0, floor_wall = 0, floor_cpu = 0, aside_wall = 0;
    // Runs start with each side in turn, so that an odd iteration count or
    // a cold first get favours neither.
    static bool start_with_product = false;
    start_with_product = !start_with_product;
    bool product_first = start_with_product;
    std::optional<std::string> error;
    // The body runs both sides once per iteration. The order flips at the end of each pass, giving
    // product-floor, floor-product, and so on.
    for (auto _ : state) {
        for (int k = 0; k < 2 && !error; ++k) {
            // With product_first true, k = 0 is the product and k = 1 the floor; with it false, k
            // = 0 compares true with false and the floor goes first.
            const bool is_product = (k == 0) == product_first;
            // The CPU clock is read inside the wall interval on both ends. The small cost of
            // reading it falls on product and floor alike.
            const auto wall0 = std::chrono::steady_clock::now();
            const double cpu0 = process_cpu_seconds();
            error = (is_product ? product : floor)();
            const double cpu = process_cpu_seconds() - cpu0;
            const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
            (is_product ? product_wall : floor_wall) += wall;
            (is_product ? product_cpu : floor_cpu) += cpu;
            // The prefix names the side that failed, since both return the same kind of message.
            // The loop condition then skips the other side.
            if (error)
                *error = (is_product ? "product: " : "floor: ") + *error;
        }
        // Runs after both sides have been timed, so its cost enters neither of their sums.
        if (!error && aside) {
            const auto wall0 = std::chrono::steady_clock::now();
            error = aside();
            aside_wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
        }
        if (error) {
            // SkipWithError() marks the run as failed but does not leave a range-based loop, so
            // the break is required.
            state.SkipWithError(error->c_str());
            break;
        }
        product_first = !product_first;
    }
    // Also reached after a failure, with incomplete sums; the collector ignores the counters of a
    // run marked as failed.
    state.counters["product_wall"] = product_wall;
    state.counters["product_cpu"] = product_cpu;
    state.counters["floor_wall"] = floor_wall;
    state.counters["floor_cpu"] = floor_cpu;
    if (aside)
        state.counters["aside_wall"] = aside_wall;
}

template <class Client>
std::optional<std::string> check(const Client& client, const std::string& body, std::size_t bytes)
{
    // The caller's get() is an argument of this call, so it has finished by now and client.rescode
    // belongs to it. DoNotOptimize keeps the compiler from treating the body as unused.
    benchmark::DoNotOptimize(body.data());
    // Success means a completed transfer of exactly the expected length. The HTTP status is not
    // examined here.
    if (client.rescode == CURLE_OK && body.size() == bytes)
        return std::nullopt;
    return std::string("get failed: ") + curl_easy_strerror(client.rescode) + ", " + std::to_string(body.size()) +
           " of " + std::to_string(bytes) + " bytes";
}

tarsek::Curl make_product(bool checks)
{
    tarsek::Curl client;
    client.sslvalidate(checks);
    return client;
}

// Parses the system CA bundle into a fresh SSL_CTX, as libcurl does for
// every new handle with checks on.
std::optional<std::string> load_bundle()
{
    // A new context for each call makes OpenSSL read and parse the bundle again; with a reused
    // one, later rounds would not measure the same work.
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr)
        return "SSL_CTX_new failed";
    const int loaded = SSL_CTX_load_verify_locations(ctx, tarsek::testbed::system_ca_bundle_path(), nullptr);
    // Freed before the result is examined, so the failure path releases the context as well.
    SSL_CTX_free(ctx);
    if (loaded != 1)
        return std::string("cannot load ") + tarsek::testbed::system_ca_bundle_path();
    return std::nullopt;
}

// Sequential gets, product and floor alternating. `fresh`: a new client
// object for every get (what a one-shot caller such as fetch_page does);
// otherwise one object of each, made when the run starts and reused, so a
// large body's buffer is already there from the previous get.
void gets(benchmark::State& state, std::string url, bool checks, std::size_t bytes, bool fresh)
{
    // Both sides are built the same way in either branch, so product and floor differ in the
    // client class alone.
    Step product;
    Step floor;
    // Construction and destruction of the client fall inside the timed step here. The lambdas copy
    // url, checks and bytes, so they do not depend on this function's parameters.
    if (fresh) {
        product = [=] {
            tarsek::Curl client = make_product(checks);
            return check(client, client.get(url), bytes);
        };
        floor = [=] {
            tb::FloorClient client(checks);
            return check(client, client.get(url), bytes);
        };
    } else {
        // std::function needs a copyable callable, and copies must go on using the same client.
        // Shared pointers give both, and let a const lambda call get() on the object it points to.
        auto p = std::make_shared<tarsek::Curl>(make_product(checks));
        auto f = std::make_shared<tb::FloorClient>(checks);
        product = [=] { return check(*p, p->get(url), bytes); };
        floor = [=] { return check(*f, f->get(url), bytes); };
    }
    // With checks on, the bundle load alone is timed alongside.
    alternate(state, product, floor, checks ? Step(load_bundle) : Step());
}

// Counts what the driver would print, so bodies can be checked without a
// terminal in the measurement.
class CountingBuf : public std::streambuf {
public:
    std::size_t count = 0;

protected:
    // No buffer is ever set with setp(), so single characters arrive here one by one. not_eof()
    // turns the value into one that cannot be mistaken for failure.
    int_type overflow(int_type c) override
    {
        ++count;
        return traits_type::not_eof(c);
    }
    // Block writes come here. Returning n reports everything as written; a smaller number would
    // put the stream into a failed state.
    std::streamsize xsputn(const char*, std::streamsize n) override
    {
        count += static_cast<std::size_t>(n);
        return n;
    }
};

// Four workers started as tarsek-fetch's main starts them, results awaited
// and "printed" in start order by the driver's own function.
Step four_fetches(std::function<std::string()> worker)
{
    // Each call has its own sink, stream and futures, so the byte count starts from zero for every
    // measured step.
    return [worker]() -> std::optional<std::string> {
        CountingBuf sink;
        std::ostream out(&sink);
        std::vector<std::future<std::string>> pending;
        // std::launch::async forces a thread for each worker. The default policy could defer the
        // calls until their results are asked for, which would run them one after another.
        for (unsigned i = 0; i < kWorkers; ++i)
            pending.push_back(std::async(std::launch::async, worker));
        const bool printed = tarsek::fetch::print_in_start_order(pending, out);
        // Four pages with two extra bytes each: 4 × (1024 + 2) = 4104. A short page or a fetch
        // that produced nothing makes the count differ and fails the step.
        if (printed && sink.count == kWorkers * (kPage + 2))
            return std::nullopt;
        return "the four fetches printed " + std::to_string(sink.count) + " bytes, not " +
               std::to_string(kWorkers * (kPage + 2));
    };
}

// The server is borrowed from main, which must keep it alive until the benchmarks have run.
void driver(benchmark::State& state, tb::ForkedServer* server, std::chrono::milliseconds delay,
            std::function<std::string()> product_worker, std::function<std::string()> floor_worker)
{
    // Set at the start of every run, because runs with and without the delay share this server and
    // are interleaved in random order.
    server->set_page_delay(delay);
    alternate(state, four_fetches(product_worker), four_fetches(floor_worker));
}

// Decides how long one repetition lasts. Smoke mode wins with a single iteration, then a fixed
// count if one is given, and otherwise the library raises the iteration count until min_time
// seconds are filled.
benchmark::internal::Benchmark* shape(benchmark::internal::Benchmark* b, const Settings& s, double min_time,
                                      int iterations = 0)
{
    // The library's timing goes by wall time, since much of each step is spent waiting for a
    // server or for other threads.
    b->UseRealTime()->Unit(benchmark::kMillisecond);
    if (s.smoke)
        return b->Iterations(1);
    if (iterations > 0)
        return b->Iterations(iterations);
    return b->MinTime(min_time);
}

// ---- the memory and instruction cases (child processes) ------------------

struct Peak {
    // Stays NAN when the probe failed; the error text, not this value, is what probe() tests.
    double extra_kib = NAN; // peak minus baseline
    std::string error;
};

Peak probe_once(const Settings& s, const std::string& mode, const std::string& url, std::size_t bytes,
                const std::string& warm_url)
{
    // A process of its own for each figure: peak resident size is a high-water mark that does not
    // fall again, so an earlier get in the same process would hide the growth of a later one.
    const tb::Finished f = tb::run_program({s.probe, mode, url, std::to_string(bytes), warm_url}, 120s);
    long baseline = 0;
    long peak = 0;
    std::size_t got = 0;
    // The exit code is tested first, and the output must then supply all three numbers; a partly
    // matching line counts as a failure.
    if (f.exit_code != 0 ||
        std::sscanf(f.out.c_str(), "baseline_kib=%ld peak_kib=%ld bytes=%zu", &baseline, &peak, &got) != 3) {
        return {NAN, "memory probe failed: " + f.err};
    }
    std::fprintf(stderr, "  memory %-8s %9zu bytes: %s", mode.c_str(), bytes, f.out.c_str());
    return {static_cast<double>(peak - baseline), {}};
}

// Median peak growth of product and floor, alternating runs so drift hits
// both alike.
std::optional<std::pair<double, double>> probe(const Settings& s, const std::string& url, std::size_t bytes,
                                               const std::string& warm_url, std::string& error)
{
    std::vector<double> p;
    std::vector<double> f;
    // Three rounds, so that one odd reading cannot become the median. The first failure abandons
    // the whole measurement and passes its text out through error.
    for (int r = 0; r < (s.smoke ? 1 : 3); ++r) {
        for (const std::string mode : {"product", "floor"}) {
            const Peak peak = probe_once(s, mode, url, bytes, warm_url);
            if (!peak.error.empty()) {
                error = peak.error;
                return std::nullopt;
            }
            (mode == "product" ? p : f).push_back(peak.extra_kib);
        }
    }
    return std::pair{median(p), median(f)};
}

std::optional<double> callgrind_instructions(const Settings& s, const std::string& dir, const std::string& mode,
                                             int count, const std::string& url, std::size_t bytes, std::string& error)
{
    // Mode and count are part of the name, as in "callgrind.product.11", so the runs sharing the
    // directory do not overwrite each other.
    const std::string out = dir + "/callgrind." + mode + "." + std::to_string(count);
    const tb::Finished f = tb::run_program({"valgrind", "--tool=callgrind", "--callgrind-out-file=" + out, s.loop, mode,
                                            std::to_string(count), url, std::to_string(bytes)},
                                           300s);
    // A timeout is named separately, as the exit code alone would not explain it. The program's
    // error output is cut to 300 characters to keep the note readable.
    if (f.exit_code != 0) {
        error = "valgrind " + mode + " " + std::to_string(count) + " failed (exit " + std::to_string(f.exit_code) +
                (f.timed_out ? ", timed out" : "") + "): " + f.err.substr(0, 300);
        return std::nullopt;
    }
    std::ifstream in(out);
    std::optional<double> total;
    // A "summary:" line takes precedence: "totals:" is accepted while nothing has been found yet,
    // and a later summary replaces it. From "summary: 123456" strtod starts after the colon, skips
    // the space and yields 123456.
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("summary:", 0) == 0 || (!total && line.rfind("totals:", 0) == 0))
            total = std::strtod(line.c_str() + line.find(':') + 1, nullptr);
    }
    std::filesystem::remove(out);
    if (!total)
        error = "no instruction total in " + out;
    return total;
}

// Shortens large counts to three decimals: 1234567 becomes "1.235 M". Values below a million are
// printed in full.
std::string si(double value)
{
    if (std::isnan(value))
        return "n/a";
    if (value >= 1e9)
        return format("%.3f G", value / 1e9);
    if (value >= 1e6)
        return format("%.3f M", value / 1e6);
    return format("%.0f", value);
}

// Counts the PEM header lines at the start of a line. A bundle that cannot be opened yields 0.
int bundle_certificates()
{
    std::ifstream bundle(tarsek::testbed::system_ca_bundle_path());
    int count = 0;
    for (std::string line; std::getline(bundle, line);)
        count += line.rfind("-----BEGIN CERTIFICATE-----", 0) == 0;
    return count;
}

// Ends a run that takes far longer than it should, children included.
class Watchdog {
public:
    explicit Watchdog(std::chrono::seconds limit)
        : thread_([this, limit] {
              // The waiting form with a predicate ignores spurious wake-ups. It returns false just
              // when the limit has passed with done_ still false, so a normal end does not enter
              // the branch below.
              std::unique_lock<std::mutex> lock(mutex_);
              if (!wake_.wait_for(lock, limit, [this] { return done_; })) {
                  std::fprintf(stderr, "tarsek-bench: still running after %lld s; stopping\n",
                               static_cast<long long>(limit.count()));
                  tb::kill_children();
                  // _Exit runs no destructors and no exit handlers. An ordinary exit could itself
                  // hang on whatever the main thread is stuck in.
                  std::_Exit(3);
              }
          })
    {
    }
    ~Watchdog()
    {
        {
            // Changing done_ under the mutex closes the gap in which the thread has tested it, is
            // not yet waiting, and would miss the notification.
            const std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        wake_.notify_all();
        // Destroying a std::thread that is still joinable ends the program, and the thread uses
        // members of this object, so it has to finish first.
        thread_.join();
    }
    // The thread holds a pointer to this object, so a copy would not have a working thread of its
    // own.
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    // Must stay the last member: members are constructed in order of declaration, and the thread
    // uses the mutex, the condition and the flag as soon as it starts.
    std::thread thread_;
};

std::string machine_line()
{
    std::ifstream cpu("/proc/cpuinfo");
    std::string model = "unknown CPU";
    for (std::string line; std::getline(cpu, line);) {
        if (line.rfind("model name", 0) == 0) {
            // The + 2 skips the colon and the space after it. The first processor's name stands
            // for the whole machine.
            model = line.substr(line.find(':') + 2);
            break;
        }
    }
    std::ifstream mem("/proc/meminfo");
    std::string key;
    long kib = 0;
    // The first line of /proc/meminfo is the total memory, a label followed by a number in KiB.
    mem >> key >> kib;
    cpu_set_t usable;
    CPU_ZERO(&usable);
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    // The affinity mask gives the CPUs this process may use, which can be fewer than are online,
    // for instance under taskset. The online count serves if the call fails, and is shown as well
    // when the two differ.
    const int cpus =
        ::sched_getaffinity(0, sizeof usable, &usable) == 0 ? CPU_COUNT(&usable) : static_cast<int>(online);
    // KiB divided by 2^20 is GiB: 16777216 KiB prints as "16.0 GiB".
    return "nproc " + std::to_string(cpus) + (cpus != online ? " (of " + std::to_string(online) + " online)" : "") +
           ", " + model + ", " + format("%.1f GiB", static_cast<double>(kib) / (1 << 20)) + " memory";
}

} // namespace

int main(int argc, char** argv)
{
    const Settings settings = parse(argc, argv);

    // Nothing below may leave loopback through a proxy named in the
    // environment; children inherit this.
    ::setenv("no_proxy", "*", 1);
    ::setenv("NO_PROXY", "*", 1);

    // Single-threaded until the forked server exists: namespaces are per
    // thread, and fork() copies only the calling thread.
    const tarsek::testbed::TestCa ca("tarsek bench CA");
    // Whether the sandbox is in place. This decides the server's port, whether checks-on gets run
    // at all, and whether the driver case calls the real fetch_page or a replica.
    bool trusted = false;
    std::string untrusted_reason;
    if (::geteuid() != 0) {
        untrusted_reason = "not root";
    } else {
        tarsek::testbed::SandboxConfig sandbox;
        sandbox.hosts = {{"127.0.0.1", kBenchHost}, {"127.0.0.1", "example.com"}};
        sandbox.extra_ca_pem = ca.cert_pem();
        // A sandbox that cannot be set up does not end the run. The reason is kept for a note, and
        // the cases that need no trusted name still run.
        if (auto failed = tarsek::testbed::enter_sandbox(sandbox)) {
            untrusted_reason = *failed;
        } else {
            trusted = true;
        }
    }
    tb::ForkedServer::Options forked_options;
    forked_options.ca = &ca;
    forked_options.names = {kBenchHost, "example.com"};
    // The port actually in use is read back with https_port() below, so the URLs are right in both
    // cases.
    forked_options.https_port = trusted ? 443 : 0; // the driver's fixed address needs 443
    forked_options.page_size = kPage;
    forked_options.small_size = kSmall;
    std::unique_ptr<tb::ForkedServer> forked;
    try {
        forked = std::make_unique<tb::ForkedServer>(forked_options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tarsek-bench: %s\n", e.what());
        return 1;
    }

    // Created after the fork because it starts a thread. Its limit covers everything from here to
    // the end of main.
    const Watchdog watchdog(settings.smoke ? 150s : 1800s);
    const auto started = std::chrono::steady_clock::now();
    Table table(!settings.smoke);
    const int reps = settings.repetitions();

    // Both small rows use the same host and port, so checks on and off differ
    // in the checks alone.
    const std::string port = ":" + std::to_string(forked->https_port());
    // Certificate checks need a name that resolves to this server, which exists just inside the
    // sandbox. Outside it the plain address is used and checks stay off.
    const std::string small_url =
        trusted ? std::string("https://") + kBenchHost + port + "/small" : "https://127.0.0.1" + port + "/small";
    if (!trusted) {
        table.note("checks-on rows skipped and the driver run as a replica (checks off, 127.0.0.1): no sandbox (" +
                   untrusted_reason + ")");
    }

    // Servers for the large bodies, one process per size.
    std::vector<std::unique_ptr<tb::ServerProcess>> large_servers;
    std::vector<std::string> large_urls;
    // The memory case probes the same URLs, so these servers are needed even when large itself was
    // not selected.
    if (settings.wants("large") || settings.wants("memory")) {
        for (std::size_t size : settings.large_sizes()) {
            // Pushed in the order of large_sizes(), so large_servers[i], large_urls[i] and
            // sizes[i] belong together for the rest of main.
            large_servers.push_back(std::make_unique<tb::ServerProcess>(
                settings.server, std::vector<std::string>{"--body-size", std::to_string(size)}));
            large_urls.push_back("https://127.0.0.1:" + std::to_string(large_servers.back()->https_port()) + "/");
        }
    }

    // ---- Google Benchmark cases: product and floor alternate in each ------
    if (settings.wants("small")) {
        shape(benchmark::RegisterBenchmark("small/off", gets, small_url, false, kSmall, false), settings, 0.4);
        if (trusted)
            shape(benchmark::RegisterBenchmark("small/on", gets, small_url, true, kSmall, false), settings, 0.4);
    }
    const auto sizes = settings.large_sizes();
    if (settings.wants("large")) {
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            // Big gets take a fixed count: each is long enough on its own.
            const bool big = sizes[i] >= (64u << 20);
            // Gets per repetition: 2 for 256 MiB, 4 for 64 MiB. Smaller sizes ignore the number
            // and pass 0 below, which makes shape() use the 0.3 s minimum instead.
            const int count = sizes[i] >= (256u << 20) ? 2 : 4;
            for (const bool fresh : {false, true}) {
                // The report loop further down rebuilds this name to find the samples, so the two
                // expressions must stay identical. An example is "large/67108864/reused".
                const std::string name = "large/" + std::to_string(sizes[i]) + (fresh ? "/fresh" : "/reused");
                auto* b = shape(benchmark::RegisterBenchmark(name.c_str(), gets, large_urls[i], false, sizes[i], fresh),
                                settings, 0.3, big ? count : 0);
                if (big && !settings.smoke)
                    b->Repetitions(kBigRepetitions);
            }
        }
    }
    if (settings.wants("driver")) {
        const std::string page_url = trusted ? "https://example.com" : "https://127.0.0.1" + port + "/";
        // Inside the sandbox the product's own function is measured, with its address and its
        // checks as they are.
        std::function<std::string()> product_worker = tarsek::fetch::fetch_page;
        if (!trusted) {
            product_worker = [page_url] {
                tarsek::Curl client;
                client.sslvalidate(false);
                return client.get(page_url);
            };
        }
        // Follows the product worker: the same page, and checks on exactly when the product has
        // them on, so the ratio compares like with like.
        const std::function<std::string()> floor_worker = [page_url, trusted] {
            tb::FloorClient client(trusted);
            return client.get(page_url);
        };
        // The run without delay is the baseline: its wall time is later subtracted from the
        // delayed one, leaving the part caused by the delay.
        for (auto delay : {0ms, kDelay}) {
            shape(benchmark::RegisterBenchmark(("driver/" + std::to_string(delay.count())).c_str(), driver,
                                               forked.get(), delay, product_worker, floor_worker),
                  settings, 0, 2);
        }
    }

    Collector collector;
    {
        // These strings must outlive Initialize(), since the flags array holds pointers into them
        // rather than copies.
        std::string reps_flag = "--benchmark_repetitions=" + std::to_string(reps);
        // Repetitions of all cases are shuffled, so a slow spell of the machine is spread over
        // several cases instead of spoiling one.
        std::string interleave = "--benchmark_enable_random_interleaving=true";
        // The library sees these flags and the program name, not the user's own arguments, which
        // parse() has already handled.
        std::vector<char*> flags{argv[0], reps_flag.data(), interleave.data()};
        int count = static_cast<int>(flags.size());
        benchmark::Initialize(&count, flags.data());
        std::fprintf(stderr,
                     "tarsek-bench: %d repetitions per case, in random order; product and floor alternate "
                     "within each\n",
                     reps);
        benchmark::RunSpecifiedBenchmarks(&collector);
        benchmark::Shutdown();
    }
    // Looking up a case that did not run creates an empty entry rather than failing. References
    // into a std::map survive later insertions, so the code below can hold two at once.
    auto samples = [&](const std::string& name) -> const Samples& { return collector.samples[name]; };
    // True means there is nothing to report. If 14 of 15 repetitions succeeded, the error becomes
    // a note, the function returns false, and the row is still built from the 14.
    auto failed = [&](const std::string& name) {
        const Samples& s = samples(name);
        if (!s.error.empty())
            table.note(name + " failed: " + s.error);
        return s.empty();
    };

    if (settings.wants("small")) {
        for (const std::string mode : {"off", "on"}) {
            const std::string name = "small/" + mode;
            if (mode == "on" && !trusted)
                continue;
            if (failed(name))
                continue;
            const Samples& s = samples(name);
            const std::string what =
                "1 KiB get, checks " + mode + (mode == "on" ? " (system CA store + test CA)" : " (sslvalidate(false))");
            auto [rw, ew] = ratio_of(s.wall_ratio);
            table.cost(what, "wall per get", duration(median(s.product_wall)), duration(median(s.floor_wall)), rw, ew,
                       1.02);
            auto [rc, ec] = ratio_of(s.cpu_ratio);
            table.cost(what, "CPU per get", duration(median(s.product_cpu)), duration(median(s.floor_cpu)), rc, ec,
                       1.02);
        }
        // Checks on and off are separate benchmarks with no paired repetitions, so medians are
        // divided here instead of taking a median of ratios.
        if (trusted && !samples("small/on").empty() && !samples("small/off").empty()) {
            const Samples& on = samples("small/on");
            const Samples& off = samples("small/off");
            for (const bool wall : {true, false}) {
                const double p =
                    median(wall ? on.product_wall : on.product_cpu) / median(wall ? off.product_wall : off.product_cpu);
                const double f =
                    median(wall ? on.floor_wall : on.floor_cpu) / median(wall ? off.floor_wall : off.floor_cpu);
                table.add({"1 KiB get: checks on ÷ checks off", wall ? "wall per get" : "CPU per get",
                           format("%.1f×", p), format("%.1f×", f), "—",
                           "— (libcurl loads the CA bundle for each fresh handle)", ""});
            }
            // The load was timed once for both sides, as the extra step of the checks-on run,
            // which is why the floor column refers back to the product's.
            table.add(
                {"of which: loading the system CA bundle once",
                 "wall, SSL_CTX_load_verify_locations, " + std::to_string(bundle_certificates()) + " certificates",
                 duration(median(on.aside_wall)), "(the same load)", "—", "measured between the gets above", ""});
        }
    }

    if (settings.wants("large")) {
        for (const bool fresh : {false, true}) {
            for (std::size_t i = 0; i < sizes.size(); ++i) {
                const std::string name = "large/" + std::to_string(sizes[i]) + (fresh ? "/fresh" : "/reused");
                if (failed(name))
                    continue;
                const Samples& s = samples(name);
                // Decimal megabytes, the unit used for curl's rate below as well: a 1 MiB body
                // counts as 1.048576 MB.
                const double mb = static_cast<double>(sizes[i]) / 1e6;
                auto [r, e] = ratio_of(s.wall_ratio);
                // Rates are shown, but the ratio is one of times, so that here too a figure below
                // 1 favours the product.
                table.cost(size_name(sizes[i]) + " get, checks off, " +
                               (fresh ? "new object per get" : "one object reused"),
                           "throughput (ratio: time)", format("%.0f MB/s", mb / median(s.product_wall)),
                           format("%.0f MB/s", mb / median(s.floor_wall)), r, e, 1.02);
            }
        }
        // Is the server fast enough? curl writing to /dev/null against the
        // same server, alternating with product gets, and the server's CPU
        // while the product reads.
        const std::size_t last = sizes.size() - 1;
        std::vector<double> curl_rates, curl_cpu, product_rates, server_cpu;
        std::string curl_error;
        tarsek::Curl client;
        client.sslvalidate(false);
        for (int i = 0; i < (settings.smoke ? 1 : 5) && curl_error.empty(); ++i) {
            // curl honours -q as the first argument only; it keeps a personal configuration file
            // from changing the transfer. -k is needed because the server's certificate is not
            // checked by address here.
            const tb::Finished f = tb::run_program({"curl", "-q", "--noproxy", "*", "-sSk", "-o", "/dev/null", "-w",
                                                    "%{speed_download} %{size_download}", large_urls[last]},
                                                   120s);
            double speed = 0;
            double size = 0;
            // curl's own byte count must equal the body size, so a broken-off transfer cannot pass
            // as a fast one. Sizes of this order are exact in a double.
            if (f.exit_code != 0 || std::sscanf(f.out.c_str(), "%lf %lf", &speed, &size) != 2 ||
                size != static_cast<double>(sizes[last])) {
                curl_error = "curl failed: " + f.err;
                break;
            }
            curl_rates.push_back(speed / 1e6);
            // User plus system time of the finished curl process. Divided by its wall time below,
            // it gives the share of one core that curl used.
            const double cpu = static_cast<double>(f.usage.ru_utime.tv_sec + f.usage.ru_stime.tv_sec) +
                               1e-6 * static_cast<double>(f.usage.ru_utime.tv_usec + f.usage.ru_stime.tv_usec);
            curl_cpu.push_back(cpu / f.wall_seconds);

            const double before = large_servers[last]->cpu_seconds();
            const auto t0 = std::chrono::steady_clock::now();
            const std::string body = client.get(large_urls[last]);
            const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            if (body.size() != sizes[last]) {
                curl_error = "product get for the server check failed";
                break;
            }
            // The server's CPU time during this one get, per second of wall time. It can exceed 1,
            // since the server works on more than one thread.
            server_cpu.push_back((large_servers[last]->cpu_seconds() - before) / wall);
            product_rates.push_back(static_cast<double>(sizes[last]) / 1e6 / wall);
        }
        if (!curl_error.empty()) {
            table.note(curl_error);
        } else {
            // Time is the inverse of rate, so the ratio is turned round: curl at 2000 MB/s against
            // 1600 MB/s gives 1.25, meaning the product takes 1.25 times as long. If curl were the
            // slower one, the server might be the limit, and the large rows would say little about
            // the clients.
            const double curl_rate = median(curl_rates);
            const double product_rate = median(product_rates);
            table.add(
                {size_name(sizes[last]) + " get: curl -k -o /dev/null, same server, alternating with product gets",
                 "throughput (server check)", format("%.0f MB/s", product_rate), format("curl: %.0f MB/s", curl_rate),
                 format("%.3f (time, product ÷ curl)", curl_rate / product_rate), "the server outpaces the product",
                 table.verdict(curl_rate >= product_rate, false)});
            table.note(std::string("server check: while the product reads ") + size_name(sizes[last]) +
                       format(" the server uses %.0f%% of one core", 100 * median(server_cpu)) +
                       format(" (it encrypts on one thread and sends on another); curl's client runs at %.0f%% CPU",
                              100 * median(curl_cpu)));
        }
    }

    if (settings.wants("memory")) {
        const auto sizes = settings.large_sizes();
        // What one get costs whatever the body: the server's 10-byte 404.
        std::string error;
        const std::string warm = large_urls[0] + "warm-up";
        // Gives the fixed cost of a single get, which helps to read the rows below, where that
        // cost is part of the growth for small bodies.
        if (auto tiny = probe(settings, large_urls[0] + "tiny", 10, warm, error)) {
            table.add({"10-byte get (a 404), one get per process", "peak resident growth",
                       format("%.0f KiB", tiny->first), format("%.0f KiB", tiny->second),
                       format("%.3f", tiny->first / tiny->second), "— (fixed per get: connection, TLS, buffers)", ""});
        } else {
            table.note("memory, 10-byte get: " + error);
        }
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            auto kib = probe(settings, large_urls[i], sizes[i], large_urls[i] + "warm-up", error);
            // A failure affects this size alone; the others are still measured.
            if (!kib) {
                table.note("memory, " + size_name(sizes[i]) + ": " + error);
                continue;
            }
            // Brought to KiB to match the probe. A 1 MiB body is 1024 KiB, so growth of 2048 KiB
            // reads "2.000×". The verdict judges the product's multiple by itself, not its ratio
            // to the floor.
            const double body_kib = static_cast<double>(sizes[i]) / 1024;
            const double mp = kib->first / body_kib;
            const double mf = kib->second / body_kib;
            table.add({size_name(sizes[i]) + " get, one get per process", "peak resident growth ÷ body",
                       format("%.3f×", mp), format("%.3f×", mf), format("%.3f", mp / mf), "product ≤ 2.05 × body",
                       table.verdict(mp <= 2.05, std::isnan(mp))});
        }
    }

    if (settings.wants("driver")) {
        const std::string d = std::to_string(kDelay.count());
        if (!failed("driver/0") && !failed("driver/" + d)) {
            const double delay = std::chrono::duration<double>(kDelay).count();
            const Samples& s0 = samples("driver/0");
            const Samples& s1 = samples("driver/" + d);
            const std::string what = std::string("driver: 4 fetches, std::async, answer delayed ") + d + " ms" +
                                     (trusted ? " (fetch_page: https://example.com, checks on)" : " (replica)");
            auto [r, e] = ratio_of(s1.wall_ratio);
            table.cost(what, "wall ÷ 300 ms", format("%.3f", median(s1.product_wall) / delay),
                       format("%.3f", median(s1.floor_wall) / delay), r, e, 1.02);
            // Removing the wall time at zero delay leaves what the delay adds. With 0.312 s and
            // 0.010 s this is 0.302 / 0.3, about 1.007: the four waits overlapped. One after
            // another they would add about 4.
            const double po = (median(s1.product_wall) - median(s0.product_wall)) / delay;
            const double fo = (median(s1.floor_wall) - median(s0.floor_wall)) / delay;
            table.add({what, "(wall − wall at 0 ms) ÷ 300 ms", format("%.3f", po), format("%.3f", fo),
                       format("%.3f", po / fo), "product ≤ 1.10 (ideal 1.0, sequential 4.0)",
                       table.verdict(po <= 1.10, std::isnan(po))});
            auto [r0, e0] = ratio_of(s0.wall_ratio);
            table.cost("driver: the same, answer at once", "wall", duration(median(s0.product_wall)),
                       duration(median(s0.floor_wall)), r0, e0, 1.02);
        }
    }

    if (settings.wants("instructions")) {
        // mkdtemp() overwrites the trailing X characters in place, so this has to be a writable
        // array, and dir points into it. On failure dir is null, the measuring loop is skipped,
        // and a note says so.
        char dir_template[] = "/tmp/tarsek-bench.XXXXXX";
        const char* dir = ::mkdtemp(dir_template);
        const int many = settings.smoke ? 2 : 11;
        // A small body (the handshake dominates) and a larger one (the body
        // handling dominates), each from its own server process.
        const std::vector<std::size_t> bodies{kSmall, settings.smoke ? (64u << 10) : (1u << 20)};
        for (const std::size_t bytes : bodies) {
            // Lives for one pass of the loop, so each body size has a server process of its own.
            const tb::ServerProcess server(settings.server, {"--body-size", std::to_string(bytes)});
            const std::string url = "https://127.0.0.1:" + std::to_string(server.https_port()) + "/";
            std::vector<double> p;
            std::vector<double> f;
            std::string error;
            for (int r = 0; dir != nullptr && error.empty() && r < (settings.smoke ? 1 : 3); ++r) {
                for (const std::string mode : {"product", "floor"}) {
                    // The difference between the two runs cancels start-up and everything else
                    // done once per process. With 210 M instructions for 11 gets and 60 M for one,
                    // a get costs (210 − 60) / 10 = 15 M.
                    const auto one = callgrind_instructions(settings, dir, mode, 1, url, bytes, error);
                    const auto more = callgrind_instructions(settings, dir, mode, many, url, bytes, error);
                    if (!one || !more)
                        break;
                    (mode == "product" ? p : f).push_back((*more - *one) / (many - 1));
                    std::fprintf(stderr, "  callgrind %-8s %9zu bytes: %.0f instructions per get\n", mode.c_str(),
                                 bytes, (mode == "product" ? p : f).back());
                }
            }
            // A failure drops whatever was measured for this size and ends the case, so the second
            // size is not tried after the first has failed.
            if (!error.empty() || p.empty() || f.empty()) {
                table.note("instructions: " + (error.empty() ? std::string("no temporary directory") : error));
                break;
            }
            const double mp = median(p);
            const double mf = median(f);
            // No error estimate is passed, so this row is judged by the limit alone and cannot
            // read "within noise".
            table.cost(size_name(bytes) + " get, checks off, callgrind",
                       format("instructions per get, (I%.0f − I1) ÷ ", many) + std::to_string(many - 1), si(mp), si(mf),
                       mp / mf, NAN, 1.02);
        }
        if (dir != nullptr)
            std::filesystem::remove_all(dir);
    }

    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::cout << "\ntarsek-bench" << (settings.smoke ? " --smoke: tiny sizes, one run each, nothing judged" : "")
              << "\n\n";
    table.note("machine: " + machine_line());
    table.note("product ÷ floor compares costs (time, CPU, instructions, memory): below 1 the product is cheaper. "
               "Product and floor alternate get by get within each repetition; the ratio is the median of " +
               std::to_string(reps) + " repetitions' ratios" +
               (settings.smoke ? "" : " (" + std::to_string(kBigRepetitions) + " for 64 and 256 MiB)") +
               ", ± its standard error.");
    table.note("servers run in processes of their own: CPU is this process's (all threads), the client's alone");
    if (trusted) {
        table.note(std::string("run inside a network + mount namespace: ") + kBenchHost +
                   " and example.com map to 127.0.0.1, the system CA bundle also trusts this run's test CA");
    }
    table.note(format("measured in %.0f s", took));
    table.print(std::cout);
    forked.reset();
    // The status stays 0 even if rows read MISS or a case failed: those results are in the table
    // and its notes, and a script has to look there.
    return 0;
}
