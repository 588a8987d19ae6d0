// The client's operations: construction and moves, the requests, each of
// which names its method, body and sink, and perform(), which runs one of
// them on this thread through the transfer's hop steps (transfer.cpp).
#include "tarsek/curl.hpp"
#include "call.hpp"
#include "file_stamp.hpp"
#include "text.hpp"
#include "transfer.hpp"

#include <exception>
#include <utility>

namespace tarsek {
namespace {

// The caller gets a copy and the object keeps its own. When memory is too
// short for the copy, the buffer itself is handed over: the caller still
// gets every byte, and the request still throws nothing.
std::string copy_or_hand_over(std::string& body) noexcept
{
    try {
        return body;
    } catch (...) {
        return std::move(body);
    }
}

} // namespace

Curl::Curl(Curl&& other) noexcept
{
    *this = std::move(other);
}

// Every field but the running handle goes over, and the source is left as a
// new object: the settings as one value, so that no setting can be left
// behind. A request running on either object owns both as they are, so the
// move then does nothing.
Curl& Curl::operator=(Curl&& other) noexcept
{
    if (this != &other && !running && !other.running) {
        rescode = std::exchange(other.rescode, CURLE_OK);
        httpstatus = std::exchange(other.httpstatus, 0);
        responseheaders = std::exchange(other.responseheaders, {});
        errortext = std::exchange(other.errortext, {});
        lasturl = std::exchange(other.lasturl, {});
        body = std::exchange(other.body, {});
        bodybytes = std::exchange(other.bodybytes, 0);
        settings = std::exchange(other.settings, {});
        kept = std::move(other.kept);
        keptcafile = std::exchange(other.keptcafile, {});
        keptcastamp = std::exchange(other.keptcastamp, {});
    }
    return *this;
}

void Curl::perform(const detail::Call& call) noexcept
{
    detail::Transfer transfer(*this, call);
    if (transfer.begin()) {
        // One handle for every hop of the request, so that a hop to the same
        // origin reuses the connection; kept from request to request only
        // with keepalive().
        detail::Handle fresh;
        if (!settings.keepalive) {
            fresh.reset(curl_easy_init());
        } else {
            keep_ca_current();
            if (!kept) {
                kept.reset(curl_easy_init());
            }
        }
        CURL* const used = settings.keepalive ? kept.get() : fresh.get();
        while (transfer.start_hop(used) && transfer.finish_hop(curl_easy_perform(used))) {
            curl_easy_reset(used);
        }
        // A kept handle points at none of the request's buffers, lines and
        // callbacks once they are gone; its connections and caches stay.
        if (used != nullptr && used == kept.get()) {
            curl_easy_reset(used);
        }
    }
    transfer.end();
}

// libcurl keeps the CA file it parsed with a handle for a day, by name: a
// file rewritten since would go on being trusted as it was. A kept handle
// that read another version of it is dropped, its connections and caches
// with it.
void Curl::keep_ca_current() noexcept
{
    const std::string& cafile = settings.cafile.value;
    if (cafile.empty()) {
        return;
    }
    const detail::FileStamp now = detail::stamp_of(cafile);
    if (cafile != keptcafile) {
        detail::set_text(keptcafile, cafile);
    } else if (now != keptcastamp) {
        kept.reset();
    }
    keptcastamp = now;
}

void Curl::after_request() noexcept
{
    if (!settings.keepalive) {
        kept.reset();
    }
    retired = {};
}

std::string Curl::get(const std::string& url)
{
    return request("GET", url);
}

std::int64_t Curl::stream(const std::string& url, const std::function<bool(std::string_view)>& sink)
{
    detail::StreamSink to(sink);
    perform({"GET", url, nullptr, {}, to});
    if (to.thrown()) {
        std::rethrow_exception(to.thrown());
    }
    return to.taken();
}

std::int64_t Curl::download(const std::string& url, const std::string& path)
{
    detail::FileSink to(path);
    perform({"GET", url, nullptr, {}, to});
    return to.delivered(rescode == CURLE_OK);
}

std::string Curl::post(const std::string& url, std::string_view body, const std::string& type)
{
    return request("POST", url, body, type);
}

std::string Curl::put(const std::string& url, std::string_view body, const std::string& type)
{
    return request("PUT", url, body, type);
}

std::string Curl::patch(const std::string& url, std::string_view body, const std::string& type)
{
    return request("PATCH", url, body, type);
}

std::string Curl::head(const std::string& url)
{
    return request("HEAD", url);
}

std::string Curl::request(const std::string& method, const std::string& url, std::string_view body,
                          const std::string& type)
{
    detail::MemoryBody source(body);
    detail::MemorySink to(this->body);
    perform({method, url, detail::sends_body(method, body) ? &source : nullptr, type, to});
    return to.taken() > 0 ? copy_or_hand_over(this->body) : std::string();
}

std::string Curl::upload(const std::string& url, const std::string& path, const std::string& method,
                         const std::string& type)
{
    detail::FileBody source(path);
    detail::MemorySink to(body);
    perform({method, url, &source, type, to});
    return to.taken() > 0 ? copy_or_hand_over(body) : std::string();
}

} // namespace tarsek
