/*
 * Reads requests off a connection and splits them into fields. read_head() collects bytes up to
 * the blank line, parse() fills the Request from them, body_framing() and allows_keep_alive() draw
 * conclusions from the fields, and read_body() takes the body. Bytes read past a head wait in
 * pending_, so one reader has to serve a connection throughout, and a body must be consumed before
 * the next head is read. A Gate lets another thread hold a body read at a chosen point.
 */
#include "server_request.hpp"
#include "helpers.hpp"

#include <sys/eventfd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace tarsek::testbed {
namespace detail {
namespace {

// A request head larger than this is answered as it stands, not buffered
// further.
constexpr std::size_t kMaxHead = std::size_t{1} << 20;

std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

} // namespace

void parse(Request& req)
{
    std::string_view rest(req.raw);
    const std::size_t head_end = rest.find("\r\n\r\n");
    // Keeps the line end of the last header but not the blank line, so the header loop stops when
    // `rest` is empty. Without a blank line, whatever arrived is parsed.
    rest = rest.substr(0, head_end == std::string_view::npos ? rest.size() : head_end + 2);
    auto next_line = [&rest] {
        const std::size_t end = rest.find("\r\n");
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 2);
        return line;
    };
    const std::string_view line = next_line();
    const std::size_t sp1 = line.find(' ');
    // In "GET /a HTTP/1.1" the spaces are at 3 and 6, which gives "GET", "/a" and "HTTP/1.1". A
    // first line of another shape leaves the parsed fields untouched, headers included.
    const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || line.substr(sp2 + 1, 5) != "HTTP/") {
        return;
    }
    req.method = line.substr(0, sp1);
    req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    req.version = line.substr(sp2 + 1);
    while (!rest.empty()) {
        const std::string_view header = next_line();
        const std::size_t colon = header.find(':');
        // A line without a colon is kept as a name with an empty value.
        req.headers.emplace_back(header.substr(0, colon),
                                 colon == std::string_view::npos ? std::string_view() : trim(header.substr(colon + 1)));
    }
}

BodyFraming body_framing(const Request& req)
{
    BodyFraming framing;
    // Checked first, so Transfer-Encoding decides even when a Content-Length is present.
    if (!req.header_values("Transfer-Encoding").empty()) {
        framing.kind = BodyFraming::Kind::unsupported;
        return framing;
    }
    // Repeats are taken when they agree, as RFC 9110 allows.
    for (const std::string& value : req.header_values("Content-Length")) {
        std::size_t length = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
        // The number must fill the whole value: "5x" and "12, 12" stop early, and one too large
        // for size_t sets `ec`. Lengths of 5 and then 6 are bad as well.
        if (value.empty() || ec != std::errc() || end != value.data() + value.size() ||
            (framing.kind == BodyFraming::Kind::length && length != framing.length)) {
            return {BodyFraming::Kind::bad, 0};
        }
        framing = {BodyFraming::Kind::length, length};
    }
    return framing;
}

bool allows_keep_alive(const Request& req)
{
    if (req.version != "HTTP/1.1") {
        return false;
    }
    for (const std::string& value : req.header_values("Connection")) {
        std::string_view rest = value;
        // The value is a comma-separated list, so "keep-alive, close" is searched item by item.
        while (!rest.empty()) {
            const std::size_t comma = rest.find(',');
            if (iequals(trim(rest.substr(0, comma)), "close")) {
                return false;
            }
            rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
        }
    }
    return true;
}

