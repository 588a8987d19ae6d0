// The Google Benchmark side: product and floor steps timed alternately in
// one loop, the sequential gets most cases time, and the collection of each
// repetition's figures.
#include "bench.hpp"
#include "floor.hpp"
#include "sandbox.hpp"
#include "tarsek/curl.hpp"

#include <openssl/ssl.h>

#include <cmath>
#include <cstdio>
#include <ctime>

namespace tarsek::bench {

namespace {

// CPU time of the whole process, user and kernel, over its threads. Only the difference between
// two calls has a meaning here.
double process_cpu_seconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Arguments are evaluated before the call, so a caller may pass client.get(...) directly and the
// result fields read here belong to that get. Success takes all three: CURLE_OK, status 200 and
// the exact byte count, so a short body or an error page ends the run instead of being timed as a
// fast get.
template <class Client>
std::optional<std::string> check(const Client& client, const std::string& body, std::size_t bytes)
{
    benchmark::DoNotOptimize(body.data());
    if (client.rescode == CURLE_OK && client.httpstatus == 200 && body.size() == bytes) {
        return std::nullopt;
    }
    return "get failed: " + client.errortext + " (status " + std::to_string(client.httpstatus) + "), " +
           std::to_string(body.size()) + " of " + std::to_string(bytes) + " bytes";
}

tarsek::Curl make_product(const GetCase& c)
{
    tarsek::Curl client;
    client.sslvalidate(c.checks);
    if (!c.capath.empty()) {
        client.capath(c.capath);
    }
    if (c.progress) {
        // The callback does one comparison, so a progress case mostly measures the cost of making
        // the calls. The floor client is given no counterpart.
        client.progress([](const tarsek::Progress& now) { return now.received >= 0; });
    }
    return client;
}

// Parses the system CA bundle into a fresh SSL_CTX, as libcurl does for
// every new handle with checks on.
std::optional<std::string> load_bundle()
{
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) {
        return "SSL_CTX_new failed";
    }
    const int loaded = SSL_CTX_load_verify_locations(ctx, testbed::system_ca_bundle_path(), nullptr);
    // Freed before the result is looked at, so that the failure return below does not leak the
    // context.
    SSL_CTX_free(ctx);
    if (loaded != 1) {
        return std::string("cannot load ") + testbed::system_ca_bundle_path();
    }
    return std::nullopt;
}

// Takes the place of the library's console reporter: it keeps per-iteration samples by case and
// prints one progress line per run to stderr.
class Collector : public benchmark::BenchmarkReporter {
public:
    bool ReportContext(const Context&) override { return true; }
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            // With repetitions on, the library also reports aggregates such as mean and stddev;
            // taking those in would mix them with real samples.
            if (run.run_type != Run::RT_Iteration) {
                continue;
            }
            // The function name lacks suffixes such as "/iterations:1" or "/real_time", so all
            // repetitions of a case land under the name it was registered with.
            const std::string& name = run.run_name.function_name;
            Samples& s = samples[name];
            // A failed run adds no samples, but those of earlier repetitions stay; the error kept
            // is that of the last failure.
            if (run.error_occurred) {
                s.error = run.error_message;
                (void)std::fprintf(stderr, "  %-14s FAILED: %s\n", name.c_str(), run.error_message.c_str());
                continue;
            }
            const auto n = static_cast<double>(run.iterations);
            // alternate() stores totals in seconds, so this divides by the iterations: 0.05 s over
            // 10 iterations gives 0.005, printed as 5.000 ms. A missing counter gives NAN, which
            // carries into the ratios.
            auto counter = [&](const char* key) {
                const auto found = run.counters.find(key);
                return found == run.counters.end() ? NAN : found->second.value / n;
            };
            s.product_wall.push_back(counter("product_wall"));
            s.product_cpu.push_back(counter("product_cpu"));
            s.floor_wall.push_back(counter("floor_wall"));
            s.floor_cpu.push_back(counter("floor_cpu"));
            s.wall_ratio.push_back(s.product_wall.back() / s.floor_wall.back());
            s.cpu_ratio.push_back(s.product_cpu.back() / s.floor_cpu.back());
            if (run.counters.count("aside_wall") != 0) {
                s.aside_wall.push_back(counter("aside_wall"));
            }
            (void)std::fprintf(
                stderr, "  %-14s %4lld x  product %9.3f ms wall %9.3f ms cpu | floor %9.3f ms wall %9.3f ms cpu\n",
                name.c_str(), static_cast<long long>(run.iterations), 1e3 * s.product_wall.back(),
                1e3 * s.product_cpu.back(), 1e3 * s.floor_wall.back(), 1e3 * s.floor_cpu.back());
        }
    }
    std::map<std::string, Samples> samples;
};

} // namespace

