#include "processes.hpp"

#include "helpers.hpp"

#include <unistd.h>

#include <sstream>

namespace tarsek::bench {

double cpu_seconds(pid_t pid)
{
    const std::string text = testbed::read_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
    // Fields after the command name, which may hold spaces: utime and
    // stime are the 14th and 15th fields of the whole line.
    const auto close = text.rfind(')');
    if (close == std::string::npos) {
        return 0;
    }
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    for (int i = 3; i <= 15 && (fields >> field); ++i) {
        if (i == 14) {
            utime = std::stoull(field);
        }
        if (i == 15) {
            stime = std::stoull(field);
        }
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

} // namespace tarsek::bench
