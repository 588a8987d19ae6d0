// Reading response header lines: gets of a 1 KiB body after N short header
// lines ("a: ", 5 bytes each, 60,000 of them staying under the 300 KiB
// ceiling), over plain http, product and floor each keeping every line as a
// name/value pair. The cost per line is what N lines add to a get with none,
// divided by N; it should not grow with N. CPU time, the client's alone: the
// wall time also holds the server's writing of the lines.
#include "bench.hpp"
#include "floor.hpp"
#include "tarsek/curl.hpp"

namespace tarsek::bench {

namespace {

std::string case_name(std::size_t lines)
{
    return "lines/" + std::to_string(lines);
}

void lines_get(benchmark::State& state, const std::string& url, std::size_t lines)
{
    const auto p = std::make_shared<tarsek::Curl>();
    const auto f = std::make_shared<FloorClient>(false);
    // Every line kept, in order before the server's own (Content-Length,
    // Connection), looked at where they begin and end so that the check
    // costs nothing per line.
    const auto all_kept = [lines](const auto& client) -> std::optional<std::string> {
        const auto& kept = client.responseheaders;
        if (kept.size() > lines && (lines == 0 || (kept.front().first == "a" && kept[lines - 1].first == "a")) &&
            kept[lines].first != "a") {
            return std::nullopt;
        }
        return std::to_string(kept.size()) + " header lines kept, not " + std::to_string(lines) + " and the server's";
    };
    const Step product = [p, url, all_kept] {
        const std::string body = p->get(url);
        auto failed = outcome(*p, body.size(), kSmall);
        return failed ? failed : all_kept(*p);
    };
    const Step floor = [f, url, all_kept] {
        const std::string body = f->get(url);
        auto failed = outcome(*f, body.size(), kSmall);
        return failed ? failed : all_kept(*f);
    };
    alternate(state, product, floor);
}

} // namespace

void register_lines(const Bench& b)
{
    std::vector<std::size_t> counts = b.settings.header_line_counts();
    counts.insert(counts.begin(), 0);
    for (const std::size_t count : counts) {
        const std::string path = "/lines/" + std::to_string(count);
        shape(benchmark::RegisterBenchmark(case_name(count).c_str(), lines_get, b.url_of("lines", "http", path), count),
              b.settings, 0.5);
    }
}

void report_lines(Bench& b)
{
    const Samples* none = b.result(case_name(0));
    if (none == nullptr) {
        return;
    }
    // What the lines add to a get with none.
    per_line_rows(b, {b.settings.header_line_counts(), case_name,
                      [none](const Samples& s, std::size_t count) {
                          const auto lines = static_cast<double>(count);
                          return PerLine{(median(s.product_cpu) - median(none->product_cpu)) / lines,
                                         (median(s.floor_cpu) - median(none->floor_cpu)) / lines};
                      },
                      [](std::size_t count) {
                          return "1 KiB get after " + std::to_string(count) +
                                 " short response header lines, plain http";
                      },
                      "CPU per line ((get − get with none) ÷ lines)", "response header lines: per-line cost",
                      "growth of the CPU per line", kLineGrowthTarget, "flat: 1"});
}

} // namespace tarsek::bench
