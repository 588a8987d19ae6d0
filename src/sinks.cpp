#include "sinks.hpp"
#include "text.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string_view>

namespace tarsek::detail {
namespace {

const char* kind_of(mode_t mode) noexcept
{
    if (S_ISDIR(mode)) {
        return "a directory";
    }
    if (S_ISCHR(mode)) {
        return "a character device";
    }
    if (S_ISBLK(mode)) {
        return "a block device";
    }
    if (S_ISFIFO(mode)) {
        return "a FIFO";
    }
    return S_ISSOCK(mode) ? "a socket" : "a special file";
}

} // namespace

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

FileSink::~FileSink()
{
    discard();
}

bool FileSink::fail_with_errno(const char* what, int error) noexcept
{
    std::array<char, 256> buffer{};
    return fail(joined({"cannot ", what, " ", path_, ": ", system_reason(error, buffer)}));
}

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

bool FileSink::create() noexcept
{
    // A name no one else picks, beside the target so that the final rename
    // stays within one file system. O_EXCL never reuses a file that exists;
    // mode 0666 lets the umask decide, as the shell does.
    static constexpr std::string_view digits = "0123456789abcdefghijklmnopqrstuvwxyz";
    try {
        const std::size_t slash = path_.rfind('/');
        const std::string dir = slash == std::string::npos ? std::string() : path_.substr(0, slash + 1);
        const std::string name = slash == std::string::npos ? path_ : path_.substr(slash + 1);
        for (int attempt = 0; attempt < 16; ++attempt) {
            std::array<unsigned char, 8> noise{};
            if (getrandom(noise.data(), noise.size(), 0) != static_cast<ssize_t>(noise.size())) {
                return fail_with_errno("create a temporary file beside", errno);
            }
            std::string suffix;
            for (const unsigned char byte : noise) {
                suffix.push_back(digits[byte % digits.size()]);
            }
            temp_ = joined({dir, ".", name, ".", suffix, ".part"});
            fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd_ >= 0) {
                return true;
            }
            const int error = errno;
            temp_.clear();
            if (error != EEXIST) {
                return fail_with_errno("create a temporary file beside", error);
            }
        }
        return fail_with_errno("create a temporary file beside", EEXIST);
    } catch (...) {
        temp_.clear();
        return fail("the temporary file's name could not be stored");
    }
}

bool FileSink::take(std::string_view chunk) noexcept
{
    const char* data = chunk.data();
    std::size_t left = chunk.size();
    while (left > 0) {
        const ssize_t written = ::write(fd_, data, left);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail_with_errno("write", errno);
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    count(chunk.size());
    return true;
}

CURLcode FileSink::restart() noexcept
{
    discard();
    Sink::restart();
    return create() ? CURLE_OK : CURLE_WRITE_ERROR;
}

CURLcode FileSink::finish(long status) noexcept
{
    if (status < 200 || status > 299) {
        discard();
        fail(joined({"the final answer's status is ", number(status), ", not 2xx"}));
        return CURLE_HTTP_RETURNED_ERROR;
    }
    return commit() ? CURLE_OK : CURLE_WRITE_ERROR;
}

bool FileSink::commit() noexcept
{
    // A file replaced keeps its permission bits; a new one has 0666 less
    // the umask, from its creation.
    struct stat old {};
    if (::lstat(path_.c_str(), &old) == 0 && S_ISREG(old.st_mode) && ::fchmod(fd_, old.st_mode & 07777) != 0) {
        const int error = errno;
        discard();
        return fail_with_errno("keep the permissions of", error);
    }
    if (::fsync(fd_) != 0) {
        const int error = errno;
        discard();
        return fail_with_errno("flush", error);
    }
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) {
        const int error = errno;
        discard();
        return fail_with_errno("close", error);
    }
    if (::rename(temp_.c_str(), path_.c_str()) != 0) {
        const int error = errno;
        discard();
        std::array<char, 256> buffer{};
        return fail(joined({"cannot rename a temporary file over ", path_, ": ", system_reason(error, buffer)}));
    }
    temp_.clear();
    return true;
}

void FileSink::discard() noexcept
{
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (!temp_.empty()) {
        ::unlink(temp_.c_str());
        temp_.clear();
    }
}

} // namespace tarsek::detail
