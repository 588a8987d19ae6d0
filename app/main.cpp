// tarsek-fetch: fetches one fixed HTTPS address four times at once, on four
// threads, and writes the four bodies to standard output in start order.
#include "fetch_driver.hpp"

#include <cstdlib>
#include <exception>
#include <future>
#include <iostream>
#include <string>
#include <vector>

int main()
{
    constexpr unsigned workers = 4;
    try {
        std::vector<std::future<std::string>> pending;
        for (unsigned i = 0; i < workers; ++i) {
            pending.push_back(std::async(std::launch::async, tarsek::fetch::fetch_page));
        }
        if (!tarsek::fetch::print_in_start_order(pending, std::cout)) {
            std::cerr << "tarsek-fetch: cannot write to standard output\n";
            return EXIT_FAILURE;
        }
    } catch (const std::exception& e) {
        std::cerr << "tarsek-fetch: " << e.what() << '\n';
        return EXIT_FAILURE;
    }
    return EXIT_SUCCESS;
}
