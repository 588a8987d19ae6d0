/*
 * Fans one task out over threads and collects the bodies through the caller's vector of futures.
 */
#include "fetch_driver.hpp"

#include "tarsek/curl.hpp"

namespace tarsek::fetch {

std::string fetch_page()
{
    static const std::string address = "https://example.com";
    // Each call has its own client, so concurrent workers share only the constant address.
    Curl client;
    return client.get(address);
}

void start_fetches(std::vector<std::future<std::string>>& pending, std::string (*worker)())
{
    for (unsigned i = 0; i < workers; ++i) {
        pending.push_back(std::async(std::launch::async, worker));
    }
}

bool print_in_start_order(std::vector<std::future<std::string>>& pending, std::ostream& out)
{
    for (auto& result : pending) {
        // get() leaves its future invalid, so the same results cannot be printed twice.
        out << result.get() << '\n' << std::flush << '\n' << std::flush;
        if (!out) {
            return false;
        }
    }
    return true;
}

} // namespace tarsek::fetch
