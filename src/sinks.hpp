// Where a response body goes: the object's buffer (get), the caller's
// function (stream) or a file (download). Each takes chunks as they arrive
// and, when it cannot, says why; none lets an exception out, since libcurl's
// C frames sit between it and the caller.
#ifndef TARSEK_SRC_SINKS_HPP
#define TARSEK_SRC_SINKS_HPP

#include "files.hpp"

#include <curl/curl.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

namespace tarsek::detail {

class Sink {
public:
    Sink() = default;
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;
    Sink(Sink&&) = delete;
    Sink& operator=(Sink&&) = delete;
    virtual ~Sink() = default;

    // Makes ready before any connection; a code other than CURLE_OK (and
    // failure()) when it cannot be.
    virtual CURLcode prepare() noexcept { return CURLE_OK; }
    // Takes one chunk; false ends the transfer, and failure() says why.
    virtual bool take(std::string_view chunk) noexcept = 0;
    // The request succeeded with a final answer of `status`: CURLE_OK, or
    // why the operation still fails (and failure()).
    virtual CURLcode finish(long /*status*/) noexcept { return CURLE_OK; }
    // Forgets what it took, for a request tried again: CURLE_OK, or why it
    // cannot start afresh (and failure()).
    virtual CURLcode restart() noexcept
    {
        taken_ = 0;
        reason_.clear();
        return CURLE_OK;
    }
    // Whether the request may start afresh: only a stream() sink that has
    // taken nothing yet can, of the sinks that hand bytes on.
    [[nodiscard]] virtual bool restartable() const noexcept { return true; }
    // The body bytes the operation reports: those taken.
    [[nodiscard]] virtual std::int64_t delivered(bool /*succeeded*/) const noexcept { return taken_; }
    [[nodiscard]] const std::string& failure() const noexcept { return reason_; }
    // Body bytes taken so far.
    [[nodiscard]] std::int64_t taken() const noexcept { return taken_; }

protected:
    void count(std::size_t bytes) noexcept { taken_ += static_cast<std::int64_t>(bytes); }
    bool fail(std::string_view reason) noexcept;

private:
    std::string reason_;
    std::int64_t taken_ = 0;
};

// Appends to a string.
class MemorySink final : public Sink {
public:
    explicit MemorySink(std::string& body) noexcept : body_(body) {}
    bool take(std::string_view chunk) noexcept override;
    CURLcode restart() noexcept override
    {
        body_.clear();
        return Sink::restart();
    }

private:
    std::string& body_;
};

// Hands each chunk to the caller's function. An exception it throws is kept
// for the caller, to be thrown again once libcurl has returned.
class StreamSink final : public Sink {
public:
    explicit StreamSink(const std::function<bool(std::string_view)>& sink) noexcept : sink_(sink) {}
    [[nodiscard]] bool restartable() const noexcept override { return taken() == 0; }
    // An empty function: CURLE_BAD_FUNCTION_ARGUMENT.
    CURLcode prepare() noexcept override;
    bool take(std::string_view chunk) noexcept override;
    [[nodiscard]] std::exception_ptr thrown() const noexcept { return thrown_; }

private:
    const std::function<bool(std::string_view)>& sink_;
    std::exception_ptr thrown_;
};

// Writes to a temporary file beside `path` and puts it in place only when
// told the transfer succeeded; otherwise the temporary file is removed and
// `path` is left as it was. A file it replaces keeps its permission bits.
class FileSink final : public Sink {
public:
    explicit FileSink(const std::string& path) noexcept : path_(path) {}
    ~FileSink() override;
    FileSink(const FileSink&) = delete;
    FileSink& operator=(const FileSink&) = delete;
    FileSink(FileSink&&) = delete;
    FileSink& operator=(FileSink&&) = delete;

    // Creates the temporary file: CURLE_WRITE_ERROR when it cannot be, or
    // when `path` is there and is not a regular file (a device, a FIFO, a
    // socket, a directory) nor a symbolic link; CURLE_BAD_FUNCTION_ARGUMENT
    // for an empty path or one holding NUL.
    CURLcode prepare() noexcept override;
    bool take(std::string_view chunk) noexcept override;
    // Only a final 2xx answer is put in place: the file is flushed to disk
    // and renamed over `path`. CURLE_HTTP_RETURNED_ERROR for another status,
    // CURLE_WRITE_ERROR when a step fails; either way the temporary file is
    // gone.
    CURLcode finish(long status) noexcept override;
    // A new temporary file, the old one gone.
    CURLcode restart() noexcept override;
    // Bytes written to `path`: none unless the download succeeded.
    [[nodiscard]] std::int64_t delivered(bool succeeded) const noexcept override { return succeeded ? taken() : 0; }

private:
    bool create() noexcept;

    const std::string& path_;
    ReplacingFile file_;
};

} // namespace tarsek::detail

#endif // TARSEK_SRC_SINKS_HPP
