/*
 * Small helpers for tests: text comparison, error texts, whole-file reads, temporary directories,
 * generated bodies, stress-run scaling and loopback sockets. They are independent of each other,
 * except that errno_text() words the system-call failures and scaled() divides by stress_scale().
 * Failures to set something up throw, whereas read_file() returns nothing.
 */
#include "helpers.hpp"

#include <cstdlib>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace tarsek::testbed {

bool iequals(std::string_view a, std::string_view b)
{
    // ASCII letters only, whatever the locale; other bytes must match exactly.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

std::string errno_text(int error)
{
    // Null for a number glibc has no name for; the message then stands alone.
    const char* name = strerrorname_np(error);
    const std::string message = std::error_code(error, std::generic_category()).message();
    return name != nullptr ? std::string(name) + " (" + message + ")" : message;
}

std::optional<std::string> read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    // Block reads: a character iterator takes seconds on the 64 MiB bodies
    // some tests write and read back.
    std::string text;
    char buffer[65536];
    // A short last block makes read() fail yet still sets gcount(). A 70000-byte file gives 65536
    // bytes, then 4464 through the second condition, then 0, which ends the loop.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        text.append(buffer, static_cast<std::size_t>(in.gcount()));
    }
    if (in.bad()) {
        return std::nullopt;
    }
    return text;
}

TempDir::TempDir(std::string_view prefix)
{
    // Has to be a writable string, because mkdtemp() replaces the X's in place with the name it
    // made.
    std::string templ = (std::filesystem::temp_directory_path() / (std::string(prefix) + ".XXXXXX")).string();
    if (::mkdtemp(templ.data()) == nullptr) {
        throw std::runtime_error("cannot make a directory " + templ + ": " + errno_text(errno));
    }
    path_ = templ;
}

TempDir::~TempDir()
{
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string pattern_body(std::size_t size, unsigned salt)
{
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        // i * 7 alone repeats every 256 bytes; i / 251 shifts the pattern so that misplaced blocks
        // show. With salt 0, byte 0 is 0 but byte 256 is (1792 + 1) & 0xff = 1.
        body[i] = static_cast<char>((i * 7 + i / 251 + salt) & 0xff);
    }
    return body;
}

std::size_t stress_scale()
{
    const char* text = std::getenv("TARSEK_STRESS_SCALE");
    if (text == nullptr || *text == '\0') {
        return 1;
    }
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    // The sign is checked separately because strtoul() accepts "-1" and wraps it to a huge value.
    if (*end != '\0' || value < 1 || text[0] == '-') {
        throw std::invalid_argument(std::string("TARSEK_STRESS_SCALE must be an integer >= 1, not ") + text);
    }
    return value;
}

std::size_t scaled(std::size_t count, std::size_t floor)
{
    // With a scale of 8, a count of 1000 and a floor of 200, 125 is raised to 200.
    return std::max(floor, count / stress_scale());
}

LoopbackSocket loopback_socket(std::uint16_t port, bool listening)
{
    LoopbackSocket out;
    out.fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    const auto fail = [&port](const char* what) {
        throw std::runtime_error(std::string("loopback port ") + std::to_string(port) + ": " + what + ": " +
                                 errno_text(errno));
    };
    if (!out.fd.ok()) {
        fail("socket");
    }
    const int one = 1;
    // A fixed port can be taken again right after a previous server let go.
    ::setsockopt(out.fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    auto* generic = reinterpret_cast<sockaddr*>(&address);
    if (::bind(out.fd.get(), generic, sizeof address) != 0) {
        fail("bind");
    }
    // Without listen() the port stays taken, but connections to it are refused.
    if (listening && ::listen(out.fd.get(), SOMAXCONN) != 0) {
        fail("listen");
    }
    // Port 0 lets the kernel choose at bind(), so the real number has to be read back.
    if (::getsockname(out.fd.get(), generic, &length) != 0) {
        fail("getsockname");
    }
    out.port = ntohs(address.sin_port);
    return out;
}

} // namespace tarsek::testbed
