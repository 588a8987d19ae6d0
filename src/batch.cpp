// The batch: its own queue in front of libcurl's multi handle, and the loop
// that steps each request's transfer hop by hop on it. A request is checked,
// configured and read back by the same transfer code as a blocking one; only
// what runs the hop differs.
#include "tarsek/batch.hpp"
#include "bodies.hpp"
#include "call.hpp"
#include "file_stamp.hpp"
#include "form_body.hpp"
#include "sinks.hpp"
#include "transfer.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tarsek {
namespace detail {
namespace {

// Where a request's body comes from and where its answer's goes.
enum class Kind {
    memory,   // get, head and the methods that send a body from memory
    stream,   // the answer to the caller's sink
    download, // the answer to a file
    upload,   // the body from a file
    form,     // the body a multipart form
};

} // namespace

// One queued request: the operation and the batch's own copies of its
// arguments.
struct Job {
    Curl* client = nullptr;
    Kind kind = Kind::memory;
    std::string method;
    std::string url;
    std::string body; // memory: sent when `sends`
    bool sends = false;
    std::string type;
    std::string path;                                // download, upload
    std::function<bool(std::string_view)> sink = {}; // stream
    Form form = {};                                  // form
};

namespace {

std::unique_ptr<BodySource> body_of(const Job& job)
{
    if (job.kind == Kind::upload) {
        return std::make_unique<FileBody>(job.path);
    }
    if (job.kind == Kind::form) {
        return std::make_unique<FormBody>(job.form);
    }
    if (job.kind == Kind::memory && job.sends) {
        return std::make_unique<MemoryBody>(job.body);
    }
    return nullptr;
}

std::unique_ptr<Sink> sink_of(const Job& job)
{
    switch (job.kind) {
    case Kind::stream: return std::make_unique<StreamSink>(job.sink);
    case Kind::download: return std::make_unique<FileSink>(job.path);
    case Kind::memory:
    case Kind::upload:
    case Kind::form: break;
    }
    return std::make_unique<MemorySink>(job.client->body);
}

// One request while it runs: its job, the body source and sink made from
// it, its transfer and the easy handle its hops run on.
class Running {
public:
    explicit Running(Job&& taken)
        : job(std::move(taken)), body(body_of(job)),
          sink(sink_of(job)), call{job.method, job.url, body.get(), job.type, *sink}, transfer(*job.client, call)
    {
    }
    ~Running() = default;
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    Running(Running&&) = delete;
    Running& operator=(Running&&) = delete;

    // An exception the caller's stream sink or progress function threw,
    // if one did.
    [[nodiscard]] std::exception_ptr thrown() const noexcept
    {
        if (job.kind == Kind::stream) {
            if (std::exception_ptr from_sink = static_cast<const StreamSink&>(*sink).thrown()) {
                return from_sink;
            }
        }
        return transfer.thrown();
    }

    Job job;
    std::unique_ptr<BodySource> body;
    std::unique_ptr<Sink> sink;
    Call call;
    Transfer transfer;
    Handle handle;
    bool added = false;                                        // the handle is in the multi handle
    std::optional<std::chrono::steady_clock::time_point> wake; // waiting until then to be tried again
};

} // namespace

struct BatchState {
    // Jobs whose client has no request of this batch ahead of them, in the
    // order they became so; each client's later jobs wait behind its first.
    std::deque<Job> ready;
    std::unordered_map<Curl*, std::deque<Job>> behind;
    std::unordered_set<Curl*> claimed; // clients with a job ready or running
    // Each CA file as the pool first read it: libcurl keeps the store it
    // parsed by name, so a file rewritten since must not be read from there.
    CaStamps castamps; // the CA files the pool's connections were verified under
    Multi multi;       // before `running`, so it outlives their handles
    std::unordered_map<Running*, std::unique_ptr<Running>> running;

    // What cancel() shares with the running thread.
    std::mutex mutex;
    bool active = false; // run() is running; guarded by `mutex`
    std::atomic<bool> cancelled{false};
    std::atomic<bool> client_cancelled{false}; // a client's own cancel() came: look which
    std::size_t waiting = 0;                   // requests of `running` waiting to be tried again
    std::size_t progressing = 0;               // requests of `running` that report their progress
    std::exception_ptr thrown;                 // stops the run, and run() throws it

    void add(Job&& job)
    {
        Curl* const client = job.client;
        if (claimed.count(client) != 0) {
            behind[client].push_back(std::move(job));
        } else {
            ready.push_back(std::move(job));
            claimed.insert(client);
        }
    }

