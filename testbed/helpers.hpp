// The small helpers every part of the test bed and its users share; each
// thing here exists once.
#ifndef TARSEK_TESTBED_HELPERS_HPP
#define TARSEK_TESTBED_HELPERS_HPP

#include "fd.hpp"

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarsek::testbed {

// ASCII case-insensitive equality, as HTTP compares header names.
bool iequals(std::string_view a, std::string_view b);

// "ENOENT (No such file or directory)" for an errno value.
std::string errno_text(int error);

// The whole file, or nothing when it cannot be read.
std::optional<std::string> read_file(const std::string& path);
// Writes `text` as the whole file (created or truncated). Throws
// std::runtime_error when it cannot.
void write_file(const std::string& path, std::string_view text);

// The number after "<field>:" in /proc/self/status ("VmRSS" and "VmHWM" are
// in KiB; "CapEff" is hexadecimal: base 16), or nothing when the field is
// missing or cannot be read.
std::optional<unsigned long long> self_status(std::string_view field, int base = 10);

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it
// when the object goes. Throws std::runtime_error when it cannot be made.
class TempDir {
public:
    explicit TempDir(std::string_view prefix = "tarsek-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    TempDir(TempDir&&) = delete;
    TempDir& operator=(TempDir&&) = delete;
    [[nodiscard]] const std::string& path() const { return path_; }

private:
    std::string path_;
};

// The body pattern: every byte value, NUL included, in an order that shows
// a misplaced or repeated chunk. `salt` shifts it, for bodies that must
// differ from one another.
std::string pattern_body(std::size_t size, unsigned salt = 0);

// The unsigned decimal integer in the environment variable `name`, or
// `fallback` when it is unset or empty. Any other text throws
// std::invalid_argument, naming the variable.
unsigned long long env_number(const char* name, unsigned long long fallback);

// TARSEK_STRESS_SCALE, an integer >= 1 (1 when unset or empty) by which
// load and fuzz tests divide their sizes, so that sanitizer and valgrind
// runs stay within their time. Any other text throws.
std::size_t stress_scale();
// `count` divided by the scale, but never below `floor`.
std::size_t scaled(std::size_t count, std::size_t floor);

// 127.0.0.1:`port` as a socket address.
sockaddr_in loopback_address(std::uint16_t port);

// A TCP socket bound to 127.0.0.1:`port` (0: any free port). Listening, or
// with `listening` false a port that refuses connections and that nothing
// else can take while the socket is held. Throws std::runtime_error.
struct LoopbackSocket {
    Fd fd;
    std::uint16_t port = 0;
};
LoopbackSocket loopback_socket(std::uint16_t port = 0, bool listening = true);

} // namespace tarsek::testbed

#endif // TARSEK_TESTBED_HELPERS_HPP
