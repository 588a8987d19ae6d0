// The driver's collect-and-print step, fed by workers it does not own.
#include "fetch_driver.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <thread>
#include <vector>

namespace tarsek::fetch {
namespace {

using namespace std::chrono_literals;

// Four workers that finish last-first: worker k waits (3 - k) steps.
std::vector<std::future<std::string>> finishing_in_reverse(const std::vector<std::string>& bodies)
{
    std::vector<std::future<std::string>> pending;
    for (std::size_t k = 0; k < bodies.size(); ++k) {
        const auto wait = 60ms * static_cast<int>(bodies.size() - 1 - k);
        pending.push_back(std::async(std::launch::async, [wait, body = bodies[k]] {
            std::this_thread::sleep_for(wait);
            return body;
        }));
    }
    return pending;
}

TEST(DriverOrder, BodiesComeOutInStartOrderWhateverOrderTheyFinish)
{
    const std::vector<std::string> bodies = {"first", "second\n", "", std::string("fo\0urth", 7)};
    auto pending = finishing_in_reverse(bodies);
    std::ostringstream out;
    EXPECT_TRUE(print_in_start_order(pending, out));
    EXPECT_EQ(out.str(), "first\n\nsecond\n\n\n\n\n" + std::string("fo\0urth", 7) + "\n\n");
}

TEST(DriverOrder, AFailureInsideAWorkerIsRaisedAgain)
{
    std::vector<std::future<std::string>> pending;
    pending.push_back(std::async(std::launch::async, [] { return std::string("ok"); }));
    pending.push_back(std::async(std::launch::async, []() -> std::string { throw std::runtime_error("boom"); }));
    std::ostringstream out;
    EXPECT_THROW(print_in_start_order(pending, out), std::runtime_error);
    EXPECT_EQ(out.str(), "ok\n\n");
}

// Accepts `room` bytes, then fails every write.
class FullBuffer : public std::streambuf {
public:
    explicit FullBuffer(std::size_t room) : room_(room) {}
    std::string written;

protected:
    int_type overflow(int_type ch) override
    {
        if (traits_type::eq_int_type(ch, traits_type::eof())) {
            return traits_type::not_eof(ch);
        }
        if (room_ == 0) {
            return traits_type::eof();
        }
        written.push_back(traits_type::to_char_type(ch));
        --room_;
        return ch;
    }
    std::streamsize xsputn(const char* data, std::streamsize count) override
    {
        const auto taken = std::min<std::streamsize>(count, static_cast<std::streamsize>(room_));
        written.append(data, static_cast<std::size_t>(taken));
        room_ -= static_cast<std::size_t>(taken);
        return taken;
    }

private:
    std::size_t room_;
};

TEST(DriverOrder, StopsAndReportsWhenTheOutputFails)
{
    for (const std::size_t room : {0UL, 3UL, 7UL}) {
        auto pending = finishing_in_reverse({"aaaa", "bbbb", "cccc", "dddd"});
        FullBuffer buffer(room);
        std::ostream out(&buffer);
        EXPECT_FALSE(print_in_start_order(pending, out)) << room;
        EXPECT_EQ(buffer.written, std::string("aaaa\n\nbbbb\n\n").substr(0, room));
    }
}

} // namespace
} // namespace tarsek::fetch
