#include "server_connection.hpp"
#include "http_wire.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarsek::testbed::detail {
namespace {

// A request head larger than this is refused rather than buffered forever.
constexpr std::size_t kMaxHead = std::size_t{1} << 20;
// Bodies up to this size go out in the same write as the head: one segment
// and one TLS record for small answers, which keeps latency benchmarks fair.
constexpr std::size_t kCoalesce = std::size_t{64} << 10;

class Connection {
public:
    Connection(Transport& transport, std::size_t id, const AnswerFor& answer_for)
        : transport_(transport), id_(id), answer_for_(answer_for)
    {
    }

    void run()
    {
        while (!transport_.stopping() && serve_one()) {
        }
    }

private:
    // Reads, records and answers one request; false ends the connection.
    bool serve_one()
    {
        Request req;
        if (!read_head(req.raw))
            return false;
        req.tls = transport_.tls();
        req.connection = id_;
        std::uint64_t body_size = 0;
        if (!parse_head(req) || !content_length(req.header_values("Content-Length"), body_size)) {
            refuse(400);
            return false;
        }

        bool keep = keeps_alive(req);
        if (!req.header_values("Transfer-Encoding").empty()) {
            // Chunked bodies are not parsed: answer, then end the connection,
            // since the next request's start is unknown.
            keep = false;
        } else if (body_size > 0) {
            for (const std::string& value : req.header_values("Expect")) {
                if (iequals(value, "100-continue") && !transport_.write_all("HTTP/1.1 100 Continue\r\n\r\n"))
                    return false;
            }
            if (!discard(body_size))
                return false;
        }
        return answer(*answer_for_(req), req.method == "HEAD", keep);
    }

    // Moves the next request head, blank line included, from the input into
    // `raw`; false (after refusing, or closing on a clean end) without one.
    bool read_head(std::string& raw)
    {
        std::size_t end;
        std::size_t from = 0;
        for (;;) {
            // Blank lines before a request are tolerated, as HTTP asks.
            while (in_.compare(0, 2, "\r\n") == 0) {
                in_.erase(0, 2);
                from = 0;
            }
            if ((end = in_.find("\r\n\r\n", from)) != std::string::npos)
                break;
            if (in_.size() > kMaxHead) {
                refuse(431);
                return false;
            }
            from = in_.size() < 3 ? 0 : in_.size() - 3;
            long r = transport_.read_into(in_);
            if (r == 0 && in_.empty())
                transport_.finish();
            if (r <= 0)
                return false;
        }
        raw = in_.substr(0, end + 4);
        in_.erase(0, end + 4);
        return true;
    }

    bool discard(std::uint64_t size)
    {
        std::size_t buffered = static_cast<std::size_t>(std::min<std::uint64_t>(size, in_.size()));
        in_.erase(0, buffered);
        return transport_.skip(size - buffered);
    }

    void refuse(int status)
    {
        if (transport_.write_all(refusal(status)))
            transport_.finish();
    }

    bool answer(const Reply& reply, bool head_only, bool keep)
    {
        if (reply.delay.count() > 0 && !transport_.pause(reply.delay))
            return false;

        switch (reply.fault) {
        case Reply::Fault::stall: transport_.drop_until_closed(); return false;
        case Reply::Fault::close_without_reply: transport_.finish(); return false;
        case Reply::Fault::raw:
            if (transport_.write_all(reply.raw))
                transport_.finish();
            return false;
        case Reply::Fault::truncate:
        case Reply::Fault::none: break;
        }

        std::string head = answer_head(reply, keep);
        std::string_view body = head_only ? std::string_view() : std::string_view(reply.body);
        if (reply.fault == Reply::Fault::truncate) {
            body = body.substr(0, std::min(reply.truncate_after, body.size()));
            keep = false;
        }
        bool sent;
        if (body.size() <= kCoalesce) {
            head += body;
            sent = transport_.write_all(head);
        } else {
            sent = transport_.write_all(head) && transport_.write_all(body);
        }
        if (!sent)
            return false;
        if (!keep) {
            transport_.finish();
            return false;
        }
        return true;
    }

    Transport& transport_;
    std::size_t id_;
    const AnswerFor& answer_for_;
    std::string in_; // received, not yet consumed
};

} // namespace

void serve_connection(Transport& transport, std::size_t id, const AnswerFor& answer_for)
{
    Connection(transport, id, answer_for).run();
}

} // namespace tarsek::testbed::detail