RequestReader::Head RequestReader::read_head(std::string& raw)
{
    // Starts with what an earlier read brought in too much, so a pipelined request may be complete
    // without touching the connection.
    raw = std::move(pending_);
    pending_.clear();
    std::size_t from = 0;
    for (;;) {
        const std::size_t end = raw.find("\r\n\r\n", from);
        if (end != std::string::npos) {
            // Copies the surplus, body bytes or a further request, before the resize cuts it off.
            pending_.assign(raw, end + 4);
            raw.resize(end + 4);
            return Head::whole;
        }
        if (raw.size() > kMaxHead) {
            return Head::partial;
        }
        // The blank line may be split between two reads, so the search resumes three bytes back:
        // if 100 bytes end in "\r\n\r", it starts at 97 and finds the match once "\n" arrives.
        from = raw.size() < 3 ? 0 : raw.size() - 3;
        if (transport_.read_into(raw) <= 0) {
            return raw.empty() ? Head::none : Head::partial;
        }
    }
}

long RequestReader::take(std::string& into, std::size_t max)
{
    if (pending_.empty()) {
        return transport_.read_into(into, max);
    }
    const std::size_t n = std::min(max, pending_.size());
    into.append(pending_, 0, n);
    pending_.erase(0, n);
    return static_cast<long>(n);
}

bool RequestReader::read_to(Request& req, std::size_t target, const Reply& reply, bool keep)
{
    // A step of zero bytes would make no progress, so slow intake needs a positive count.
    const bool slow = reply.intake == Reply::Intake::slow && reply.intake_bytes > 0;
    std::string scratch;
    while (req.body_size < target) {
        // Asking only for what the body still lacks leaves the bytes of a following request in
        // place.
        std::size_t want = target - req.body_size;
        if (slow) {
            want = std::min(want, reply.intake_bytes);
        }
        const long got = take(keep ? req.body : scratch, want);
        if (got <= 0) {
            return false;
        }
        scratch.clear();
        req.body_size += static_cast<std::size_t>(got);
        // No pause follows the last piece: ten bytes in steps of 4 take two pauses.
        if (slow && req.body_size < target && !transport_.pause(reply.intake_interval)) {
            return false;
        }
    }
    return true;
}

RequestReader::Body RequestReader::read_body(Request& req, std::size_t length, const Reply& reply, bool keep)
{
    // With a length of 100 and intake_bytes of 40, a gate reads 40, waits and goes on to 100,
    // while a stop returns with 60 unread. A point beyond the body is moved to its end. Both reads
    // count on from req.body_size.
    const bool pauses = reply.intake == Reply::Intake::gate || reply.intake == Reply::Intake::stop;
    const std::size_t first = pauses ? std::min(reply.intake_bytes, length) : length;
    if (!read_to(req, first, reply, keep)) {
        return Body::cut;
    }
    if (reply.intake == Reply::Intake::stop) {
        return Body::stopped;
    }
    if (reply.intake == Reply::Intake::gate && reply.gate) {
        // Reported before waiting, so a thread in await_reached() can wake up and then open the
        // gate.
        reply.gate->reach();
        if (!transport_.await_readable(reply.gate->fd())) {
            return Body::cut;
        }
    }
    return read_to(req, length, reply, keep) ? Body::whole : Body::cut;
}

} // namespace detail

std::vector<std::string> Request::header_values(std::string_view name) const
{
    std::vector<std::string> values;
    for (const auto& [key, value] : headers) {
        if (iequals(key, name)) {
            values.push_back(value);
        }
    }
    return values;
}

Gate::Gate() : event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    if (!event_.ok()) {
        throw std::runtime_error("Gate: eventfd: " + errno_text(errno));
    }
}

void Gate::open()
{
    // Never read, so the descriptor stays readable: open for good.
    const std::uint64_t one = 1;
    while (::write(event_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
}

bool Gate::await_reached(std::chrono::milliseconds timeout, std::size_t count) const
{
    std::unique_lock lock(mutex_);
    // The count is tested before sleeping, so a reach() that came earlier is not missed; the
    // result is false if the timeout passes with fewer than `count`.
    return reached_changed_.wait_for(lock, timeout, [&] { return reached_ >= count; });
}

void Gate::reach()
{
    {
        const std::lock_guard lock(mutex_);
        ++reached_;
    }
    reached_changed_.notify_all();
}

} // namespace tarsek::testbed
