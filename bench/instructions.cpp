// Instructions per get under callgrind (tarsek-bench-client ... gets), independent of
// machine load: a small body, where the handshake dominates, and a larger
// one, where the body handling does.
#include "bench.hpp"
#include "helpers.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace tarsek::bench {

namespace {

using namespace std::chrono_literals;

// The instruction total of `count` gets by `mode` in one process.
std::optional<double> callgrind_instructions(const Settings& s, const std::string& dir, const std::string& mode,
                                             int count, const std::string& url, std::size_t bytes, std::string& error)
{
    // Mode and count keep the four profiles of one round apart. Later rounds and the other body
    // size reuse the same names, so each profile is removed once read.
    const std::string out = dir + "/callgrind." + mode + "." + std::to_string(count);
    const testbed::ChildResult f = run_program({"valgrind", "--tool=callgrind", "--callgrind-out-file=" + out, s.client,
                                                mode, "gets", std::to_string(count), url, std::to_string(bytes)},
                                               300s);
    if (f.exit_code != 0) {
        error = "valgrind " + mode + " " + std::to_string(count) + " failed (exit " + std::to_string(f.exit_code) +
                (f.timed_out ? ", timed out" : "") + "): " + f.err.substr(0, 300);
        return std::nullopt;
    }
    std::ifstream in(out);
    std::optional<double> total;
    for (std::string line; std::getline(in, line);) {
        // A summary line always wins: it replaces a figure taken from a totals line, while a
        // totals line counts only as long as nothing has been found.
        if (line.rfind("summary:", 0) == 0 || (!total && line.rfind("totals:", 0) == 0)) {
            // strtod skips the blanks after the colon and stops after the first number, so further
            // event columns on the line are ignored.
            total = std::strtod(line.c_str() + line.find(':') + 1, nullptr);
        }
    }
    std::filesystem::remove(out);
    if (!total) {
        error = "no instruction total in " + out;
    }
    return total;
}

} // namespace

// For each body size, takes the median of the per-get figures of both modes and adds one row. A
// failure becomes a table note instead.
void report_instructions(Bench& b)
{
    const Settings& s = b.settings;
    const testbed::TempDir dir("tarsek-bench-callgrind");
    // Per get = (I(many) − I(1)) ÷ (many − 1): start-up and exit drop out.
    const int many = s.smoke ? 2 : 11;
    // The explicit std::size_t on both branches gives the braced list one element type, without
    // which it would not compile.
    for (const std::size_t bytes : {kSmall, s.smoke ? std::size_t{64u << 10} : std::size_t{1u << 20}}) {
        // Each body from its own server process.
        const testbed::ServerProcess server(s.server, {"--body-size", std::to_string(bytes)});
        const std::string url = "https://127.0.0.1:" + std::to_string(server.https_port()) + "/";
        std::vector<double> p;
        std::vector<double> f;
        std::string error;
        for (int r = 0; error.empty() && r < (s.smoke ? 1 : 3); ++r) {
            for (const std::string mode : {"product", "floor"}) {
                const auto one = callgrind_instructions(s, dir.path(), mode, 1, url, bytes, error);
                const auto more = callgrind_instructions(s, dir.path(), mode, many, url, bytes, error);
                if (!one || !more) {
                    // Leaves only the loop over modes; the error text set by the failed run then
                    // ends the rounds.
                    break;
                }
                auto& per_get = mode == "product" ? p : f;
                // With many = 11, totals of 50M for one get and 80M for eleven give 30M ÷ 10 = 3M
                // per get.
                per_get.push_back((*more - *one) / (many - 1));
                (void)std::fprintf(stderr, "  callgrind %-8s %9zu bytes: %.0f instructions per get\n", mode.c_str(),
                                   bytes, per_get.back());
            }
        }
        // One failed run discards the figures of earlier rounds too, and the break also skips any
        // body size still to come.
        if (!error.empty() || p.empty() || f.empty()) {
            b.table.note("instructions: " + (error.empty() ? std::string("no figures") : error));
            break;
        }
        const double mp = median(p);
        const double mf = median(f);
        // With many = 11 the label reads (I11 − I1) ÷ 10, matching the division above.
        b.table.judged(size_name(bytes) + " get, checks off, callgrind",
                       format("instructions per get, (I%.0f − I1) ÷ ", many) + std::to_string(many - 1), si(mp), si(mf),
                       mp / mf, NAN, kCostTarget);
    }
}

} // namespace tarsek::bench
