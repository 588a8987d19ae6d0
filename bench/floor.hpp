// The floor: a GET written straight over libcurl, doing the same work as
// tarsek::Curl::get() with the same settings — a fresh easy handle per get,
// the same options (URL, "http,https" only, no signals, the two verify
// options when checks are off, a write callback appending to a std::string),
// the body kept in the object and one copy handed back. Whatever the client
// costs beyond this is the wrapper's own cost.
#ifndef TARSEK_BENCH_FLOOR_HPP
#define TARSEK_BENCH_FLOOR_HPP

#include <curl/curl.h>

#include <cstddef>
#include <mutex>
#include <string>

namespace tarsek::bench {

class FloorClient {
public:
    explicit FloorClient(bool checks) : checks_(checks) {}

    std::string get(const std::string& url)
    {
        body_.clear();
        global_init_once();
        CURL* handle = curl_easy_init();
        if (handle == nullptr) {
            rescode = CURLE_FAILED_INIT;
            return body_;
        }
        curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
        curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
        if (!checks_) {
            curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 0L);
            curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 0L);
        }
        const curl_write_callback sink = append;
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, sink);
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body_);
        rescode = curl_easy_perform(handle);
        curl_easy_cleanup(handle);
        return body_;
    }

    CURLcode rescode = CURLE_OK;

private:
    static std::size_t append(char* data, std::size_t size, std::size_t count, void* target) noexcept
    {
        try {
            static_cast<std::string*>(target)->append(data, size * count);
        } catch (...) {
            return 0;
        }
        return size * count;
    }

    // Same rule as the client: only builds without thread-safe implicit
    // set-up need an explicit one, so both pay the same.
    static void global_init_once()
    {
        static std::once_flag once;
        std::call_once(once, [] {
            if ((curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_THREADSAFE) == 0) {
                curl_global_init(CURL_GLOBAL_DEFAULT);
            }
        });
    }

    std::string body_;
    bool checks_;
};

} // namespace tarsek::bench

#endif