    // The client's request ended: its next one, if any, is ready.
    void advance(Curl* client) noexcept
    {
        const auto waiting = behind.find(client);
        if (waiting == behind.end()) {
            claimed.erase(client);
            return;
        }
        try {
            ready.push_back(std::move(waiting->second.front()));
        } catch (...) {
            // Memory is short: this job is lost and says so.
            client->rescode = CURLE_OUT_OF_MEMORY;
            client->errortext = "a queued request was dropped for lack of memory";
        }
        waiting->second.pop_front();
        if (waiting->second.empty()) {
            behind.erase(waiting);
        }
    }

    void drop_queued() noexcept
    {
        ready.clear();
        behind.clear();
        claimed.clear();
    }
};

namespace {

// One run() over the state: fills the slots from the queue, drives the
// multi handle and ends each request as its last hop ends.
class Loop {
public:
    Loop(BatchState& state, const std::function<void(Curl&)>& done, long most) noexcept
        : s_(state), done_(done), most_(most)
    {
    }

    void go() noexcept
    {
        for (;;) {
            fill();
            wake_due();
            if (stopped() || (s_.running.empty() && s_.ready.empty())) {
                break;
            }
            int still = 0;
            if (const CURLMcode code = curl_multi_perform(s_.multi.get(), &still); code != CURLM_OK) {
                stop_all(CURLE_OUT_OF_MEMORY, curl_multi_strerror(code));
                break;
            }
            int left = 0;
            bool ended = false;
            while (CURLMsg* message = curl_multi_info_read(s_.multi.get(), &left)) {
                if (message->msg == CURLMSG_DONE) {
                    void* owner = nullptr;
                    curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &owner);
                    hop_done(*static_cast<Running*>(owner), message->data.result);
                    ended = true;
                }
            }
            if (s_.client_cancelled.exchange(false)) {
                end_cancelled();
            }
            if (stopped()) {
                break;
            }
            // A hop that ended may have freed a slot (or begun a wait
            // before a retry): the queue fills before the loop sleeps.
            if (!ended && !s_.running.empty()) {
                curl_multi_poll(s_.multi.get(), nullptr, 0, poll_ms(), nullptr);
            }
        }
        if (s_.cancelled) {
            stop_all(CURLE_ABORTED_BY_CALLBACK, "the batch was cancelled");
        } else if (s_.thrown) {
            stop_all(CURLE_ABORTED_BY_CALLBACK, "the batch was stopped by an exception");
        }
    }

    // Without a multi handle nothing can run: every queued request ends
    // before its first hop.
    void fail_all(std::string_view reason) noexcept
    {
        while (!s_.ready.empty() && !stopped()) {
            Running* running = take(s_.ready.front());
            s_.ready.pop_front();
            if (running != nullptr) {
                if (running->transfer.begin()) {
                    running->transfer.stop(CURLE_FAILED_INIT, reason);
                }
                finish(*running);
            }
        }
    }

private:
    [[nodiscard]] bool stopped() const noexcept { return s_.cancelled || s_.thrown; }

    // How long libcurl may wait for the network before the loop looks
    // again: a second, half of it while a progress function must be told at
    // least once a second, and no later than the next retry is due.
    [[nodiscard]] int poll_ms() const noexcept
    {
        auto wait = std::chrono::milliseconds(s_.progressing > 0 ? 500 : 1000);
        if (s_.waiting > 0) {
            const auto now = std::chrono::steady_clock::now();
            for (const auto& [at, running] : s_.running) {
                if (running->wake) {
                    wait = std::min(wait, std::max(std::chrono::milliseconds(0),
                                                   std::chrono::duration_cast<std::chrono::milliseconds>(
                                                       *running->wake - now + std::chrono::milliseconds(1))));
                }
            }
        }
        return static_cast<int>(wait.count());
    }

