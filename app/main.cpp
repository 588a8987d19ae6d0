// tarsek-fetch: fetches one fixed HTTPS address four times at once, on four
// threads, and writes the four bodies to standard output in start order.
#include "fetch_driver.hpp"

#include <cstdlib>
#include <exception>
#include <future>
#include <iostream>
#include <string>
#include <vector>

namespace {

int fail(const std::string& why)
{
    std::cerr << "tarsek-fetch: " << why << '\n';
    return EXIT_FAILURE;
}

} // namespace

int main()
{
    constexpr unsigned workers = 4;
    // Futures from std::async wait for their thread when they go, so every
    // started fetch ends before main returns, on every path.
    std::vector<std::future<std::string>> pending;
    try {
        for (unsigned i = 0; i < workers; ++i) {
            pending.push_back(std::async(std::launch::async, tarsek::fetch::fetch_page));
        }
    } catch (const std::exception& e) {
        return fail(std::string("cannot start a fetch: ") + e.what());
    }
    try {
        if (!tarsek::fetch::print_in_start_order(pending, std::cout)) {
            return fail("cannot write to standard output");
        }
    } catch (const std::exception& e) {
        return fail(std::string("a fetch failed: ") + e.what());
    }
    return EXIT_SUCCESS;
}
