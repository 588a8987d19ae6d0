// The floor: requests written straight over libcurl, doing the libcurl work
// of tarsek::Curl with the same settings. Every request refuses an address
// without http:// or https://, makes a fresh easy handle (or reuses one
// handle, for the keepalive(true) rows), checks every option it sets (error
// buffer, URL, "http,https" only, no signals, the verify options or CA file
// or directory of the case), and reads its answer in two callbacks as the
// client does: a header callback that counts header and trailer bytes
// against 300 KiB and keeps the status and each response's header lines as
// trimmed name/value pairs as they arrive (afresh at each status line,
// trailers counted but not kept), and a write callback that appends the
// body to a std::string (get, post, upload) or only counts it (stream). A
// request body goes out through a read callback with its length (POST with
// POSTFIELDSIZE_LARGE, a seek callback to resend it, and the lines that keep
// libcurl's form Content-Type and Expect: 100-continue off the wire). On
// failure the error text is made printable as the client makes it. The body
// is kept in the object and one copy handed back. Whatever the client costs
// beyond this is the wrapper's own cost.
#ifndef TARSEK_BENCH_FLOOR_HPP
#define TARSEK_BENCH_FLOOR_HPP

#include <curl/curl.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarsek::bench {

// What the floor's requests share: one response's head as it arrives, the
// header and body callbacks, and the client's rule for error text.
namespace floor_parts {

using HeaderLines = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::size_t kHeaderCeiling = std::size_t{300} * 1024;

// One response's head as it arrives.
struct Answer {
    std::size_t bytes = 0;
    long status = 0;
    HeaderLines headers;
    bool in_head = false;
    bool over = false;
    bool lost = false;
};
// The client's rule for error text: every byte outside printable ASCII
// as \xNN, at most 1,024 bytes.
inline std::string printable(std::string_view text)
{
    static constexpr std::string_view hex = "0123456789abcdef";
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte <= 0x7e) {
            out.push_back(c);
        } else {
            out.append("\\x").push_back(hex[byte >> 4]);
            out.push_back(hex[byte & 0x0f]);
        }
    }
    if (out.size() > 1024) {
        out.resize(1021);
        out.append("...");
    }
    return out;
}

inline std::string_view trim(std::string_view text)
{
    const std::size_t begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string_view::npos) {
        return {};
    }
    return text.substr(begin, text.find_last_not_of(" \t\r\n") - begin + 1);
}

inline std::size_t take_header(char* data, std::size_t size, std::size_t count, void* target) noexcept
{
    auto* answer = static_cast<Answer*>(target);
    const std::size_t length = size * count;
    answer->bytes += length;
    if (answer->bytes > kHeaderCeiling) {
        answer->over = true;
        return 0;
    }
    const std::string_view line(data, length);
    if (line.substr(0, 5) == "HTTP/") {
        const std::size_t blank = line.find(' ');
        long status = 0;
        if (blank != std::string_view::npos) {
            const std::string_view code = line.substr(blank + 1, 3);
            std::from_chars(code.data(), code.data() + code.size(), status);
        }
        answer->status = status;
        answer->headers.clear();
        answer->in_head = true;
        return length;
    }
    if (!answer->in_head) {
        return length; // trailers
    }
    const std::string_view text = trim(line);
    if (text.empty()) {
        answer->in_head = false;
        return length;
    }
    try {
        if ((line.front() == ' ' || line.front() == '\t') && !answer->headers.empty()) {
            answer->headers.back().second.append(" ").append(text);
        } else {
            const std::size_t colon = text.find(':');
            answer->headers.emplace_back(trim(text.substr(0, colon)), colon == std::string_view::npos
                                                                          ? std::string_view()
                                                                          : trim(text.substr(colon + 1)));
        }
    } catch (...) {
        answer->lost = true;
    }
    return length;
}

inline std::size_t append(char* data, std::size_t size, std::size_t count, void* target) noexcept
{
    try {
        static_cast<std::string*>(target)->append(data, size * count);
    } catch (...) {
        return 0;
    }
    return size * count;
}

