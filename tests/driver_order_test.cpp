// The driver's collect-and-print step, fed by workers it does not own.
#include "fetch_driver.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <future>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

namespace tarsek::fetch {
namespace {

// Workers that finish last-first, by release rather than by sleeping: each
// returns its body once released, and a releaser lets them go from the last
// to the first, each once the one after it has finished.
class FinishingInReverse {
public:
    explicit FinishingInReverse(const std::vector<std::string>& bodies)
        : released_(bodies.size()), finished_(bodies.size())
    {
        std::vector<std::future<void>> finished;
        for (std::size_t k = 0; k < bodies.size(); ++k) {
            finished.push_back(finished_[k].get_future());
            pending.push_back(
                std::async(std::launch::async, [this, k, go = released_[k].get_future(), body = bodies[k]]() mutable {
                    go.wait();
                    finished_[k].set_value();
                    return body;
                }));
        }
        releaser_ = std::jthread([this, finished = std::move(finished)] {
            for (std::size_t k = released_.size(); k-- > 0;) {
                released_[k].set_value();
                finished[k].wait();
            }
        });
    }
    FinishingInReverse(const FinishingInReverse&) = delete;
    FinishingInReverse& operator=(const FinishingInReverse&) = delete;

private:
    std::vector<std::promise<void>> released_;
    std::vector<std::promise<void>> finished_;

public:
    std::vector<std::future<std::string>> pending; // waits for every worker when it goes

private:
    std::jthread releaser_; // joined first, once every worker is released
};

TEST(DriverOrder, BodiesComeOutInStartOrderWhateverOrderTheyFinish)
{
    const std::vector<std::string> bodies = {"first", "second\n", "", std::string("fo\0urth", 7)};
    FinishingInReverse workers(bodies);
    std::ostringstream out;
    EXPECT_TRUE(print_in_start_order(workers.pending, out));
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
        FinishingInReverse workers({"aaaa", "bbbb", "cccc", "dddd"});
        FullBuffer buffer(room);
        std::ostream out(&buffer);
        EXPECT_FALSE(print_in_start_order(workers.pending, out)) << room;
        EXPECT_EQ(buffer.written, std::string("aaaa\n\nbbbb\n\n").substr(0, room));
    }
}

} // namespace
} // namespace tarsek::fetch
