// A multipart form as a request's body: its parts checked before any
// connection, then built into libcurl's mime for each hop, which writes the
// boundary, the part headers, the escaping and the Content-Length, and reads
// each file part as it goes out.
#ifndef TARSEK_SRC_FORM_BODY_HPP
#define TARSEK_SRC_FORM_BODY_HPP

#include "bodies.hpp"
#include "tarsek/curl.hpp"

#include <curl/curl.h>

#include <memory>
#include <vector>

namespace tarsek::detail {

class FormBody final : public BodySource {
public:
    explicit FormBody(const Form& form) noexcept : form_(form) {}

    // Every name, filename and type checked, every file part opened to see
    // it is a regular file that can be read: CURLE_BAD_FUNCTION_ARGUMENT or
    // CURLE_READ_ERROR, failure() naming the part.
    CURLcode prepare() noexcept override;
    // libcurl reads the parts itself.
    [[nodiscard]] std::int64_t size() const noexcept override { return -1; }
    bool read(char* to, std::size_t room, std::size_t& copied) noexcept override;
    // The files as they were when prepared: for a 307 or 308, and after the
    // send.
    bool rewind() noexcept override;
    bool unchanged() noexcept override;
    // A new mime of the parts for the hop's handle, sent with MIMEPOST.
    bool attach(Options& options) noexcept override;
    [[nodiscard]] bool own_type() const noexcept override { return true; }

private:
    struct MimeCleanup {
        void operator()(curl_mime* mime) const noexcept { curl_mime_free(mime); }
    };

    bool files_unchanged(const char* when) noexcept;

    const Form& form_;
    std::vector<FileStamp> stamps_; // of each file part, in order, when prepared
    std::unique_ptr<curl_mime, MimeCleanup> mime_;
};

} // namespace tarsek::detail

#endif // TARSEK_SRC_FORM_BODY_HPP
