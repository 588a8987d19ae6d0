// The body sinks: a string, the caller's function, or a file put in place
// only after a whole 2xx answer.
#include "sinks.hpp"
#include "files.hpp"
#include "text.hpp"

#include <sys/stat.h>

#include <string_view>

namespace tarsek::detail {

bool Sink::fail(std::string_view reason) noexcept
{
    set_text(reason_, reason);
    return false;
}

bool MemorySink::take(std::string_view chunk) noexcept
{
    try {
        body_.append(chunk);
    } catch (...) {
        return fail("the body could not grow in memory");
    }
    count(chunk.size());
    return true;
}

CURLcode StreamSink::prepare() noexcept
{
    if (!sink_) {
        fail("the stream sink is an empty function");
        return CURLE_BAD_FUNCTION_ARGUMENT;
    }
    return CURLE_OK;
}

bool StreamSink::take(std::string_view chunk) noexcept
{
    bool more = false;
    try {
        more = sink_(chunk);
    } catch (...) {
        thrown_ = std::current_exception();
        return fail("the caller's sink threw an exception");
    }
    // The chunk was handed over even when the sink said no to more.
    count(chunk.size());
    return more || fail("stopped by the caller");
}

FileSink::~FileSink() = default;

CURLcode FileSink::prepare() noexcept
{
    if (path_.empty()) {
        fail("download path is empty");
        return CURLE_BAD_FUNCTION_ARGUMENT;
    }
    if (path_.find('\0') != std::string::npos) {
        fail("download path holds a NUL byte");
        return CURLE_BAD_FUNCTION_ARGUMENT;
    }
    // Only a regular file is replaced (a link as before: the link itself).
    // Renaming over a device, a FIFO or a socket would put a plain file in
    // its place, as root even over /dev/null.
    struct stat info {};
    if (::lstat(path_.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISLNK(info.st_mode)) {
        fail(joined({"cannot download to ", path_, ": it is ", kind_of(info.st_mode), ", not a regular file"}));
        return CURLE_WRITE_ERROR;
    }
    return create() ? CURLE_OK : CURLE_WRITE_ERROR;
}

// Mode 0666 lets the umask decide, as the shell does.
bool FileSink::create() noexcept
{
    return file_.create(path_, 0666) || fail(file_.failure());
}

bool FileSink::take(std::string_view chunk) noexcept
{
    if (!file_.write(chunk)) {
        return fail(file_.failure());
    }
    count(chunk.size());
    return true;
}

CURLcode FileSink::restart() noexcept
{
    file_.discard();
    Sink::restart();
    return create() ? CURLE_OK : CURLE_WRITE_ERROR;
}

CURLcode FileSink::finish(long status) noexcept
{
    if (status < 200 || status > 299) {
        file_.discard();
        fail(joined({"the final answer's status is ", number(status), ", not 2xx"}));
        return CURLE_HTTP_RETURNED_ERROR;
    }
    return file_.commit() || fail(file_.failure()) ? CURLE_OK : CURLE_WRITE_ERROR;
}

} // namespace tarsek::detail
