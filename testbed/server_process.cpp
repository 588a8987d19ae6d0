/*
 * Starts a program as a child process and blocks in the constructor until its first output line
 * gives two ports, then ends it by closing its standard input.
 */
#include "server_process.hpp"

#include <cstdio>
#include <stdexcept>

namespace tarsek::testbed {
namespace {

std::vector<std::string> command(const std::string& program, const std::vector<std::string>& args)
{
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

} // namespace

ServerProcess::ServerProcess(const std::string& program, const std::vector<std::string>& args)
    : child_(command(program, args))
{
    // A 256 MiB body and a key pair take well under this, sanitizers and a
    // loaded machine included.
    const auto line = child_.read_line(std::chrono::seconds(60));
    // Read as full unsigned integers so that a value such as 70000 is refused below; stored
    // straight into 16 bits it would wrap to 4464.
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
    if (!stopped_) {
        (void)stop();
    }
}

ChildResult ServerProcess::stop(std::chrono::milliseconds limit)
{
    // Set before the wait, so that the destructor does not stop the child a second time, even when
    // the wait throws.
    stopped_ = true;
    child_.close_stdin();
    return child_.wait_for(limit);
}

} // namespace tarsek::testbed
