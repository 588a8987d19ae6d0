// The driver: four overlapping fetches started and printed as tarsek-fetch
// does, with the answer delayed and at once, so the overlap shows.
#include "bench.hpp"
#include "fetch_driver.hpp"
#include "floor.hpp"
#include "tarsek/curl.hpp"

#include <cmath>
#include <future>
#include <ostream>
#include <streambuf>

namespace tarsek::bench {

namespace {

constexpr unsigned kWorkers = 4; // as in tarsek-fetch's main

// Counts what the driver would print, so bodies can be checked without a
// terminal in the measurement.
class CountingBuf : public std::streambuf {
public:
    std::size_t count = 0;

protected:
    int_type overflow(int_type c) override
    {
        ++count;
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char*, std::streamsize n) override
    {
        count += static_cast<std::size_t>(n);
        return n;
    }
};

// Four workers started as tarsek-fetch's main starts them, results awaited
// and "printed" in start order by the driver's own function.
Step four_fetches(const std::function<std::string()>& worker)
{
    return [worker]() -> std::optional<std::string> {
        CountingBuf sink;
        std::ostream out(&sink);
        std::vector<std::future<std::string>> pending;
        for (unsigned i = 0; i < kWorkers; ++i) {
            pending.push_back(std::async(std::launch::async, worker));
        }
        const bool printed = fetch::print_in_start_order(pending, out);
        if (printed && sink.count == kWorkers * (kPage + 2)) {
            return std::nullopt;
        }
        return "the four fetches printed " + std::to_string(sink.count) + " bytes, not " +
               std::to_string(kWorkers * (kPage + 2));
    };
}

void driver(benchmark::State& state, ForkedServer* server, std::chrono::milliseconds delay,
            const std::function<std::string()>& product_worker, const std::function<std::string()>& floor_worker)
{
    server->set_page_delay(delay);
    alternate(state, four_fetches(product_worker), four_fetches(floor_worker));
}

std::string case_name(std::chrono::milliseconds delay)
{
    return "driver/" + std::to_string(delay.count());
}

} // namespace

void register_driver(const Bench& b)
{
    // In the sandbox the real fetch_page; outside it a replica, checks off.
    const std::string page_url =
        b.trusted ? "https://example.com" : "https://127.0.0.1:" + std::to_string(b.forked->https_port()) + "/";
    std::function<std::string()> product_worker = fetch::fetch_page;
    if (!b.trusted) {
        product_worker = [page_url] {
            tarsek::Curl client;
            client.sslvalidate(false);
            return client.get(page_url);
        };
    }
    const std::function<std::string()> floor_worker = [page_url, trusted = b.trusted] {
        FloorClient client(trusted);
        return client.get(page_url);
    };
    for (const auto delay : {std::chrono::milliseconds(0), kDelay}) {
        shape(benchmark::RegisterBenchmark(case_name(delay).c_str(), driver, b.forked, delay, product_worker,
                                           floor_worker),
              b.settings, 0, 2);
    }
}

void report_driver(Bench& b)
{
    const Samples* s0 = b.result(case_name(std::chrono::milliseconds(0)));
    const Samples* s1 = s0 != nullptr ? b.result(case_name(kDelay)) : nullptr;
    if (s1 == nullptr) {
        return;
    }
    const std::string d = std::to_string(kDelay.count()) + " ms";
    const double delay = std::chrono::duration<double>(kDelay).count();
    const std::string what = "driver: 4 fetches, std::async, answer delayed " + d +
                             (b.trusted ? " (fetch_page: https://example.com, checks on)" : " (replica)");
    b.table.cost(what, "wall ÷ " + d, format("%.3f", median(s1->product_wall) / delay),
                 format("%.3f", median(s1->floor_wall) / delay), s1->wall_ratio);
    const double po = (median(s1->product_wall) - median(s0->product_wall)) / delay;
    const double fo = (median(s1->floor_wall) - median(s0->floor_wall)) / delay;
    b.table.add({what, "(wall − wall at 0 ms) ÷ " + d, format("%.3f", po), format("%.3f", fo), format("%.3f", po / fo),
                 "product ≤ 1.10 (ideal 1.0, sequential 4.0)", b.table.verdict(po <= 1.10, std::isnan(po))});
    b.table.cost("driver: the same, answer at once", "wall", duration(median(s0->product_wall)),
                 duration(median(s0->floor_wall)), s0->wall_ratio);
}

} // namespace tarsek::bench