// Same rule as the client: only builds without thread-safe implicit set-up
// need an explicit one, so both pay the same.
inline void global_init_once()
{
    static std::once_flag once;
    std::call_once(once, [] {
        if ((curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_THREADSAFE) == 0) {
            curl_global_init(CURL_GLOBAL_DEFAULT);
        }
    });
}

} // namespace floor_parts

class FloorClient {
public:
    using HeaderLines = floor_parts::HeaderLines;

    // `checks`: certificate and host-name checks; `capath`: a hashed CA
    // directory instead of the default store (empty: the default).
    explicit FloorClient(bool checks, std::string capath = {}) : checks_(checks), capath_(std::move(capath)) {}
    ~FloorClient() = default;
    FloorClient(const FloorClient&) = delete;
    FloorClient& operator=(const FloorClient&) = delete;
    FloorClient(FloorClient&&) = delete;
    FloorClient& operator=(FloorClient&&) = delete;

    // A CA file instead of the default store (with capath, both).
    FloorClient& cafile(std::string path)
    {
        cafile_ = std::move(path);
        return *this;
    }
    // libcurl follows up to `max` redirects itself (CURLOPT_FOLLOWLOCATION)
    // on the one handle of the request, reusing its connection.
    FloorClient& follow(long max)
    {
        follow_ = max;
        return *this;
    }
    // One handle from request to request, with its connections.
    FloorClient& reuse(bool flag)
    {
        if (!flag) {
            kept_.reset();
        }
        reuse_ = flag;
        return *this;
    }
    // Accept-Encoding with every coding this libcurl decodes.
    FloorClient& compressed(bool flag)
    {
        compressed_ = flag;
        return *this;
    }

    std::string get(const std::string& url)
    {
        body_.clear();
        Sink sink{floor_parts::append, &body_};
        perform(url, sink, nullptr, nullptr);
        return body_;
    }

    // The body counted by a raw write callback and dropped; returns the count.
    std::int64_t stream(const std::string& url)
    {
        body_.clear();
        curl_off_t count = 0;
        Sink sink{tally, &count};
        perform(url, sink, nullptr, nullptr);
        return count;
    }

    std::string post(const std::string& url, std::string_view bytes)
    {
        body_.clear();
        MemoryBody source{bytes.data(), bytes.size(), 0};
        Source body{read_memory, seek_memory, &source, static_cast<curl_off_t>(bytes.size())};
        Sink sink{floor_parts::append, &body_};
        perform(url, sink, &body, nullptr);
        return body_;
    }

    // The file at `path` sent with PUT, read as it goes out.
    std::string upload(const std::string& url, const std::string& path)
    {
        body_.clear();
        FileBody source{::open(path.c_str(), O_RDONLY | O_CLOEXEC), 0, 0};
        struct stat info {};
        if (source.fd < 0 || ::fstat(source.fd, &info) != 0 || !S_ISREG(info.st_mode)) {
            if (source.fd >= 0) {
                ::close(source.fd);
            }
            clear_results();
            failed(CURLE_READ_ERROR, "cannot open " + path);
            return {};
        }
        source.size = info.st_size;
        Source body{read_file, seek_file, &source, static_cast<curl_off_t>(info.st_size)};
        Sink sink{floor_parts::append, &body_};
        perform(url, sink, &body, "PUT");
        ::close(source.fd);
        return body_;
    }

    // The file at `path` as the one part of a multipart form (POST), which
    // libcurl's mime reads as it goes out, its type guessed by libcurl.
    std::string form_file(const std::string& url, const std::string& path)
    {
        body_.clear();
        form_path_ = path;
        Sink sink{floor_parts::append, &body_};
        perform(url, sink, nullptr, nullptr);
        form_path_.clear();
        mime_.reset();
        return body_;
    }

    CURLcode rescode = CURLE_OK;
    long httpstatus = 0;
    HeaderLines responseheaders;
    std::string errortext;

private:
    struct MimeCleanup {
        void operator()(curl_mime* mime) const noexcept { curl_mime_free(mime); }
    };
    struct Cleanup {
        void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
    };
    struct ListCleanup {
        void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
    };
    using Handle = std::unique_ptr<CURL, Cleanup>;

