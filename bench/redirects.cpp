// A 3-hop same-origin redirect chain over http: the client follows hop by
// hop, a fresh handle (and connection) per hop, against libcurl following by
// itself (CURLOPT_FOLLOWLOCATION) on one fresh handle per get, which reuses
// its connection. Recorded, not judged: it shows what hop by hop costs.
#include "bench.hpp"
#include "floor.hpp"
#include "tarsek/curl.hpp"

namespace tarsek::bench {

namespace {

constexpr const char* kName = "redirects/3";
constexpr long kHops = 3;

void chain(benchmark::State& state, const std::string& url)
{
    const auto p = std::make_shared<tarsek::Curl>();
    p->followredirects(kHops);
    const auto f = std::make_shared<FloorClient>(false);
    f->follow(kHops);
    const Step product = [p, url] {
        const std::string body = p->get(url);
        return outcome(*p, body.size(), kSmall);
    };
    const Step floor = [f, url] {
        const std::string body = f->get(url);
        return outcome(*f, body.size(), kSmall);
    };
    alternate(state, product, floor);
}

} // namespace

void register_redirects(const Bench& b)
{
    shape(benchmark::RegisterBenchmark(kName, chain, b.url_of("redirects", "http", "/hop/0")), b.settings, 0.4);
}

void report_redirects(Bench& b)
{
    const Samples* s = b.result(kName);
    if (s == nullptr) {
        return;
    }
    const std::string what = "1 KiB get after 3 same-origin redirects, plain http, followredirects(3) (floor: "
                             "CURLOPT_FOLLOWLOCATION)";
    const std::string why = "— (recorded: 4 handles and connections against 1)";
    b.table.recorded(what, "wall per get", duration(median(s->product_wall)), duration(median(s->floor_wall)),
                     s->wall_ratio, why);
    b.table.recorded(what, "CPU per get", duration(median(s->product_cpu)), duration(median(s->floor_cpu)),
                     s->cpu_ratio, why);
}

} // namespace tarsek::bench
