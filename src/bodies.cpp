// The request bodies: bytes from memory, and a file read as it goes out
// and checked, at the end, for changes made while it was sent.
#include "bodies.hpp"
#include "text.hpp"

#include <curl/curl.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tarsek::detail {

bool BodySource::fail(std::string_view reason) noexcept
{
    set_text(reason_, reason);
    return false;
}

bool BodySource::fail_with_errno(std::string_view what, const std::string& path, int error) noexcept
{
    std::array<char, 256> buffer{};
    return fail(joined({what, " ", path, ": ", system_reason(error, buffer)}));
}

bool MemoryBody::read(char* to, std::size_t room, std::size_t& copied) noexcept
{
    copied = std::min(room, bytes_.size() - offset_);
    std::memcpy(to, bytes_.data() + offset_, copied);
    offset_ += copied;
    return true;
}

bool MemoryBody::rewind() noexcept
{
    offset_ = 0;
    return true;
}

FileBody::~FileBody()
{
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

CURLcode FileBody::prepare() noexcept
{
    if (path_.find('\0') != std::string::npos) {
        fail("upload path holds a NUL byte");
        return CURLE_BAD_FUNCTION_ARGUMENT;
    }
    return open() ? CURLE_OK : CURLE_READ_ERROR;
}

bool FileBody::open() noexcept
{
    // O_NONBLOCK so that opening a FIFO does not wait for a writer; only a
    // regular file has a size to announce.
    fd_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
        return fail_with_errno("cannot open", path_, errno);
    }
    struct stat info {};
    if (::fstat(fd_, &info) != 0) {
        return fail_with_errno("cannot read", path_, errno);
    }
    if (!S_ISREG(info.st_mode)) {
        return fail(joined({"cannot upload ", path_, ": not a regular file"}));
    }
    size_ = info.st_size;
    modified_ = info.st_mtim;
    return true;
}

bool FileBody::read(char* to, std::size_t room, std::size_t& copied) noexcept
{
    copied = 0;
    const auto want =
        static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(room), size_ - offset_));
    if (want == 0) {
        return true; // never a byte past the size announced
    }
    ssize_t got = 0;
    do {
        got = ::pread(fd_, to, want, offset_);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        return fail_with_errno("cannot read", path_, errno);
    }
    if (got == 0) {
        return fail(joined({path_, " shrank while it was sent"}));
    }
    copied = static_cast<std::size_t>(got);
    offset_ += got;
    return true;
}

bool FileBody::rewind() noexcept
{
    struct stat info {};
    if (::fstat(fd_, &info) != 0) {
        return fail_with_errno("cannot read", path_, errno);
    }
    if (info.st_size != size_ || info.st_mtim.tv_sec != modified_.tv_sec || info.st_mtim.tv_nsec != modified_.tv_nsec) {
        return fail(joined({path_, " changed before it could be sent again"}));
    }
    offset_ = 0;
    return true;
}

bool FileBody::unchanged() noexcept
{
    // Rewritten in place at the same size, the bytes sent may mix old and
    // new: only the size and modification time tell.
    struct stat info {};
    if (::fstat(fd_, &info) != 0) {
        return fail_with_errno("cannot read", path_, errno);
    }
    if (info.st_size != size_ || info.st_mtim.tv_sec != modified_.tv_sec || info.st_mtim.tv_nsec != modified_.tv_nsec) {
        return fail(joined({path_, " changed while it was sent"}));
    }
    return true;
}

bool BodySource::attach(Options& options) noexcept
{
    // A body always goes with its length, read as it goes out and sent
    // again from its first byte when libcurl must resend it.
    const curl_read_callback read = ReadCallback;
    const curl_seek_callback seek = SeekCallback;
    options.set(CURLOPT_POST, 1L)
        .set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size()))
        .set(CURLOPT_READFUNCTION, read)
        .set(CURLOPT_READDATA, this)
        .set(CURLOPT_SEEKFUNCTION, seek)
        .set(CURLOPT_SEEKDATA, this);
    return options.result() == CURLE_OK;
}

std::size_t ReadCallback(char* buffer, std::size_t size, std::size_t count, void* source) noexcept
{
    std::size_t copied = 0;
    if (!static_cast<BodySource*>(source)->read(buffer, size * count, copied)) {
        return CURL_READFUNC_ABORT;
    }
    return copied;
}

int SeekCallback(void* source, curl_off_t offset, int origin) noexcept
{
    // libcurl rewinds only to resend from the start.
    if (offset != 0 || origin != SEEK_SET) {
        return CURL_SEEKFUNC_CANTSEEK;
    }
    return static_cast<BodySource*>(source)->rewind() ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
}

} // namespace tarsek::detail
