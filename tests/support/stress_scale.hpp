// Sizes of load and fuzz tests, divided by TARSEK_STRESS_SCALE so that the
// sanitizer and valgrind runs (which set 4 or more) stay within their time.
#ifndef TARSEK_TESTS_STRESS_SCALE_HPP
#define TARSEK_TESTS_STRESS_SCALE_HPP

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace tarsek::testbed {

// The divisor: an integer >= 1, 1 when the variable is unset or empty. Any
// other text throws, so a mistyped value cannot silently run full size.
inline std::size_t stress_scale()
{
    const char* text = std::getenv("TARSEK_STRESS_SCALE");
    if (text == nullptr || *text == '\0') {
        return 1;
    }
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (*end != '\0' || value < 1 || text[0] == '-') {
        throw std::invalid_argument(std::string("TARSEK_STRESS_SCALE must be an integer >= 1, not ") + text);
    }
    return value;
}

// `count` divided by the scale, but never below `floor`.
inline std::size_t scaled(std::size_t count, std::size_t floor)
{
    return std::max(floor, count / stress_scale());
}

} // namespace tarsek::testbed

#endif
