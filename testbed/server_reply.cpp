/*
 * Builds Reply values and turns them into bytes on a connection. The factory functions start from
 * a status or a fault, and the with_ methods adjust a temporary Reply and move it on, so that
 * calls can be chained. answer() waits out the delay, calls the hook, deals with the faults that
 * replace an ordinary answer, and otherwise frames the body and sends it behind the head. It
 * returns true just when the connection can carry another request; before false it has ended it,
 * drained it or given up on a failed write or pause.
 */
#include "server_reply.hpp"

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

namespace tarsek::testbed {
namespace detail {
namespace {

// Bodies up to this size go out in the same write as the head: one segment
// and one TLS record for small answers, which keeps latency benchmarks fair.
constexpr std::size_t kCoalesce = std::size_t{64} << 10;

std::string status_line(int status)
{
    // The reason phrase is optional and the client never reads it.
    return "HTTP/1.1 " + std::to_string(status) + " \r\n";
}

// The head; Connection: close when `closing` says the server means to end
// the connection after this answer.
std::string head_of(const Reply& reply, bool closing)
{
    std::string head = status_line(reply.status);
    for (const auto& [name, value] : reply.headers) {
        head.append(name).append(": ").append(value).append("\r\n");
    }
    // The length is that of the whole body even when a fault sends less: ten bytes truncated at
    // four still announce 10, which is how the client can tell that some are missing. With close
    // framing nothing marks the end but the end of the connection, so answer() does not keep such
    // a connection.
    switch (reply.framing) {
    case Reply::Framing::length: head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n"; break;
    case Reply::Framing::chunked: head += "Transfer-Encoding: chunked\r\n"; break;
    case Reply::Framing::close: break;
    }
    if (closing) {
        head += "Connection: close\r\n";
    }
    head += "\r\n";
    return head;
}

std::string chunk_of(std::string_view body)
{
    // A chunk of size zero means the end of a chunked body, so an empty body must give no chunk at
    // all; the caller adds the final one.
    if (body.empty()) {
        return {};
    }
    // Chunk sizes are hexadecimal: 26 bytes get the size line "1a".
    char size[32];
    const int n = std::snprintf(size, sizeof size, "%zx\r\n", body.size());
    return std::string(size, static_cast<std::size_t>(n)).append(body).append("\r\n");
}

// `body` as chunks of at most `size` bytes (0: one chunk), without the
// last, empty one.
std::string chunks_of(std::string_view body, std::size_t size)
{
    if (size == 0) {
        return chunk_of(body);
    }
    // Ten bytes with a size of 4 become chunks of 4, 4 and 2, as substr shortens the last one.
    std::string framed;
    for (std::size_t from = 0; from < body.size(); from += size) {
        framed += chunk_of(body.substr(from, size));
    }
    return framed;
}

// Writes `unit` again and again until the peer stops taking it or `bound`
// bytes are out.
void write_endlessly(Transport& transport, std::string_view unit, std::size_t bound)
{
    // Gathers units into a block of at least 16 KiB, so that one write carries many of them;
    // `unit` must not be empty, or the block would not grow. Whole blocks are sent, so the total
    // can pass `bound` by less than one block.
    std::string block;
    while (block.size() < (std::size_t{16} << 10)) {
        block += unit;
    }
    for (std::size_t sent = 0; sent < bound; sent += block.size()) {
        if (!transport.write_all(block)) {
            return;
        }
    }
}

// The head, then the framed body: together when small, a piece at a time
// when the reply trickles.
bool send_answer(Transport& transport, const Reply& reply, std::string head, std::string_view body)
{
    // The head goes out at once and a pause comes before each piece, the first included: ten body
    // bytes with a trickle of 4 take three pauses. For a chunked reply the pieces are cut from the
    // framed bytes, so they need not match the chunks.
    if (reply.trickle > 0) {
        if (!transport.write_all(head)) {
            return false;
        }
        for (std::size_t from = 0; from < body.size(); from += reply.trickle) {
            if (!transport.pause(reply.trickle_interval) || !transport.write_all(body.substr(from, reply.trickle))) {
                return false;
            }
        }
        return true;
    }
    if (body.size() <= kCoalesce) {
        head += body;
        return transport.write_all(head);
    }
    return transport.write_all(head) && transport.write_all(body);
}

} // namespace

bool answer(Transport& transport, const Reply& reply, bool keep, const std::function<void()>& sending)
{
    // The caller's wish is kept apart from the final decision because the announcement needs both.
    // With keep true, a reply that asks for close is announced, while a truncated one is not; with
    // keep false, the truncated one is announced too.
    const bool persistent = keep;
    keep = persistent && !reply.close && reply.framing != Reply::Framing::close && reply.fault == Reply::Fault::none;
    // A planned end is announced; on a persistent connection a fault cuts
    // it without warning, as a failing server would.
    const bool announce = reply.fault == Reply::Fault::none ? !keep : !persistent;
    // The delay comes before the fault is looked at, so stalled and raw replies are delayed as
    // well.
    if (reply.delay.count() > 0 && !transport.pause(reply.delay)) {
        return false;
    }
    if (sending) {
        sending();
    }
    // The faults that replace the ordinary answer end inside this switch and return false;
    // truncate and stall_mid_body share the sending path below with faultless replies.
    switch (reply.fault) {
    case Reply::Fault::stall: transport.drop_until_closed(); return false;
    case Reply::Fault::close_without_reply: transport.finish(); return false;
    case Reply::Fault::raw:
        if (transport.write_all(reply.raw)) {
            transport.finish();
        }
        return false;
    case Reply::Fault::raw_then_hold:
        if (transport.write_all(reply.raw)) {
            transport.drop_until_closed();
        }
        return false;
    case Reply::Fault::endless_trailers:
        // The zero chunk is sent without the blank line that would end the trailer section, so the
        // client has to go on reading trailer lines.
        if (transport.write_all(head_of(reply, announce) + chunk_of(reply.body) + "0\r\n")) {
            write_endlessly(transport, "X-Trailer: more\r\n", reply.bound);
        }
        transport.finish();
        return false;
    case Reply::Fault::endless_interim:
        // A 1xx response is only interim, so the client keeps waiting for a final one, which does
        // not come.
        write_endlessly(transport, "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n", reply.bound);
        transport.finish();
        return false;
    case Reply::Fault::truncate:
    case Reply::Fault::stall_mid_body:
    case Reply::Fault::none: break;
    }

    std::string_view body = reply.body;
    // Declared out here because `body` may be pointed at it and must stay valid until
    // send_answer() returns.
    std::string framed;
    // Only truncate and stall_mid_body get here with a fault. They send the first `bound` bytes of
    // the body as it is, without chunks or trailers.
    if (reply.fault != Reply::Fault::none) {
        body = body.substr(0, std::min(reply.bound, body.size()));
    } else if (reply.framing == Reply::Framing::chunked) {
        framed = chunks_of(body, reply.chunk) + "0\r\n";
        for (const std::string& line : reply.trailers) {
            framed += line + "\r\n";
        }
        framed += "\r\n";
        body = framed;
    }
    if (!send_answer(transport, reply, head_of(reply, announce), body)) {
        return false;
    }
    // Here the connection stays open after the partial body, so the client is left waiting for the
    // rest. A truncated reply goes on to finish() instead, since a fault has already cleared
    // `keep`.
    if (reply.fault == Reply::Fault::stall_mid_body) {
        transport.drop_until_closed();
        return false;
    }
    if (!keep) {
        transport.finish();
    }
    return keep;
}

} // namespace detail

namespace {

Reply faulted(Reply reply, Reply::Fault fault, std::size_t bound = 0)
{
    reply.fault = fault;
    reply.bound = bound;
    return reply;
}

} // namespace

Reply Reply::ok(std::string body)
{
    return status_with(200, std::move(body));
}

Reply Reply::status_with(int status, std::string body)
{
    Reply reply;
    reply.status = status;
    reply.body = std::move(body);
    return reply;
}

Reply Reply::redirect(std::string location, std::string body, int status)
{
    return status_with(status, std::move(body)).with_header("Location", std::move(location));
}

Reply Reply::chunked(std::string body, std::vector<std::string> trailers)
{
    Reply reply = ok(std::move(body));
    reply.framing = Framing::chunked;
    reply.trailers = std::move(trailers);
    return reply;
}

Reply Reply::close_delimited(std::string body)
{
    Reply reply = ok(std::move(body));
    reply.framing = Framing::close;
    return reply;
}

Reply Reply::truncated(std::string body, std::size_t sent)
{
    return faulted(ok(std::move(body)), Fault::truncate, sent);
}

Reply Reply::stall_after(std::string body, std::size_t sent)
{
    return faulted(ok(std::move(body)), Fault::stall_mid_body, sent);
}

Reply Reply::numbered(std::string prefix)
{
    Reply reply = ok(std::move(prefix));
    reply.numbered_body = true;
    return reply;
}

Reply Reply::stalled()
{
    return faulted({}, Fault::stall);
}

Reply Reply::empty()
{
    return faulted({}, Fault::close_without_reply);
}

Reply Reply::raw_bytes(std::string bytes)
{
    Reply reply = faulted({}, Fault::raw);
    reply.raw = std::move(bytes);
    return reply;
}

Reply Reply::raw_then_hold(std::string bytes)
{
    Reply reply = faulted({}, Fault::raw_then_hold);
    reply.raw = std::move(bytes);
    return reply;
}

Reply Reply::endless_trailers(std::string body, std::size_t bound)
{
    // Built on chunked() because trailer lines have a place only in chunked framing.
    return faulted(chunked(std::move(body)), Fault::endless_trailers, bound);
}

Reply Reply::endless_interim(std::size_t bound)
{
    return faulted({}, Fault::endless_interim, bound);
}

// Appends without looking for the same name, so repeated calls send repeated header lines. Being
// &&-qualified, it works on a temporary or a moved Reply and passes the body along without a copy.
Reply Reply::with_header(std::string name, std::string value) &&
{
    headers.emplace_back(std::move(name), std::move(value));
    return std::move(*this);
}

Reply Reply::with_delay(std::chrono::milliseconds wait) &&
{
    delay = wait;
    return std::move(*this);
}

Reply Reply::with_chunks_of(std::size_t bytes) &&
{
    chunk = bytes;
    return std::move(*this);
}

Reply Reply::with_trickle(std::size_t bytes, std::chrono::milliseconds interval) &&
{
    trickle = bytes;
    trickle_interval = interval;
    return std::move(*this);
}

Reply Reply::with_close() &&
{
    close = true;
    return std::move(*this);
}

// `after` counts the body bytes read before the reader waits. This method, with_body_stop() and
// with_slow_body() write the same intake fields, so the last one called decides.
Reply Reply::with_body_gate(std::size_t after, std::shared_ptr<Gate> at) &&
{
    intake = Intake::gate;
    intake_bytes = after;
    gate = std::move(at);
    return std::move(*this);
}

Reply Reply::with_body_stop(std::size_t after) &&
{
    intake = Intake::stop;
    intake_bytes = after;
    return std::move(*this);
}

Reply Reply::with_slow_body(std::size_t bytes, std::chrono::milliseconds interval) &&
{
    intake = Intake::slow;
    intake_bytes = bytes;
    intake_interval = interval;
    return std::move(*this);
}

} // namespace tarsek::testbed
