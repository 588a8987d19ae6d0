// The cookie store around a request: a share handle made on first use,
// the cookie file read into it and written back when it changed.
#include "cookies.hpp"
#include "files.hpp"
#include "text.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <optional>

namespace tarsek::detail {
namespace {

constexpr std::string_view jar_head = "# Netscape HTTP Cookie File\n"
                                      "# Written by the tarsek HTTP client. Each line: domain, subdomains too,\n"
                                      "# path, https only, expiry (0: the session's), name, value.\n\n";

// A handle that has joined the store, for what libcurl does to cookies
// through a handle alone (add, list, clear).
Handle joined_handle(CURLSH* share) noexcept
{
    Handle handle(curl_easy_init());
    if (handle && curl_easy_setopt(handle.get(), CURLOPT_SHARE, share) != CURLE_OK) {
        handle.reset();
    }
    return handle;
}

// Every cookie of the store as the cookie file's lines, in libcurl's order;
// nothing when libcurl cannot list them.
std::optional<std::string> lines_of(CURLSH* share) noexcept
{
    const Handle handle = joined_handle(share);
    curl_slist* list = nullptr;
    if (!handle || curl_easy_getinfo(handle.get(), CURLINFO_COOKIELIST, &list) != CURLE_OK) {
        return std::nullopt;
    }
    const std::unique_ptr<curl_slist, ListCleanup> owned(list);
    try {
        std::string lines;
        for (const curl_slist* line = list; line != nullptr; line = line->next) {
            lines.append(line->data).push_back('\n');
        }
        return lines;
    } catch (...) {
        return std::nullopt;
    }
}

// The directory the file is renamed into must take a new file.
bool writable_directory(const std::string& path, std::string& why) noexcept
{
    try {
        const std::size_t slash = path.rfind('/');
        const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
        if (::access(dir.c_str(), W_OK | X_OK) != 0) {
            std::array<char, 256> buffer{};
            why = joined({"cannot write the cookie file ", path, ": ", system_reason(errno, buffer)});
            return false;
        }
        return true;
    } catch (...) {
        why = "the cookie file's directory could not be named";
        return false;
    }
}

// Reads the cookie file into the store: libcurl takes each line that is
// not a comment (but "#HttpOnly_", which marks a cookie) as it would read
// the file itself.
CURLcode load(CookieStore& store, const std::string& path, std::string& why) noexcept
{
    std::string bytes;
    int error = 0;
    if (!read_whole(path, bytes, why, error)) {
        if (error == ENOENT) {
            // A file not made yet: an empty store, nothing to write until
            // it changes.
            why.clear();
            store.written.clear();
            store.saved = true;
            return CURLE_OK;
        }
        return error == ENOMEM ? CURLE_OUT_OF_MEMORY : CURLE_READ_ERROR;
    }
    const Handle handle = joined_handle(store.share.get());
    if (!handle) {
        why = "the cookie file could not be read into the store";
        return CURLE_OUT_OF_MEMORY;
    }
    try {
        std::size_t at = 0;
        while (at < bytes.size()) {
            std::size_t end = bytes.find('\n', at);
            end = end == std::string::npos ? bytes.size() : end;
            std::string line = bytes.substr(at, end - at);
            at = end + 1;
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            if (line.empty() || (line.front() == '#' && line.rfind("#HttpOnly_", 0) != 0) ||
                line.find('\0') != std::string::npos) {
                continue;
            }
            if (curl_easy_setopt(handle.get(), CURLOPT_COOKIELIST, line.c_str()) != CURLE_OK) {
                why = "the cookie file could not be read into the store";
                return CURLE_OUT_OF_MEMORY;
            }
        }
    } catch (...) {
        why = "the cookie file could not be read into the store";
        return CURLE_OUT_OF_MEMORY;
    }
    if (std::optional<std::string> lines = lines_of(store.share.get())) {
        store.written = std::move(*lines);
        store.saved = true;
    }
    return CURLE_OK;
}

} // namespace

void empty_cookies(CookieStore& store, bool running) noexcept
{
    if (!store.share) {
        return;
    }
    if (running) {
        store.clear = true; // the running request's handle is in the middle of using it
        return;
    }
    store.clear = false;
    if (const Handle handle = joined_handle(store.share.get())) {
        curl_easy_setopt(handle.get(), CURLOPT_COOKIELIST, "ALL");
    }
}

CURLcode open_cookies(CookieStore& store, const Settings& settings, std::string& why) noexcept
{
    if (!store.share) {
        store.share.reset(curl_share_init());
        if (!store.share ||
            curl_share_setopt(store.share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE) != CURLSHE_OK) {
            store.share.reset();
            why = "the cookie store could not be made";
            return CURLE_OUT_OF_MEMORY;
        }
    }
    const std::string& path = settings.cookiefile.value;
    if (path.empty()) {
        return CURLE_OK;
    }
    if (store.load) {
        if (const CURLcode code = load(store, path, why); code != CURLE_OK) {
            return code; // still due: the file is read at the next request, and never written over meanwhile
        }
        store.load = false;
    }
    return writable_directory(path, why) ? CURLE_OK : CURLE_WRITE_ERROR;
}

CURLcode close_cookies(CookieStore& store, const Settings& settings, std::string& why) noexcept
{
    if (store.clear) {
        empty_cookies(store, false);
        store.saved = false;
    }
    const std::string& path = settings.cookiefile.value;
    if (!store.share || !settings.cookies || path.empty() || store.load) {
        return CURLE_OK;
    }
    std::optional<std::string> lines = lines_of(store.share.get());
    if (!lines) {
        why = joined({"cannot write the cookie file ", path, ": the store could not be listed"});
        return CURLE_WRITE_ERROR;
    }
    if (store.saved && *lines == store.written) {
        return CURLE_OK;
    }
    // Cookies log their owner in: a new file is for the owner's eyes alone.
    ReplacingFile file;
    if (!file.create(path, 0600) || !file.write(jar_head) || !file.write(*lines) || !file.commit()) {
        why = joined({"the cookie file was not written: ", file.failure()});
        return CURLE_WRITE_ERROR;
    }
    store.written = std::move(*lines);
    store.saved = true;
    return CURLE_OK;
}

} // namespace tarsek::detail
