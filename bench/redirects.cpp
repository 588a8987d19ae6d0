// A followed 3-hop redirect chain over http, on one origin and across two:
// the client follows hop by hop on one handle for the whole request, against
// libcurl following by itself (CURLOPT_FOLLOWLOCATION) on one fresh handle
// per get. Both reuse a connection to an origin they have already reached.
#include "bench.hpp"
#include "floor.hpp"
#include "tarsek/curl.hpp"

#include <array>

namespace tarsek::bench {

namespace {

constexpr long kHops = 3;

struct Chain {
    const char* name;
    const char* path;
    const char* what;
};

constexpr std::array<Chain, 2> kChains{{
    {"redirects/one-origin", "/hop/0", "1 KiB get after 3 same-origin redirects"},
    {"redirects/two-origins", "/two/0", "1 KiB get after 3 redirects across two origins"},
}};

void chain(benchmark::State& state, const std::string& url)
{
    const Step product = [url] {
        tarsek::Curl client;
        client.followredirects(kHops);
        const std::string body = client.get(url);
        return outcome(client, body.size(), kSmall);
    };
    const Step floor = [url] {
        FloorClient client(false);
        client.follow(kHops);
        const std::string body = client.get(url);
        return outcome(client, body.size(), kSmall);
    };
    alternate(state, product, floor);
}

} // namespace

void register_redirects(const Bench& b)
{
    for (const Chain& c : kChains) {
        shape(benchmark::RegisterBenchmark(c.name, chain, b.url_of("redirects", "http", c.path)), b.settings, 0.4);
    }
}

void report_redirects(Bench& b)
{
    for (const Chain& c : kChains) {
        const Samples* s = b.result(c.name);
        if (s == nullptr) {
            continue;
        }
        const std::string what = std::string(c.what) +
                                 ", plain http, a fresh client with followredirects(3) per get (floor: a fresh "
                                 "handle with CURLOPT_FOLLOWLOCATION)";
        b.table.judged(what, "wall per get", duration(median(s->product_wall)), duration(median(s->floor_wall)),
                       s->wall_ratio, kFollowTarget);
        b.table.judged(what, "CPU per get", duration(median(s->product_cpu)), duration(median(s->floor_cpu)),
                       s->cpu_ratio, kFollowTarget);
    }
}

} // namespace tarsek::bench
