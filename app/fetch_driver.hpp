// The pieces of tarsek-fetch that tests drive directly.
#ifndef TARSEK_FETCH_DRIVER_HPP
#define TARSEK_FETCH_DRIVER_HPP

#include <future>
#include <ostream>
#include <string>
#include <vector>

namespace tarsek::fetch {

// The worker task: fetches the fixed address with a client in its initial
// settings and returns the body (empty or partial when the fetch failed).
std::string fetch_page();

// Waits for each pending result in start order and writes it to `out`
// unchanged, then a line end, a flush, another line end and a flush.
// A failure raised inside a worker is raised again here. Returns false as
// soon as `out` fails, without writing further.
bool print_in_start_order(std::vector<std::future<std::string>>& pending, std::ostream& out);

} // namespace tarsek::fetch

#endif // TARSEK_FETCH_DRIVER_HPP
