// Content codings for answers a test marks with Content-Encoding: a body
// encoded with zlib, brotli or zstd, and the token HTTP names each by.
#ifndef TARSEK_TESTBED_ENCODING_HPP
#define TARSEK_TESTBED_ENCODING_HPP

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarsek::testbed {

enum class Encoding {
    gzip,    // the gzip wrapper (RFC 1952)
    deflate, // HTTP's "deflate": the zlib format (RFC 1950), not raw deflate
    br,      // brotli
    zstd,    // a zstd frame
};

// "gzip", "deflate", "br" or "zstd": the Content-Encoding value.
std::string_view encoding_token(Encoding encoding);

// The coding whose token is `token`, if it is one of the four.
std::optional<Encoding> encoding_named(std::string_view token);

// `body` encoded, at moderate effort so that tens of MiB take well under a
// second. Throws std::runtime_error when the library fails.
std::string encode(std::string_view body, Encoding encoding);

// A gzip stream that inflates to `size` zero bytes, made a piece at a time
// without ever holding them: about a thousandth of `size`, for answers
// that decode far past a client's limit.
std::string gzip_of_zeros(std::size_t size);

} // namespace tarsek::testbed

#endif // TARSEK_TESTBED_ENCODING_HPP
