// The pieces of tarsek-fetch that tests and benchmarks drive directly.
#ifndef TARSEK_FETCH_DRIVER_HPP
#define TARSEK_FETCH_DRIVER_HPP

#include <future>
#include <ostream>
#include <string>
#include <vector>

namespace tarsek::fetch {

// How many fetches the program runs at once.
constexpr unsigned workers = 4;

// The worker task: fetches the fixed address with a client in its initial
// settings and returns the body (empty or partial when the fetch failed).
std::string fetch_page();

// Starts `workers` runs of `worker` at once, each on a new thread
// (std::async with std::launch::async), and appends their futures to
// `pending` in start order. If a thread cannot be started it throws
// std::system_error; the futures of the runs already started stay in
// `pending` (and, like every std::async future, wait for their run when
// destroyed).
void start_fetches(std::vector<std::future<std::string>>& pending, std::string (*worker)() = fetch_page);

// Waits for each pending result in start order and writes it to `out`
// unchanged, then a line end, a flush, another line end and a flush.
// A failure raised inside a worker is raised again here. Returns false as
// soon as `out` fails, without writing further.
bool print_in_start_order(std::vector<std::future<std::string>>& pending, std::ostream& out);

} // namespace tarsek::fetch

#endif // TARSEK_FETCH_DRIVER_HPP
