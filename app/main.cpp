// tarsek-fetch: fetches one fixed HTTPS address four times at once, on four
// threads, and writes the four bodies to standard output in start order.
// A failed fetch prints what arrived (nothing, or the first part of a body)
// and still counts as run to the end. When the reader of standard output
// goes away, the program ends by SIGPIPE, as Unix filters do.
#include "fetch_driver.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <future>
#include <iostream>
#include <string>
#include <vector>

namespace {

// Ends the program at once with a one-line message. Fetches still running
// are not waited for: against a server that never answers they might never
// end. _Exit runs no destructors or exit handlers, so nothing is torn down
// under the running workers' feet.
[[noreturn]] void fail(const std::string& why)
{
    std::cerr << "tarsek-fetch: " << why << '\n' << std::flush;
    std::_Exit(EXIT_FAILURE);
}

} // namespace

int main()
{
    // With descriptor 1 closed, the first socket libcurl opens would take
    // its place and a body would be written into the connection.
    if (fcntl(STDOUT_FILENO, F_GETFD) == -1) {
        fail("standard output is closed");
    }
    // Futures from std::async wait for their thread when they go, so on the
    // normal path every started fetch ends before main returns.
    std::vector<std::future<std::string>> pending;
    try {
        tarsek::fetch::start_fetches(pending);
    } catch (const std::exception& e) {
        fail(std::string("cannot start a fetch: ") + e.what());
    }
    try {
        if (!tarsek::fetch::print_in_start_order(pending, std::cout)) {
            fail("cannot write to standard output");
        }
    } catch (const std::exception& e) {
        fail(std::string("a fetch failed: ") + e.what());
    }
    return EXIT_SUCCESS;
}
