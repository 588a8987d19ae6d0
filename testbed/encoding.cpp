/*
 * Turns a whole in-memory body into gzip, zlib, brotli or zstd bytes. encode() picks the library
 * by enum value, and both zlib forms go through Deflater, which gzip_of_zeros() also feeds
 * directly. Each encoder loops until its library reports the stream complete, because one call may
 * leave output pending. Library failures leave through fail(), and the encoder states have owners
 * that release them when that throws.
 */
#include "encoding.hpp"

#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <stdexcept>

namespace tarsek::testbed {
namespace {

constexpr std::size_t kPiece = std::size_t{64} << 10;

[[noreturn]] void fail(const std::string& what)
{
    throw std::runtime_error("encode: " + what);
}

// One zlib stream (gzip or zlib wrapper by `window_bits`), fed piece by
// piece: zlib counts its input in 32 bits.
class Deflater {
public:
    Deflater(int level, int window_bits)
    {
        if (deflateInit2(&stream_, level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
            fail("deflateInit2 failed");
        }
    }
    ~Deflater() { deflateEnd(&stream_); }
    // A copy would share zlib's internal state with the original, and both destructors would end
    // it.
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    // `last` must be true on the final call and on no earlier one, since it writes the trailer.
    // Empty data still passes through the loop once, so an empty body becomes a complete stream.
    void feed(std::string_view data, bool last)
    {
        do {
            const std::size_t n = std::min<std::size_t>(data.size(), UINT_MAX);
            // zlib's input pointer is not const, though it only reads it.
            stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
            stream_.avail_in = static_cast<uInt>(n);
            data.remove_prefix(n);
            // Only the final slice may finish the stream. A 5 GiB body goes in as 4294967295 bytes
            // with Z_NO_FLUSH, then 1073741825 with Z_FINISH.
            const int flush = last && data.empty() ? Z_FINISH : Z_NO_FLUSH;
            int r = Z_OK;
            do {
                char buffer[kPiece];
                stream_.next_out = reinterpret_cast<Bytef*>(buffer);
                stream_.avail_out = sizeof buffer;
                r = deflate(&stream_, flush);
                // Z_BUF_ERROR is let through: it only means no progress was possible, as when the
                // previous call filled the buffer exactly and nothing was left.
                if (r == Z_STREAM_ERROR) {
                    fail("deflate failed");
                }
                out_.append(buffer, sizeof buffer - stream_.avail_out);
            } while (stream_.avail_out == 0 || (flush == Z_FINISH && r != Z_STREAM_END));
        } while (!data.empty());
    }
    std::string take() { return std::move(out_); }

private:
    // Zeroed so that deflateInit2() finds null allocator hooks and uses zlib's own.
    z_stream stream_{};
    std::string out_;
};

std::string zlib_encode(std::string_view body, int window_bits)
{
    Deflater deflater(Z_DEFAULT_COMPRESSION, window_bits);
    deflater.feed(body, true);
    return deflater.take();
}

std::string brotli_encode(std::string_view body)
{
    const std::unique_ptr<BrotliEncoderState, void (*)(BrotliEncoderState*)> state(
        BrotliEncoderCreateInstance(nullptr, nullptr, nullptr), BrotliEncoderDestroyInstance);
    // The default quality (11) takes minutes on tens of MiB.
    if (!state || BrotliEncoderSetParameter(state.get(), BROTLI_PARAM_QUALITY, 5) == BROTLI_FALSE) {
        fail("brotli encoder set-up failed");
    }
    std::string out;
    std::size_t available_in = body.size();
    const auto* next_in = reinterpret_cast<const std::uint8_t*>(body.data());
    while (BrotliEncoderIsFinished(state.get()) == BROTLI_FALSE) {
        // With no output space offered, the encoder keeps its output inside until
        // BrotliEncoderTakeOutput() fetches it; a size of 0 there asks for all that is ready.
        std::size_t available_out = 0;
        if (BrotliEncoderCompressStream(state.get(), BROTLI_OPERATION_FINISH, &available_in, &next_in, &available_out,
                                        nullptr, nullptr) == BROTLI_FALSE) {
            fail("brotli encoding failed");
        }
        std::size_t size = 0;
        const std::uint8_t* data = BrotliEncoderTakeOutput(state.get(), &size);
        out.append(reinterpret_cast<const char*>(data), size);
    }
    return out;
}

std::string zstd_encode(std::string_view body)
{
    const std::unique_ptr<ZSTD_CCtx, std::size_t (*)(ZSTD_CCtx*)> context(ZSTD_createCCtx(), ZSTD_freeCCtx);
    if (!context) {
        fail("ZSTD_createCCtx failed");
    }
    std::string out;
    ZSTD_inBuffer in = {body.data(), body.size(), 0};
    for (;;) {
        char buffer[kPiece];
        ZSTD_outBuffer piece = {buffer, sizeof buffer, 0};
        // The result is an error code or a lower bound on the bytes still to flush; 0 means the
        // frame is complete. The library advances in.pos, so the same `in` serves each round.
        const std::size_t left = ZSTD_compressStream2(context.get(), &piece, &in, ZSTD_e_end);
        if (ZSTD_isError(left) != 0U) {
            fail(std::string("zstd: ") + ZSTD_getErrorName(left));
        }
        out.append(buffer, piece.pos);
        if (left == 0) {
            return out;
        }
    }
}

} // namespace

std::string_view encoding_token(Encoding encoding)
{
    switch (encoding) {
    case Encoding::gzip: return "gzip";
    case Encoding::deflate: return "deflate";
    case Encoding::br: return "br";
    case Encoding::zstd: return "zstd";
    }
    return {};
}

// The match is exact and case-sensitive: "GZIP" gives nothing.
std::optional<Encoding> encoding_named(std::string_view token)
{
    for (const Encoding encoding : {Encoding::gzip, Encoding::deflate, Encoding::br, Encoding::zstd}) {
        if (encoding_token(encoding) == token) {
            return encoding;
        }
    }
    return std::nullopt;
}

std::string encode(std::string_view body, Encoding encoding)
{
    switch (encoding) {
    // 15 is a window of 2^15 bytes (32 KiB); the added 16 makes zlib write a gzip wrapper instead
    // of its own.
    case Encoding::gzip: return zlib_encode(body, 15 + 16);
    case Encoding::deflate: return zlib_encode(body, 15);
    case Encoding::br: return brotli_encode(body);
    case Encoding::zstd: return zstd_encode(body);
    }
    fail("unknown encoding");
}

std::string gzip_of_zeros(std::size_t size)
{
    static const std::string zeros(kPiece, '\0');
    Deflater deflater(Z_BEST_COMPRESSION, 15 + 16);
    std::size_t left = size;
    // Strictly greater, so the last piece is left for the finishing feed. For 150000 bytes, two
    // pieces of 65536 go in here and 18928 below.
    for (; left > kPiece; left -= kPiece) {
        deflater.feed(zeros, false);
    }
    deflater.feed(std::string_view(zeros).substr(0, left), true);
    return deflater.take();
}

} // namespace tarsek::testbed
