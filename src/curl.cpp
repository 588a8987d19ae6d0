// The client's operations: construction and moves, and the requests, each
// of which names its method, body and sink and leaves the transfer to
// perform() (transfer.cpp).
#include "tarsek/curl.hpp"
#include "call.hpp"
#include "text.hpp"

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

// Every field but the running handle (none runs between requests) goes
// over, and the source is left as a new object: the settings as one value,
// so that no setting can be left behind.
Curl& Curl::operator=(Curl&& other) noexcept
{
    if (this != &other) {
        rescode = std::exchange(other.rescode, CURLE_OK);
        httpstatus = std::exchange(other.httpstatus, 0);
        responseheaders = std::exchange(other.responseheaders, {});
        errortext = std::exchange(other.errortext, {});
        lasturl = std::exchange(other.lasturl, {});
        body = std::exchange(other.body, {});
        settings = std::exchange(other.settings, {});
        kept = std::move(other.kept);
    }
    return *this;
}

std::string Curl::get(const std::string& url)
{
    return request("GET", url);
}

std::int64_t Curl::stream(const std::string& url, const std::function<bool(std::string_view)>& sink)
{
    body.clear();
    detail::StreamSink to(sink);
    perform({"GET", url, nullptr, {}, to});
    if (to.thrown()) {
        std::rethrow_exception(to.thrown());
    }
    return to.taken();
}

std::int64_t Curl::download(const std::string& url, const std::string& path)
{
    body.clear();
    detail::FileSink to(path);
    perform({"GET", url, nullptr, {}, to});
    if (rescode != CURLE_OK) {
        return 0;
    }
    if (httpstatus < 200 || httpstatus > 299) {
        rescode = CURLE_HTTP_RETURNED_ERROR;
        errortext = detail::joined({"the final answer's status is ", detail::number(httpstatus), ", not 2xx"});
        return 0;
    }
    if (!to.commit()) {
        rescode = CURLE_WRITE_ERROR;
        errortext = detail::printable(to.failure());
        return 0;
    }
    return to.taken();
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
    this->body.clear();
    // POST, PUT and PATCH always carry a body, if an empty one; other
    // methods only a body they are given.
    const bool sends_body = !body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
    detail::MemoryBody source(body);
    detail::MemorySink to(this->body);
    perform({method, url, sends_body ? &source : nullptr, type, to});
    return copy_or_hand_over(this->body);
}

std::string Curl::upload(const std::string& url, const std::string& path, const std::string& method,
                         const std::string& type)
{
    body.clear();
    detail::FileBody source(path);
    detail::MemorySink to(body);
    perform({method, url, &source, type, to});
    return copy_or_hand_over(body);
}

} // namespace tarsek