    struct Sink {
        curl_write_callback write;
        void* data;
    };
    struct Source {
        curl_read_callback read;
        curl_seek_callback seek;
        void* data;
        curl_off_t size;
    };
    struct MemoryBody {
        const char* data;
        std::size_t size;
        std::size_t offset;
    };
    struct FileBody {
        int fd;
        off_t size;
        off_t offset;
    };

    void clear_results()
    {
        httpstatus = 0;
        responseheaders.clear();
        errortext.clear();
    }

    void perform(const std::string& url, const Sink& sink, const Source* body, const char* method)
    {
        clear_results();
        if (strncasecmp(url.c_str(), "http://", 7) != 0 && strncasecmp(url.c_str(), "https://", 8) != 0) {
            failed(CURLE_URL_MALFORMAT, "address does not start with http:// or https://");
            return;
        }
        floor_parts::global_init_once();
        Handle fresh;
        if (!reuse_) {
            fresh.reset(curl_easy_init());
        } else if (!kept_) {
            kept_.reset(curl_easy_init());
        }
        CURL* handle = reuse_ ? kept_.get() : fresh.get();
        if (handle == nullptr) {
            failed(CURLE_FAILED_INIT, "no libcurl handle could be made");
            return;
        }
        std::array<char, CURL_ERROR_SIZE> errors{};
        floor_parts::Answer answer;
        std::unique_ptr<curl_slist, ListCleanup> lines;
        if (!form_path_.empty()) {
            lines.reset(curl_slist_append(nullptr, "Expect:"));
        } else if (body != nullptr) {
            curl_slist* first = curl_slist_append(nullptr, "Content-Type:");
            curl_slist* both = first != nullptr ? curl_slist_append(first, "Expect:") : nullptr;
            lines.reset(both != nullptr ? both : first);
            if (both == nullptr) {
                failed(CURLE_OUT_OF_MEMORY, "request headers could not be stored");
                return;
            }
        }
        rescode = set_options(handle, url, errors.data(), answer, sink, body, method, lines.get());
        if (rescode != CURLE_OK) {
            failed(rescode, curl_easy_strerror(rescode));
            return;
        }
        rescode = curl_easy_perform(handle);
        httpstatus = answer.status;
        responseheaders = std::move(answer.headers);
        if (answer.over) {
            failed(CURLE_RECV_ERROR, "response header and trailer lines passed 300 KiB");
        } else if (rescode != CURLE_OK) {
            failed(rescode, errors[0] != '\0' ? errors.data() : curl_easy_strerror(rescode));
        } else if (answer.lost) {
            failed(CURLE_OUT_OF_MEMORY, "response headers could not be stored");
        }
    }

