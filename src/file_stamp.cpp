// File stamps, and the CA file's check at each new TLS connection.
#include "file_stamp.hpp"

#include <sys/stat.h>

namespace tarsek::detail {
namespace {

// libcurl's TLS set-up callback, before the connection's store is set up:
// the documented place to change the handle's options for that connection.
CURLcode on_new_tls(CURL* handle, void* /*ssl_ctx*/, void* data) noexcept
{
    const CaCheck& check = *static_cast<const CaCheck*>(data);
    const FileStamp now = stamp_of(*check.cafile);
    bool fresh = false;
    try {
        const auto [at, first] = check.stamps->emplace(*check.cafile, now);
        fresh = first || at->second == now;
    } catch (...) {
        fresh = false; // unknown: read it afresh
    }
    if (!fresh) {
        curl_easy_setopt(handle, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    }
    return CURLE_OK;
}

} // namespace

FileStamp stamp_of(const std::string& path) noexcept
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return {};
    }
    return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
            static_cast<std::int64_t>(info.st_size), static_cast<std::int64_t>(info.st_mtim.tv_sec),
            static_cast<std::int64_t>(info.st_mtim.tv_nsec)};
}

void check_ca_file(CURL* handle, CaCheck& check) noexcept
{
    if (curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, on_new_tls) != CURLE_OK ||
        curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, &check) != CURLE_OK) {
        curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, nullptr);
        curl_easy_setopt(handle, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    }
}

} // namespace tarsek::detail
