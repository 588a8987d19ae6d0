// Peak memory of one transfer per process (tarsek-bench-client ...),
// product and floor alternating: here one get, for a 10-byte answer and for
// each large body.
#include "bench.hpp"

#include <cmath>
#include <cstdio>

namespace tarsek::bench {

namespace {

using namespace std::chrono_literals;

// Peak resident growth in KiB of one transfer by `mode` ("product" or
// "floor"), `task` being what tarsek-bench-client is to do.
std::optional<double> probe_once(const Settings& s, const std::string& mode, const std::vector<std::string>& task,
                                 std::string& error)
{
    std::vector<std::string> argv{s.client, mode};
    argv.insert(argv.end(), task.begin(), task.end());
    const testbed::ChildResult f = run_program(argv, 120s);
    long baseline = 0;
    long peak = 0;
    std::size_t got = 0;
    if (f.exit_code != 0 ||
        std::sscanf(f.out.c_str(), "baseline_kib=%ld peak_kib=%ld bytes=%zu", &baseline, &peak, &got) != 3) {
        error = "memory probe failed: " + f.err;
        return std::nullopt;
    }
    (void)std::fprintf(stderr, "  %-6s %-8s %9zu bytes: %s", task.front().c_str(), mode.c_str(), got, f.out.c_str());
    return static_cast<double>(peak - baseline);
}

// One get of `url`, as peak_growth() measures it.
std::optional<std::pair<double, double>> probe(const Settings& s, const std::string& url, std::size_t bytes,
                                               const std::string& warm_url, std::string& error)
{
    return peak_growth(s, {"memory", url, std::to_string(bytes), warm_url}, error);
}

} // namespace

std::optional<std::pair<double, double>> peak_growth(const Settings& s, const std::vector<std::string>& task,
                                                     std::string& error)
{
    std::vector<double> p;
    std::vector<double> f;
    for (int r = 0; r < (s.smoke ? 1 : 3); ++r) {
        for (const std::string mode : {"product", "floor"}) {
            const auto kib = probe_once(s, mode, task, error);
            if (!kib) {
                return std::nullopt;
            }
            (mode == "product" ? p : f).push_back(*kib);
        }
    }
    return std::pair{median(p), median(f)};
}

void report_memory(Bench& b)
{
    const auto sizes = b.settings.large_sizes();
    std::string error;
    // Over https, so the connection's TLS state counts too. What one get
    // costs whatever the body: the server's 10-byte 404.
    if (auto tiny =
            probe(b.settings, b.large_url(0, "https", "/tiny"), 10, b.large_url(0, "https", "/warm-up"), error)) {
        b.table.judged("10-byte get (a 404), one get per process", "peak resident growth",
                       format("%.0f KiB", tiny->first), format("%.0f KiB", tiny->second), tiny->first / tiny->second,
                       NAN, kCostTarget);
    } else {
        b.table.note("memory, 10-byte get: " + error);
    }
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const auto kib =
            probe(b.settings, b.large_url(i, "https"), sizes[i], b.large_url(i, "https", "/warm-up"), error);
        if (!kib) {
            b.table.note("memory, " + size_name(sizes[i]) + ": " + error);
            continue;
        }
        // Both hold the body twice (the object's copy and the caller's),
        // so "× body" shows the fixed part, and product ÷ floor the
        // wrapper's own.
        const double body_kib = static_cast<double>(sizes[i]) / 1024;
        b.table.judged(size_name(sizes[i]) + " get, one get per process", "peak resident growth (× body)",
                       format("%.0f KiB", kib->first) + format(" (%.3f×)", kib->first / body_kib),
                       format("%.0f KiB", kib->second) + format(" (%.3f×)", kib->second / body_kib),
                       kib->first / kib->second, NAN, kCostTarget);
    }
}

} // namespace tarsek::bench