    CURLcode set_options(CURL* handle, const std::string& url, char* errors, floor_parts::Answer& answer,
                         const Sink& sink, const Source* body, const char* method, curl_slist* lines)
    {
        const curl_write_callback header_sink = floor_parts::take_header;
        CURLcode rc = curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errors);
        const auto set = [&](CURLoption option, auto value) {
            if (rc == CURLE_OK) {
                rc = curl_easy_setopt(handle, option, value);
            }
        };
        set(CURLOPT_URL, url.c_str());
        set(CURLOPT_PROTOCOLS_STR, "http,https");
        set(CURLOPT_NOSIGNAL, 1L);
        if (!checks_) {
            set(CURLOPT_SSL_VERIFYPEER, 0L);
            set(CURLOPT_SSL_VERIFYHOST, 0L);
        }
        if (!capath_.empty() || !cafile_.empty()) {
            set(CURLOPT_CAINFO, cafile_.empty() ? nullptr : cafile_.c_str());
            set(CURLOPT_CAPATH, capath_.empty() ? nullptr : capath_.c_str());
        }
        if (compressed_) {
            set(CURLOPT_ACCEPT_ENCODING, "");
        }
        if (follow_ > 0) {
            set(CURLOPT_FOLLOWLOCATION, 1L);
            set(CURLOPT_MAXREDIRS, follow_);
            set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        }
        if (!form_path_.empty()) {
            mime_.reset(curl_mime_init(handle));
            curl_mimepart* part = mime_ ? curl_mime_addpart(mime_.get()) : nullptr;
            if (part == nullptr || curl_mime_name(part, "file") != CURLE_OK ||
                curl_mime_filedata(part, form_path_.c_str()) != CURLE_OK) {
                return CURLE_OUT_OF_MEMORY;
            }
            set(CURLOPT_HTTPHEADER, lines);
            set(CURLOPT_MIMEPOST, mime_.get());
        }
        if (body != nullptr) {
            set(CURLOPT_HTTPHEADER, lines);
            set(CURLOPT_POST, 1L);
            set(CURLOPT_POSTFIELDSIZE_LARGE, body->size);
            set(CURLOPT_READFUNCTION, body->read);
            set(CURLOPT_READDATA, body->data);
            set(CURLOPT_SEEKFUNCTION, body->seek);
            set(CURLOPT_SEEKDATA, body->data);
            if (method != nullptr) {
                set(CURLOPT_CUSTOMREQUEST, method);
            }
        }
        set(CURLOPT_WRITEFUNCTION, sink.write);
        set(CURLOPT_WRITEDATA, sink.data);
        set(CURLOPT_HEADERFUNCTION, header_sink);
        set(CURLOPT_HEADERDATA, &answer);
        return rc;
    }

    void failed(CURLcode code, std::string_view why)
    {
        rescode = code;
        errortext = floor_parts::printable(why);
    }

    static std::size_t tally(char* /*data*/, std::size_t size, std::size_t count, void* target) noexcept
    {
        *static_cast<curl_off_t*>(target) += static_cast<curl_off_t>(size * count);
        return size * count;
    }

    static std::size_t read_memory(char* buffer, std::size_t size, std::size_t count, void* source) noexcept
    {
        auto* body = static_cast<MemoryBody*>(source);
        const std::size_t n = std::min(size * count, body->size - body->offset);
        std::memcpy(buffer, body->data + body->offset, n);
        body->offset += n;
        return n;
    }

    static int seek_memory(void* source, curl_off_t offset, int origin) noexcept
    {
        if (offset != 0 || origin != SEEK_SET) {
            return CURL_SEEKFUNC_CANTSEEK;
        }
        static_cast<MemoryBody*>(source)->offset = 0;
        return CURL_SEEKFUNC_OK;
    }

    static std::size_t read_file(char* buffer, std::size_t size, std::size_t count, void* source) noexcept
    {
        auto* body = static_cast<FileBody*>(source);
        const auto want =
            static_cast<std::size_t>(std::min<off_t>(static_cast<off_t>(size * count), body->size - body->offset));
        if (want == 0) {
            return 0;
        }
        const ssize_t got = ::pread(body->fd, buffer, want, body->offset);
        if (got <= 0) {
            return CURL_READFUNC_ABORT;
        }
        body->offset += got;
        return static_cast<std::size_t>(got);
    }

    static int seek_file(void* source, curl_off_t offset, int origin) noexcept
    {
        if (offset != 0 || origin != SEEK_SET) {
            return CURL_SEEKFUNC_CANTSEEK;
        }
        static_cast<FileBody*>(source)->offset = 0;
        return CURL_SEEKFUNC_OK;
    }

    std::string body_;
    bool checks_;
    std::string capath_;
    std::string cafile_;
    long follow_ = 0;
    bool reuse_ = false;
    bool compressed_ = false;
    Handle kept_;
    std::string form_path_;
    std::unique_ptr<curl_mime, MimeCleanup> mime_;
};

// Many gets on one thread over a multi handle of its own, as a batch of
// tarsek::Curl clients does them: at most `most` at once, taken from its own
// queue, at most `per_host` connections to one host, waiting for a connection
// that may multiplex over https; each request a fresh easy handle set up as
// FloorClient sets one (error buffer, URL, "http,https" only, no signals,
// the checks on against `cafile` or, with none, off, the status and header
// lines kept as they arrive, the body appended to its own string), its
// results kept.
class FloorBatch {
public:
    FloorBatch(long most, long per_host, std::string cafile)
        : most_(most), per_host_(per_host), cafile_(std::move(cafile))
    {
    }