// Times the two steps in turn and leaves the totals in the state's counters, which Collector reads
// by these same names. An empty aside is allowed; the first error stops the run.
void alternate(benchmark::State& state, const Step& product, const Step& floor, const Step& aside)
{
    double product_wall = 0, product_cpu = 0, floor_wall = 0, floor_cpu = 0, aside_wall = 0;
    // Runs start with each side in turn, so that an odd iteration count or
    // a cold first get favours neither.
    static bool start_with_product = false;
    start_with_product = !start_with_product;
    bool product_first = start_with_product;
    std::optional<std::string> error;
    while (state.KeepRunning()) {
        for (int k = 0; k < 2 && !error; ++k) {
            // With product_first true, k = 0 picks product and k = 1 floor; with it false, k = 0
            // gives floor and k = 1 product.
            const bool is_product = (k == 0) == product_first;
            const auto wall0 = std::chrono::steady_clock::now();
            const double cpu0 = process_cpu_seconds();
            error = (is_product ? product : floor)();
            // CPU is read before the wall clock, mirroring the start, so the wall interval
            // encloses the CPU one.
            const double cpu = process_cpu_seconds() - cpu0;
            (is_product ? product_wall : floor_wall) += seconds_since(wall0);
            (is_product ? product_cpu : floor_cpu) += cpu;
            if (error) {
                *error = (is_product ? "product: " : "floor: ") + *error;
            }
        }
        // Runs after both timed steps, so its cost enters neither side's figures, though it still
        // counts towards the benchmark's own running time.
        if (!error && aside) {
            const auto wall0 = std::chrono::steady_clock::now();
            error = aside();
            aside_wall += seconds_since(wall0);
        }
        if (error) {
            state.SkipWithError(error->c_str());
            break;
        }
        product_first = !product_first;
    }
    state.counters["product_wall"] = product_wall;
    state.counters["product_cpu"] = product_cpu;
    state.counters["floor_wall"] = floor_wall;
    state.counters["floor_cpu"] = floor_cpu;
    // Set only when there is an aside, since Collector takes the counter's presence as the sign to
    // record a sample.
    if (aside) {
        state.counters["aside_wall"] = aside_wall;
    }
}

void gets(benchmark::State& state, const GetCase& c)
{
    Step product;
    Step floor;
    if (c.fresh) {
        // What a one-shot caller such as fetch_page does.
        product = [c] {
            tarsek::Curl client = make_product(c);
            return check(client, client.get(c.url), c.bytes);
        };
        floor = [c] {
            FloorClient client(c.checks, c.capath);
            return check(client, client.get(c.url), c.bytes);
        };
    } else {
        // Made when the run starts, so a large body's buffer is already
        // there from the previous get.
        auto p = std::make_shared<tarsek::Curl>(make_product(c));
        // The lambdas share ownership, which keeps each client alive across iterations until the
        // steps go at the end of gets(). In the fresh case above, construction and destruction
        // fall inside the timed step instead.
        auto f = std::make_shared<FloorClient>(c.checks, c.capath);
        product = [p, c] { return check(*p, p->get(c.url), c.bytes); };
        floor = [f, c] { return check(*f, f->get(c.url), c.bytes); };
    }
    // The bundle load is timed only where checks are on and no capath replaces the system bundle;
    // otherwise the empty Step turns the aside off.
    alternate(state, product, floor, c.checks && c.capath.empty() ? Step(load_bundle) : Step());
}

// Smoke mode wins over a fixed iteration count, which wins over min_time; pass 0 iterations to run
// by time. Real time is used because a get spends much of its time waiting, which CPU time would
// miss.
benchmark::internal::Benchmark* shape(benchmark::internal::Benchmark* b, const Settings& s, double min_time,
                                      int iterations)
{
    b->UseRealTime()->Unit(benchmark::kMillisecond);
    if (s.smoke) {
        return b->Iterations(1);
    }
    if (iterations > 0) {
        return b->Iterations(iterations);
    }
    return b->MinTime(min_time);
}

std::map<std::string, Samples> run_benchmarks(char* self, int repetitions)
{
    std::string reps_flag = "--benchmark_repetitions=" + std::to_string(repetitions);
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    // These pointers refer into the strings above, which must outlive the Initialize call.
    std::vector<char*> flags{self, reps_flag.data(), interleave.data()};
    int count = static_cast<int>(flags.size());
    benchmark::Initialize(&count, flags.data());
    (void)std::fprintf(
        stderr, "tarsek-bench: %d repetitions per case, in random order; product and floor alternate within each\n",
        repetitions);
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();
    // A member is not moved implicitly on return, so without std::move the whole map would be
    // copied.
    return std::move(collector.samples);
}

} // namespace tarsek::bench