    // The requests whose wait before a retry is over start their next try.
    void wake_due() noexcept
    {
        if (s_.waiting == 0) {
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        std::vector<Running*> due;
        try {
            for (const auto& [at, running] : s_.running) {
                if (running->wake && *running->wake <= now) {
                    due.push_back(at);
                }
            }
        } catch (...) {
            return; // memory is short: at the next turn
        }
        for (Running* running : due) {
            running->wake.reset();
            --s_.waiting;
            if (!running->transfer.restart() || !start_hop(*running)) {
                finish(*running);
            }
        }
    }

    // Ends each request whose client's cancel() came.
    void end_cancelled() noexcept
    {
        std::vector<Running*> cancelled;
        try {
            for (const auto& [at, running] : s_.running) {
                if (running->transfer.cancel_point().requested()) {
                    cancelled.push_back(at);
                }
            }
        } catch (...) {
            s_.client_cancelled = true; // memory is short: at the next turn
            return;
        }
        for (Running* running : cancelled) {
            if (running->added) {
                curl_multi_remove_handle(s_.multi.get(), running->handle.get());
                running->added = false;
            }
            if (running->wake) {
                running->wake.reset();
                --s_.waiting;
            }
            running->transfer.stop(CURLE_ABORTED_BY_CALLBACK, "the request was cancelled");
            finish(*running);
        }
    }

    void fill() noexcept
    {
        // A request waiting to be tried again is not in flight.
        while (!s_.ready.empty() && !stopped() &&
               (most_ <= 0 || s_.running.size() - s_.waiting < static_cast<std::size_t>(most_))) {
            Running* running = take(s_.ready.front());
            s_.ready.pop_front();
            if (running == nullptr) {
                continue;
            }
            if (!running->transfer.begin()) {
                finish(*running);
                continue;
            }
            running->transfer.watch_ca(s_.castamps);
            running->transfer.cancel_point().arm(s_.multi.get(), &s_.client_cancelled);
            if (running->transfer.reports_progress()) {
                ++s_.progressing;
            }
            running->handle.reset(curl_easy_init());
            if (!start_hop(*running)) {
                finish(*running);
            }
        }
    }

    // Makes the running request of a ready job; null (the client told,
    // `done` called) when memory is short.
    Running* take(Job& job) noexcept
    {
        Curl* const client = job.client;
        try {
            auto running = std::make_unique<Running>(std::move(job));
            Running* const at = running.get();
            s_.running.emplace(at, std::move(running));
            return at;
        } catch (...) {
            client->rescode = CURLE_OUT_OF_MEMORY;
            client->errortext = "the request could not be started for lack of memory";
            s_.advance(client);
            call_done(*client);
            return nullptr;
        }
    }

    bool start_hop(Running& running) noexcept
    {
        CURL* const handle = running.handle.get();
        if (!running.transfer.start_hop(handle)) {
            return false;
        }
        // Over https, wait for a connection being made to the origin to say
        // whether it multiplexes (HTTP/2) rather than open another. Plain
        // http is HTTP/1.1 only, where that wait would hold each host's
        // second request until its first is answered.
        if (running.transfer.over_https()) {
            curl_easy_setopt(handle, CURLOPT_PIPEWAIT, 1L);
        }
        curl_easy_setopt(handle, CURLOPT_PRIVATE, &running);
        if (const CURLMcode code = curl_multi_add_handle(s_.multi.get(), handle); code != CURLM_OK) {
            running.transfer.stop(CURLE_OUT_OF_MEMORY, curl_multi_strerror(code));
            return false;
        }
        running.added = true;
        return true;
    }

    void hop_done(Running& running, CURLcode code) noexcept
    {
        curl_multi_remove_handle(s_.multi.get(), running.handle.get());
        running.added = false;
        if (running.transfer.finish_hop(code)) {
            curl_easy_reset(running.handle.get());
            if (start_hop(running)) {
                return;
            }
        } else if (const auto wait = running.transfer.retry_wait()) {
            // Tried again once the wait is over, meanwhile out of flight.
            curl_easy_reset(running.handle.get());
            running.wake = std::chrono::steady_clock::now() + *wait;
            ++s_.waiting;
            return;
        }
        finish(running);
    }

    // The request's fields are written, its parts released, its client's
    // next request readied, and `done` told.
    void finish(Running& running) noexcept
    {
        running.transfer.cancel_point().disarm();
        if (running.transfer.reports_progress()) {
            --s_.progressing;
        }
        running.transfer.end();
        Curl* const client = running.job.client;
        std::exception_ptr thrown = running.thrown();
        s_.running.erase(&running);
        s_.advance(client);
        if (thrown) {
            s_.thrown = std::move(thrown);
            return;
        }
        call_done(*client);
    }

    void call_done(Curl& client) noexcept
    {
        if (!done_ || stopped()) {
            return;
        }
        try {
            done_(client);
        } catch (...) {
            s_.thrown = std::current_exception();
        }
    }

    // Ends every running request with `code` and `reason`, and drops the
    // queued ones: no handle is left in the multi handle.
    void stop_all(CURLcode code, std::string_view reason) noexcept
    {
        for (auto& [at, running] : s_.running) {
            if (running->added) {
                curl_multi_remove_handle(s_.multi.get(), running->handle.get());
                running->added = false;
            }
            running->transfer.cancel_point().disarm();
            running->transfer.stop(code, reason);
            running->transfer.end();
        }
        s_.running.clear();
        s_.waiting = 0;
        s_.progressing = 0;
        s_.drop_queued();
    }

    BatchState& s_;
    const std::function<void(Curl&)>& done_;
    long most_;
};

// Queues the job `make` builds; when memory is short, nothing is queued and
// the client says so.
template <class Make>
void queue(BatchState& state, Curl& client, const Make& make) noexcept
{
    try {
        state.add(make());
    } catch (...) {
        client.rescode = CURLE_OUT_OF_MEMORY;
        client.errortext = "the request could not be queued for lack of memory";
    }
}

} // namespace
} // namespace detail

