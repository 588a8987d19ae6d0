// What the parts of tarsek-bench share: its settings, the run's servers and
// results, the table the cases fill, and the harness that times product
// against floor under Google Benchmark.
#ifndef TARSEK_BENCH_BENCH_HPP
#define TARSEK_BENCH_BENCH_HPP

#include "processes.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tarsek::bench {

inline constexpr const char* kBenchHost = "bench.tarsek.test";
inline constexpr std::size_t kSmall = 1024;
inline constexpr std::size_t kPage = 1024; // body of the driver's page
inline constexpr std::chrono::milliseconds kDelay{300};
inline constexpr int kBigRepetitions = 10;  // for 64 MiB and up, where each get is long
inline constexpr double kCostTarget = 1.02; // for every product ÷ floor cost

struct Settings {
    bool smoke = false;
    bool instructions = false;
    std::set<std::string> only; // empty: every case
    std::string server, probe, loop;

    bool wants(const std::string& name) const
    {
        if (name == "instructions" && !instructions && !smoke && only.count(name) == 0) {
            return false;
        }
        return only.empty() || only.count(name) != 0;
    }
    int repetitions() const { return smoke ? 1 : 15; }
    std::vector<std::size_t> large_sizes() const
    {
        if (smoke) {
            return {64u << 10, 256u << 10, 1u << 20};
        }
        return {1u << 20, 64u << 20, 256u << 20};
    }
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
    // A product-versus-floor cost row, judged against kCostTarget.
    void cost(const std::string& what, const std::string& measure, const std::string& product, const std::string& floor,
              double ratio, double error);
    void cost(const std::string& what, const std::string& measure, const std::string& product, const std::string& floor,
              const std::vector<double>& ratios);
    std::string verdict(bool met, bool missing) const;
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
    bool empty() const { return product_wall.empty(); }
};

// One measured step: a get, or four overlapping fetches. Returns an error
// text when the step did not do its full work.
using Step = std::function<std::optional<std::string>()>;

// Times product and floor in alternating order each iteration, then
// `aside`, if given, in the same moments.
void alternate(benchmark::State& state, const Step& product, const Step& floor, const Step& aside = nullptr);
// Sequential gets of `bytes` from `url`; `fresh`: a new client object for
// every get, otherwise one of each reused. Checks on also time the CA
// bundle load alone.
void gets(benchmark::State& state, const std::string& url, bool checks, std::size_t bytes, bool fresh);
benchmark::internal::Benchmark* shape(benchmark::internal::Benchmark* b, const Settings& s, double min_time,
                                      int iterations = 0);
// Runs every registered case; returns their samples by case name.
std::map<std::string, Samples> run_benchmarks(char* self, int repetitions);

// ---- the run -------------------------------------------------------------

struct Bench {
    explicit Bench(Settings s) : settings(std::move(s)), table(!settings.smoke) {}

    Settings settings;
    bool trusted = false; // inside the sandbox: checks on and the real driver
    ForkedServer* forked = nullptr;
    std::vector<std::unique_ptr<ServerProcess>> large_servers; // one per large size
    std::vector<std::string> large_urls;
    std::map<std::string, Samples> samples;
    Table table;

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

// The cases, in table order: register_* before Google Benchmark runs,
// report_* after it (memory and instructions run their own children).
void register_small(const Bench& b);
void report_small(Bench& b);
void register_large(const Bench& b);
void report_large(Bench& b);
void report_memory(Bench& b);
void register_driver(const Bench& b);
void report_driver(Bench& b);
void report_instructions(Bench& b);

} // namespace tarsek::bench

#endif
