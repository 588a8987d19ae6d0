// retries(3) in a batch against a server that answers every third request
// 503: 1,000 gets by the batch (50 at once) beside the same gets by Python's
// urllib3 with its Retry (what users of requests get), each in one run.
#include "bench.hpp"
#include "helpers.hpp"
#include "tarsek/curl.hpp"

#include <cstdio>
#include <ctime>
#include <fstream>

namespace tarsek::bench {

namespace {

// urllib3's own retrying, on one connection pool, the same gets in turn.
constexpr const char* kUrllib3 = R"(import sys
import urllib3
from urllib3.util.retry import Retry
url, count, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
http = urllib3.PoolManager(retries=Retry(total=3, status_forcelist=[503], backoff_factor=0.001))
for _ in range(count):
    answer = http.request("GET", url)
    if answer.status != 200 or len(answer.data) != size:
        sys.exit("get failed: status %d, %d bytes" % (answer.status, len(answer.data)))
)";

double process_cpu()
{
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

double seconds(const timeval& t)
{
    return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec);
}

} // namespace

void report_retries(Bench& b)
{
    const std::size_t gets = b.settings.batch_gets();
    const std::string url = b.url_of("busy", "http", "/busy");
    const testbed::TempDir dir("tarsek-bench-retries");
    const std::string script = dir.path() + "/retry.py";
    testbed::write_file(script, kUrllib3);
    std::vector<double> wall_ratios;
    std::vector<double> cpu_ratios;
    std::vector<double> batch_wall;
    std::vector<double> python_wall;
    for (int r = 0; r < (b.settings.smoke ? 1 : 5); ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        const double c0 = process_cpu();
        std::vector<tarsek::Curl> clients(gets);
        tarsek::Batch batch;
        for (tarsek::Curl& client : clients) {
            batch.get(client.retries(3).retrydelay(1), url);
        }
        batch.run();
        const double cpu = process_cpu() - c0;
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // With 50 at once a client may land on the 503 turn four times in a
        // row; it then ends with that 503 after its four tries.
        for (const tarsek::Curl& client : clients) {
            const bool busy_to_the_end = client.httpstatus == 503 && client.attempts == 4;
            if (auto failed = outcome(client, client.body.size(), kSmall); failed && !busy_to_the_end) {
                b.table.note("retries, the batch: " + *failed);
                return;
            }
        }
        const testbed::ChildResult python = run_program(
            {"python3", script, url, std::to_string(gets), std::to_string(kSmall)}, std::chrono::minutes(5));
        if (python.exit_code != 0) {
            b.table.note("retries, urllib3: " + (python.err.empty() ? std::string("did not run") : python.err));
            return;
        }
        batch_wall.push_back(wall);
        python_wall.push_back(std::chrono::duration<double>(python.elapsed).count());
        wall_ratios.push_back(wall / python_wall.back());
        cpu_ratios.push_back(cpu / (seconds(python.usage.ru_utime) + seconds(python.usage.ru_stime)));
    }
    const std::string what = std::to_string(gets) +
                             " 1 KiB gets, every third answer 503, retries(3): the batch (50 at once) ÷ urllib3's "
                             "Retry(total=3), one connection pool";
    b.table.judged(what, "wall per run", duration(median(batch_wall)), duration(median(python_wall)), wall_ratios,
                   kBeatTarget);
    b.table.judged(what, "CPU per run", "", "", cpu_ratios, kBeatTarget);
}

} // namespace tarsek::bench
