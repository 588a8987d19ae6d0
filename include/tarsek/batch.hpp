// tarsek::Batch — many requests at once on one thread, over libcurl's multi
// interface.
//
// A batch holds requests queued on clients (tarsek::Curl objects) and runs
// them all on the thread that calls run(): each request uses its client's
// settings and fills its client's result fields, exactly as the blocking
// operation of the same name would, with the same codes and errortext. The
// batch has one connection pool, one DNS cache and one CA store cache for
// all its requests, keeps them from run to run until it is destroyed, and
// multiplexes requests to one origin over one HTTP/2 connection where the
// server speaks it. Every setting of a client holds for its requests here
// too (retries, progress, proxy, client certificate, cookies, the client's
// own store), but keepalive(), whose connections would be the client's: a
// batch's connections are its own. A connection is reused only for a
// request under the same TLS settings and client certificate.
//
//   tarsek::Batch batch;
//   std::vector<tarsek::Curl> clients(urls.size());
//   for (std::size_t i = 0; i < urls.size(); ++i) {
//       batch.get(clients[i].timeout(10000), urls[i]);
//   }
//   batch.run([](tarsek::Curl& client) {
//       std::cout << client.lasturl << ": " << client.httpstatus << '\n';
//   });
//
// Include <tarsek/curl.hpp> or this header; each includes the other.
#ifndef TARSEK_BATCH_HPP
#define TARSEK_BATCH_HPP

#include "curl.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tarsek {

namespace detail {
struct BatchState; // the queue, the multi handle and the running requests (src/batch.cpp)
} // namespace detail

class Batch {
public:
    // An empty batch: at most 50 requests in flight, at most 6 connections
    // per host. Touches neither libcurl nor the network; the multi handle
    // is made by the first run(). Throws std::bad_alloc when memory is
    // short.
    Batch();
    // Drops the requests still queued, never running them, and closes the
    // batch's connections.
    ~Batch();

    // A batch owns its queue and connections, so it cannot be copied.
    // Moving hands the queue, the connections and the limits over and
    // leaves the source empty, with the initial limits.
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
    Batch(Batch&& other) noexcept;
    Batch& operator=(Batch&& other) noexcept;

    // ---- Queueing ----------------------------------------------------------
    //
    // Each queues the operation of Curl with the same name, on `client`:
    // it runs under the client's settings as they are when it starts, and
    // fills the client's result fields (`body`, `bodybytes` and the rest)
    // as that operation would. Nothing runs until run(). A body given in
    // memory is the batch's own copy (move it in to spare one); the address,
    // path, method and type are copied too. Each returns the batch.
    //
    // A client queued several times runs its requests one after the other,
    // in the order queued, each filling its fields in turn; requests on
    // different clients run at the same time. keepalive() does not apply
    // inside a batch: connections are the batch's. A client must not be
    // moved, destroyed or used on another thread while it is queued.
    //
    // When the request cannot be queued for lack of memory, nothing is
    // queued and the client's `rescode` is CURLE_OUT_OF_MEMORY.
    Batch& get(Curl& client, const std::string& url);
    // The sink is called as in Curl::stream(); an exception it throws ends
    // the run (see run()).
    Batch& stream(Curl& client, const std::string& url, std::function<bool(std::string_view)> sink);
    Batch& download(Curl& client, const std::string& url, const std::string& path);
    Batch& post(Curl& client, const std::string& url, std::string body, const std::string& type = "");
    Batch& put(Curl& client, const std::string& url, std::string body, const std::string& type = "");
    Batch& patch(Curl& client, const std::string& url, std::string body, const std::string& type = "");
    // A form, as in Curl::post(url, form); the batch keeps its own copy.
    Batch& post(Curl& client, const std::string& url, Form form);
    Batch& request(Curl& client, const std::string& method, const std::string& url, Form form);
    Batch& head(Curl& client, const std::string& url);
    Batch& request(Curl& client, const std::string& method, const std::string& url, std::string body = "",
                   const std::string& type = "");
    Batch& upload(Curl& client, const std::string& url, const std::string& path, const std::string& method = "PUT",
                  const std::string& type = "");

    // ---- Limits ------------------------------------------------------------
    //
    // Each returns the batch and applies from the next run().

    // At most `n` requests in flight at once (initial 50); the rest wait in
    // the batch's own queue, which costs little more than the queued
    // requests themselves. A request's timeout() counts from when it leaves
    // the queue. Zero or less: no limit.
    Batch& maxrunning(long n);
    // At most `n` connections to one host (initial 6, as browsers use);
    // requests past it wait for one of them. Over HTTP/2 the requests to
    // one origin share one connection as streams. Zero or less: no limit.
    Batch& maxperhost(long n);

    // ---- Running -----------------------------------------------------------

    // Runs every queued request on this thread and returns when none is
    // queued or running. `done`, when given, is called on this thread as
    // each request ends, in the order they end, with its client's fields
    // filled. It may queue more requests on this batch, on any client whose
    // request is not running (the one just finished included), and run()
    // goes on until those have ended too.
    //
    // An exception thrown by `done` or by a stream() sink ends the run:
    // every running request ends with CURLE_ABORTED_BY_CALLBACK and
    // errortext "the batch was stopped by an exception" (the request whose
    // sink threw ends as Curl::stream() does), the queued ones are dropped,
    // and run() throws that exception. The batch can run again afterwards.
    //
    // run() must not be called from inside its own `done` or a sink:
    // that throws std::logic_error and changes nothing.
    void run(const std::function<void(Curl&)>& done = {});

    // Stops a run() from any thread: run() returns within about 100 ms,
    // every running request ends with CURLE_ABORTED_BY_CALLBACK and
    // errortext "the batch was cancelled", the queued ones are dropped, and
    // `done` is called for none of them. While nothing runs it does
    // nothing. The only member that may be called from another thread.
    void cancel() noexcept;

private:
    detail::BatchState& state();

    std::unique_ptr<detail::BatchState> state_; // null only once moved from, until used again
    long maxrunning_ = 50;
    long maxperhost_ = 6;
};

} // namespace tarsek

#endif // TARSEK_BATCH_HPP
