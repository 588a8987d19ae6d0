// The floor: a GET written straight over libcurl, doing the libcurl work of
// tarsek::Curl::get() with the same settings: the address refused without
// http:// or https://, a fresh easy handle per get, every option's result
// checked, the same options (error buffer, URL, "http,https" only, no
// signals, the verify options or CA directory the settings ask for, a write
// callback appending to a std::string, a header callback counting header
// and trailer bytes against 300 KiB), then the status and the final
// response's header lines read into name/value pairs, an error text on
// failure, the body kept in the object and one copy handed back. Whatever
// the client costs beyond this is the wrapper's own cost.
#ifndef TARSEK_BENCH_FLOOR_HPP
#define TARSEK_BENCH_FLOOR_HPP

#include <curl/curl.h>
#include <strings.h>

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tarsek::bench {

class FloorClient {
public:
    // `checks`: certificate and host-name checks; `capath`: a hashed CA
    // directory instead of the default store (empty: the default).
    explicit FloorClient(bool checks, std::string capath = {}) : checks_(checks), capath_(std::move(capath)) {}

    std::string get(const std::string& url)
    {
        body_.clear();
        httpstatus = 0;
        responseheaders.clear();
        errortext.clear();
        if (strncasecmp(url.c_str(), "http://", 7) != 0 && strncasecmp(url.c_str(), "https://", 8) != 0) {
            return failed(CURLE_URL_MALFORMAT, "address does not start with http:// or https://");
        }
        global_init_once();
        const std::unique_ptr<CURL, Cleanup> handle(curl_easy_init());
        if (!handle) {
            return failed(CURLE_FAILED_INIT, "no libcurl handle could be made");
        }
        std::array<char, CURL_ERROR_SIZE> errors{};
        HeaderBytes seen;
        rescode = set_options(handle.get(), url, errors.data(), seen);
        if (rescode != CURLE_OK) {
            return failed(rescode, curl_easy_strerror(rescode));
        }
        rescode = curl_easy_perform(handle.get());
        if (seen.bytes > kHeaderCeiling) {
            rescode = CURLE_RECV_ERROR;
            errortext = "response header and trailer lines passed 300 KiB";
        } else if (rescode != CURLE_OK) {
            errortext = errors[0] != '\0' ? errors.data() : curl_easy_strerror(rescode);
        }
        if (curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &httpstatus) != CURLE_OK) {
            httpstatus = 0;
        }
        curl_header* line = nullptr;
        while ((line = curl_easy_nextheader(handle.get(), CURLH_HEADER, -1, line)) != nullptr) {
            responseheaders.emplace_back(line->name, line->value);
        }
        return body_;
    }

    CURLcode rescode = CURLE_OK;
    long httpstatus = 0;
    std::vector<std::pair<std::string, std::string>> responseheaders;
    std::string errortext;

private:
    static constexpr std::size_t kHeaderCeiling = std::size_t{300} * 1024;

    struct Cleanup {
        void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
    };
    struct HeaderBytes {
        std::size_t bytes = 0;
    };

    CURLcode set_options(CURL* handle, const std::string& url, char* errors, HeaderBytes& seen)
    {
        const curl_write_callback sink = append;
        const curl_write_callback header_sink = count_header;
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
        if (!capath_.empty()) {
            set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
            set(CURLOPT_CAPATH, capath_.c_str());
        }
        set(CURLOPT_WRITEFUNCTION, sink);
        set(CURLOPT_WRITEDATA, &body_);
        set(CURLOPT_HEADERFUNCTION, header_sink);
        set(CURLOPT_HEADERDATA, &seen);
        return rc;
    }

    std::string failed(CURLcode code, const char* why)
    {
        rescode = code;
        errortext = why;
        return {};
    }

    static std::size_t append(char* data, std::size_t size, std::size_t count, void* target) noexcept
    {
        try {
            static_cast<std::string*>(target)->append(data, size * count);
        } catch (...) {
            return 0;
        }
        return size * count;
    }

    static std::size_t count_header(char* /*data*/, std::size_t size, std::size_t count, void* target) noexcept
    {
        auto* seen = static_cast<HeaderBytes*>(target);
        seen->bytes += size * count;
        return seen->bytes > kHeaderCeiling ? 0 : size * count;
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
    std::string capath_;
};

} // namespace tarsek::bench

#endif // TARSEK_BENCH_FLOOR_HPP
