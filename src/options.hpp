// Sets a handle's options in turn and stops at the first one libcurl
// refuses, keeping which one it was, so that no setting is dropped without a
// word.
#ifndef TARSEK_SRC_OPTIONS_HPP
#define TARSEK_SRC_OPTIONS_HPP

#include "text.hpp"

#include <curl/curl.h>

#include <string>

namespace tarsek::detail {

class Options {
public:
    explicit Options(CURL* handle) noexcept : handle_(handle) {}

    template <typename Value>
    Options& set(CURLoption option, Value value) noexcept
    {
        if (result_ == CURLE_OK) {
            result_ = curl_easy_setopt(handle_, option, value);
            failed_ = option;
        }
        return *this;
    }

    [[nodiscard]] CURLcode result() const noexcept { return result_; }
    [[nodiscard]] CURL* handle() const noexcept { return handle_; }

    // "libcurl refused CURLOPT_USERAGENT: A libcurl function was given a bad
    // argument", named by libcurl itself; empty when memory is too short.
    [[nodiscard]] std::string refusal() const noexcept;

private:
    CURL* handle_;
    CURLcode result_ = CURLE_OK;
    CURLoption failed_{};
};

inline std::string Options::refusal() const noexcept
{
    const curl_easyoption* known = curl_easy_option_by_id(failed_);
    return joined({"libcurl refused ", known != nullptr ? "CURLOPT_" : "an option", known != nullptr ? known->name : "",
                   ": ", curl_easy_strerror(result_)});
}

} // namespace tarsek::detail

#endif // TARSEK_SRC_OPTIONS_HPP
