// What a request sends as its body: bytes in memory (post, put, patch,
// request) or a file read as it goes out (upload). libcurl pulls the bytes
// through ReadCallback and, to send them again (a 307 or 308 redirect, a
// kept connection that turned out closed), rewinds through SeekCallback.
#ifndef TARSEK_SRC_BODIES_HPP
#define TARSEK_SRC_BODIES_HPP

#include "options.hpp"

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace tarsek::detail {

class BodySource {
public:
    BodySource() = default;
    BodySource(const BodySource&) = delete;
    BodySource& operator=(const BodySource&) = delete;
    BodySource(BodySource&&) = delete;
    BodySource& operator=(BodySource&&) = delete;
    virtual ~BodySource() = default;

    // Makes ready before any connection; a code other than CURLE_OK (and
    // failure()) when it cannot be.
    virtual CURLcode prepare() noexcept { return CURLE_OK; }
    // The Content-Length announced.
    [[nodiscard]] virtual std::int64_t size() const noexcept = 0;
    // Copies the next bytes, at most `room`, to `to`: how many (0 at the
    // end), or false with failure() set.
    virtual bool read(char* to, std::size_t room, std::size_t& copied) noexcept = 0;
    // Back to the first byte; false (and failure()) when the body can no
    // longer be sent as announced.
    virtual bool rewind() noexcept = 0;
    // After the body went out: false (and failure()) when what went out may
    // not be what was announced.
    virtual bool unchanged() noexcept { return true; }
    // Sets the options that send it on the hop's handle; false when it
    // cannot (a refused option, in `options`, or failure()). By default: a
    // POST of size() bytes, read through ReadCallback and sent again from
    // its first byte through SeekCallback.
    virtual bool attach(Options& options) noexcept;
    // Whether it brings its own Content-Type (a multipart form's names its
    // boundary): then no type of the caller's goes out.
    [[nodiscard]] virtual bool own_type() const noexcept { return false; }
    [[nodiscard]] const std::string& failure() const noexcept { return reason_; }

protected:
    bool fail(std::string_view reason) noexcept;
    bool fail_with_errno(std::string_view what, const std::string& path, int error) noexcept;

private:
    std::string reason_;
};

class MemoryBody final : public BodySource {
public:
    explicit MemoryBody(std::string_view bytes) noexcept : bytes_(bytes) {}
    [[nodiscard]] std::int64_t size() const noexcept override { return static_cast<std::int64_t>(bytes_.size()); }
    bool read(char* to, std::size_t room, std::size_t& copied) noexcept override;
    bool rewind() noexcept override;

private:
    std::string_view bytes_;
    std::size_t offset_ = 0;
};

class FileBody final : public BodySource {
public:
    explicit FileBody(const std::string& path) noexcept : path_(path) {}
    ~FileBody() override;
    FileBody(const FileBody&) = delete;
    FileBody& operator=(const FileBody&) = delete;
    FileBody(FileBody&&) = delete;
    FileBody& operator=(FileBody&&) = delete;

    // Opens the file and takes its size: CURLE_READ_ERROR when it is
    // missing, unreadable or not a regular file, CURLE_BAD_FUNCTION_ARGUMENT
    // for a path holding NUL.
    CURLcode prepare() noexcept override;
    [[nodiscard]] std::int64_t size() const noexcept override { return size_; }
    bool read(char* to, std::size_t room, std::size_t& copied) noexcept override;
    // The file's size and modification time are as when it was opened.
    bool rewind() noexcept override;
    bool unchanged() noexcept override;

private:
    bool open() noexcept;

    const std::string& path_;
    int fd_ = -1;
    std::int64_t size_ = 0;
    timespec modified_{};
    std::int64_t offset_ = 0;
};

// Whether a request of `method` with `body` from memory sends one: POST, PUT
// and PATCH always do, if an empty one; other methods only a body they are
// given.
inline bool sends_body(std::string_view method, std::string_view body) noexcept
{
    return !body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
}

// libcurl's read and seek callbacks over a BodySource.
std::size_t ReadCallback(char* buffer, std::size_t size, std::size_t count, void* source) noexcept;
int SeekCallback(void* source, curl_off_t offset, int origin) noexcept;

} // namespace tarsek::detail

#endif // TARSEK_SRC_BODIES_HPP
