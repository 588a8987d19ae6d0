// The driver: tarsek-fetch's own start_fetches and print_in_start_order,
// with fetch_page (product) or the same fetch over raw libcurl (floor) as
// the worker, the answer delayed and at once, so the overlap shows.
#include "bench.hpp"
#include "fetch_driver.hpp"
#include "floor.hpp"
#include "tarsek/curl.hpp"

#include <cmath>
#include <exception>
#include <future>
#include <ostream>
#include <streambuf>

namespace tarsek::bench {

namespace {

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
    std::streamsize xsputn(const char* /*data*/, std::streamsize n) override
    {
        count += static_cast<std::size_t>(n);
        return n;
    }
};

using Worker = std::string (*)();

// The page the replica workers fetch when there is no sandbox (set by each
// run): start_fetches takes a plain function, so the address cannot travel
// with it.
std::string replica_url; // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

std::string product_replica()
{
    tarsek::Curl client;
    client.sslvalidate(false);
    return client.get(replica_url);
}

std::string floor_replica()
{
    FloorClient client(false);
    return client.get(replica_url);
}

// fetch_page's work over raw libcurl: the fixed address, checks on.
std::string floor_page()
{
    FloorClient client(true);
    return client.get("https://example.com");
}

// The program's own steps: start_fetches starts the workers as main does,
// print_in_start_order awaits and "prints" them.
Step four_fetches(Worker worker)
{
    return [worker]() -> std::optional<std::string> {
        const std::size_t expected = fetch::workers * (kPage + 2);
        CountingBuf sink;
        std::ostream out(&sink);
        std::vector<std::future<std::string>> pending;
        try {
            fetch::start_fetches(pending, worker);
            if (fetch::print_in_start_order(pending, out) && sink.count == expected) {
                return std::nullopt;
            }
        } catch (const std::exception& e) {
            return std::string("the fetches failed: ") + e.what();
        }
        return "the fetches printed " + std::to_string(sink.count) + " bytes, not " + std::to_string(expected);
    };
}

// The delay is fixed when the server starts, and fetch_page's address
// (port 443) has room for one server, so each run starts its own.
void driver(benchmark::State& state, const Bench* b, std::chrono::milliseconds delay, Worker product_worker,
            Worker floor_worker)
{
    std::vector<std::string> args = b->named_server();
    args.insert(args.end(), {"--body-size", std::to_string(kPage), "--delay-ms", std::to_string(delay.count()),
                             "--https-port", b->trusted ? "443" : "0"});
    std::optional<testbed::ServerProcess> server;
    try {
        server.emplace(b->settings.server, args);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    replica_url = "https://127.0.0.1:" + std::to_string(server->https_port()) + "/";
    // A fresh server's first answer is slower; neither side should pay it.
    (void)floor_worker();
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
    const Worker product_worker = b.trusted ? fetch::fetch_page : product_replica;
    const Worker floor_worker = b.trusted ? floor_page : floor_replica;
    for (const auto delay : {std::chrono::milliseconds(0), kDelay}) {
        // Undelayed runs are short and vary more (four CA bundle loads
        // contend for the cores), so they take more iterations.
        shape(benchmark::RegisterBenchmark(case_name(delay).c_str(), driver, &b, delay, product_worker, floor_worker),
              b.settings, 0, delay == kDelay ? 2 : 8);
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
    const std::string what = "driver: start_fetches + print_in_start_order, answer delayed " + d +
                             (b.trusted ? " (fetch_page: https://example.com, checks on)" : " (replica)");
    b.table.judged(what, "wall ÷ " + d, format("%.3f", median(s1->product_wall) / delay),
                   format("%.3f", median(s1->floor_wall) / delay), s1->wall_ratio);
    // Ideal 1.0 for both: four overlapping waits cost one; sequential, four.
    const double po = (median(s1->product_wall) - median(s0->product_wall)) / delay;
    const double fo = (median(s1->floor_wall) - median(s0->floor_wall)) / delay;
    b.table.judged(what, "(wall − wall at 0 ms) ÷ " + d, format("%.3f", po), format("%.3f", fo), po / fo, NAN,
                   kOverlapTarget);
    b.table.judged("driver: the same, answer at once", "wall", duration(median(s0->product_wall)),
                   duration(median(s0->floor_wall)), s0->wall_ratio);
}

} // namespace tarsek::bench