    // One get of each address; an error text unless every one ended with
    // status 200 and `bytes` bytes.
    std::optional<std::string> run(const std::vector<std::string>& urls, std::size_t bytes)
    {
        floor_parts::global_init_once();
        const std::unique_ptr<CURLM, MultiCleanup> multi(curl_multi_init());
        if (!multi) {
            return "no multi handle";
        }
        curl_multi_setopt(multi.get(), CURLMOPT_MAX_HOST_CONNECTIONS, per_host_);
        std::vector<Request> requests(urls.size());
        std::size_t next = 0;
        std::size_t running = 0;
        std::optional<std::string> error;
        const auto start = [&](std::size_t i) {
            Request& r = requests[i];
            r.handle.reset(curl_easy_init());
            CURL* h = r.handle.get();
            const curl_write_callback header = floor_parts::take_header;
            const curl_write_callback body = floor_parts::append;
            CURLcode rc = curl_easy_setopt(h, CURLOPT_ERRORBUFFER, r.errors.data());
            const auto set = [&](CURLoption option, auto value) {
                if (rc == CURLE_OK) {
                    rc = curl_easy_setopt(h, option, value);
                }
            };
            set(CURLOPT_URL, urls[i].c_str());
            set(CURLOPT_PROTOCOLS_STR, "http,https");
            set(CURLOPT_NOSIGNAL, 1L);
            if (!cafile_.empty()) {
                set(CURLOPT_CAINFO, cafile_.c_str());
                set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
            } else {
                set(CURLOPT_SSL_VERIFYPEER, 0L);
                set(CURLOPT_SSL_VERIFYHOST, 0L);
            }
            set(CURLOPT_WRITEFUNCTION, body);
            set(CURLOPT_WRITEDATA, &r.body);
            set(CURLOPT_HEADERFUNCTION, header);
            set(CURLOPT_HEADERDATA, &r.answer);
            if (urls[i].compare(0, 8, "https://") == 0) {
                set(CURLOPT_PIPEWAIT, 1L);
            }
            set(CURLOPT_PRIVATE, &r);
            if (rc != CURLE_OK || curl_multi_add_handle(multi.get(), h) != CURLM_OK) {
                error = "cannot set up request " + std::to_string(i);
                return;
            }
            ++running;
        };
        while ((next < urls.size() || running > 0) && !error) {
            while (next < urls.size() && (most_ <= 0 || running < static_cast<std::size_t>(most_))) {
                start(next++);
            }
            int still = 0;
            curl_multi_perform(multi.get(), &still);
            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
                if (message->msg != CURLMSG_DONE) {
                    continue;
                }
                void* owner = nullptr;
                curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &owner);
                Request& r = *static_cast<Request*>(owner);
                r.rescode = message->data.result;
                curl_multi_remove_handle(multi.get(), message->easy_handle);
                r.handle.reset();
                --running;
                if (r.rescode != CURLE_OK || r.answer.status != 200 || r.body.size() != bytes) {
                    error =
                        "request failed: " +
                        floor_parts::printable(r.errors[0] != '\0' ? r.errors.data() : curl_easy_strerror(r.rescode)) +
                        " (status " + std::to_string(r.answer.status) + "), " + std::to_string(r.body.size()) + " of " +
                        std::to_string(bytes) + " bytes";
                }
            }
            if (running > 0) {
                curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
            }
        }
        for (Request& r : requests) {
            if (r.handle) {
                curl_multi_remove_handle(multi.get(), r.handle.get());
            }
        }
        return error;
    }

private:
    struct Cleanup {
        void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
    };
    struct MultiCleanup {
        void operator()(CURLM* multi) const noexcept { curl_multi_cleanup(multi); }
    };
    struct Request {
        std::unique_ptr<CURL, Cleanup> handle;
        std::array<char, CURL_ERROR_SIZE> errors{};
        floor_parts::Answer answer;
        std::string body;
        CURLcode rescode = CURLE_OK;
    };

    long most_;
    long per_host_;
    std::string cafile_;
};

} // namespace tarsek::bench

#endif // TARSEK_BENCH_FLOOR_HPP
