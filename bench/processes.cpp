#include "processes.hpp"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace tarsek::bench {

namespace {

using namespace std::chrono_literals;

testbed::ChildOptions server_options()
{
    testbed::ChildOptions options;
    // Longer than any run: the server lives as long as the case using it.
    options.timeout = 2h;
    return options;
}

std::vector<std::string> command(const std::string& program, const std::vector<std::string>& args)
{
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

} // namespace

ServerProcess::ServerProcess(const std::string& program, const std::vector<std::string>& args)
    : child_(command(program, args), server_options())
{
    // Building a 256 MiB body and a key pair takes well under this.
    const auto line = child_.read_line(30s);
    unsigned https = 0;
    unsigned http = 0;
    if (!line || std::sscanf(line->c_str(), "ready https=%u http=%u", &https, &http) != 2 || https == 0 ||
        https > 65535 || http > 65535) {
        throw std::runtime_error(program + ": no 'ready' line" + (line ? ", but '" + *line + "'" : std::string()));
    }
    https_port_ = static_cast<std::uint16_t>(https);
    http_port_ = static_cast<std::uint16_t>(http);
}

ServerProcess::~ServerProcess()
{
    // End of input: the server stops and says how many requests it saw; a
    // server that does not is killed with the handle.
    child_.close_stdin();
    (void)child_.read_line(10s);
}

double ServerProcess::cpu_seconds() const
{
    std::ifstream stat("/proc/" + std::to_string(child_.pid()) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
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