Batch::Batch() : state_(std::make_unique<detail::BatchState>()) {}

Batch::~Batch() = default;

Batch::Batch(Batch&& other) noexcept
    : state_(std::move(other.state_)), maxrunning_(std::exchange(other.maxrunning_, 50)),
      maxperhost_(std::exchange(other.maxperhost_, 6))
{
}

Batch& Batch::operator=(Batch&& other) noexcept
{
    if (this != &other) {
        state_ = std::move(other.state_);
        maxrunning_ = std::exchange(other.maxrunning_, 50);
        maxperhost_ = std::exchange(other.maxperhost_, 6);
    }
    return *this;
}

detail::BatchState& Batch::state()
{
    if (!state_) {
        state_ = std::make_unique<detail::BatchState>();
    }
    return *state_;
}

Batch& Batch::get(Curl& client, const std::string& url)
{
    return request(client, "GET", url);
}

Batch& Batch::stream(Curl& client, const std::string& url, std::function<bool(std::string_view)> sink)
{
    detail::queue(state(), client, [&] {
        return detail::Job{&client, detail::Kind::stream, "GET", url, {}, false, {}, {}, std::move(sink), {}};
    });
    return *this;
}

Batch& Batch::download(Curl& client, const std::string& url, const std::string& path)
{
    detail::queue(state(), client, [&] {
        return detail::Job{&client, detail::Kind::download, "GET", url, {}, false, {}, path, {}, {}};
    });
    return *this;
}

Batch& Batch::post(Curl& client, const std::string& url, std::string body, const std::string& type)
{
    return request(client, "POST", url, std::move(body), type);
}

Batch& Batch::put(Curl& client, const std::string& url, std::string body, const std::string& type)
{
    return request(client, "PUT", url, std::move(body), type);
}

Batch& Batch::patch(Curl& client, const std::string& url, std::string body, const std::string& type)
{
    return request(client, "PATCH", url, std::move(body), type);
}

Batch& Batch::post(Curl& client, const std::string& url, Form form)
{
    return request(client, "POST", url, std::move(form));
}

Batch& Batch::request(Curl& client, const std::string& method, const std::string& url, Form form)
{
    detail::queue(state(), client, [&] {
        return detail::Job{&client, detail::Kind::form, method, url, {}, true, {}, {}, {}, std::move(form)};
    });
    return *this;
}

Batch& Batch::head(Curl& client, const std::string& url)
{
    return request(client, "HEAD", url);
}

Batch& Batch::request(Curl& client, const std::string& method, const std::string& url, std::string body,
                      const std::string& type)
{
    detail::queue(state(), client, [&] {
        const bool sends = detail::sends_body(method, body);
        return detail::Job{&client, detail::Kind::memory, method, url, std::move(body), sends, type, {}, {}, {}};
    });
    return *this;
}

Batch& Batch::upload(Curl& client, const std::string& url, const std::string& path, const std::string& method,
                     const std::string& type)
{
    detail::queue(state(), client, [&] {
        return detail::Job{&client, detail::Kind::upload, method, url, {}, false, type, path, {}, {}};
    });
    return *this;
}

Batch& Batch::maxrunning(long n)
{
    maxrunning_ = n;
    return *this;
}

Batch& Batch::maxperhost(long n)
{
    maxperhost_ = n;
    return *this;
}

void Batch::run(const std::function<void(Curl&)>& done)
{
    detail::BatchState& s = state();
    {
        const std::lock_guard lock(s.mutex);
        if (s.active) {
            throw std::logic_error("tarsek::Batch::run() called from inside its own run");
        }
        s.cancelled = false;
        s.active = true;
    }
    s.thrown = nullptr;
    detail::Loop loop(s, done, maxrunning_);
    detail::ensure_global_init();
    if (!s.multi) {
        s.multi.reset(curl_multi_init());
    }
    if (!s.multi) {
        loop.fail_all("no libcurl multi handle could be made");
    } else {
        curl_multi_setopt(s.multi.get(), CURLMOPT_MAX_HOST_CONNECTIONS, maxperhost_ > 0 ? maxperhost_ : 0L);
        loop.go();
    }
    {
        const std::lock_guard lock(s.mutex);
        s.active = false;
    }
    if (std::exception_ptr thrown = std::exchange(s.thrown, nullptr)) {
        std::rethrow_exception(thrown);
    }
}

void Batch::cancel() noexcept
{
    if (!state_) {
        return;
    }
    detail::BatchState& s = *state_;
    const std::lock_guard lock(s.mutex);
    if (s.active) {
        s.cancelled = true;
        curl_multi_wakeup(s.multi.get());
    }
}

} // namespace tarsek
