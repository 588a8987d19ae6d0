// A Form as a request body: each part checked before connecting, then
// handed to libcurl's mime API afresh for each hop.
#include "form_body.hpp"
#include "file_stamp.hpp"
#include "text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <string_view>

namespace tarsek::detail {
namespace {

// "form part 2 ("photo")", for the reasons that name a part.
std::string part_label(std::size_t index, const Form::Part& part)
{
    return joined({"form part ", number(static_cast<std::int64_t>(index + 1)), " (\"", part.name, "\")"});
}

// Whether libcurl names a type for a part from this filename: its mime
// code knows these extensions, in any case. For a file part it falls back
// on application/octet-stream itself; for one from memory it sends none.
bool libcurl_guesses(const std::string& filename) noexcept
{
    static constexpr std::array<std::string_view, 10> known = {".gif", ".jpg", ".jpeg", ".png", ".svg",
                                                               ".txt", ".htm", ".html", ".pdf", ".xml"};
    for (const std::string_view extension : known) {
        // The size test keeps the subtraction from wrapping around for a name shorter than the
        // extension. "Photo.JPG" matches .jpg; "photo.webp" matches none.
        if (filename.size() >= extension.size() &&
            iequals(std::string_view(filename).substr(filename.size() - extension.size()), extension)) {
            return true;
        }
    }
    return false;
}

// Fills the same fields in the same order as stamp_of, because files_unchanged compares the stamps
// of the two; a failed fstat gives zeros.
FileStamp stamp_of_fd(int fd) noexcept
{
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        return {};
    }
    return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
            static_cast<std::int64_t>(info.st_size), static_cast<std::int64_t>(info.st_mtim.tv_sec),
            static_cast<std::int64_t>(info.st_mtim.tv_nsec)};
}

} // namespace

// Checks the parts in order and stops at the first bad one. On success stamps_ holds one stamp for
// each file part, which rewind and unchanged later compare with the files. The code tells a bad
// argument from a file that cannot be sent.
CURLcode FormBody::prepare() noexcept
{
    try {
        stamps_.clear();
        const auto& parts = form_.parts();
        for (std::size_t i = 0; i < parts.size(); ++i) {
            const Form::Part& part = parts[i];
            // attach hands these to libcurl as C strings, which end at the first NUL, so the rest
            // of the name would be lost. The value of a field or data part goes with its length
            // and may hold one.
            if (part.name.find('\0') != std::string::npos || part.filename.find('\0') != std::string::npos) {
                fail(part_label(i, part) + ": the name or filename holds a NUL byte");
                return CURLE_BAD_FUNCTION_ARGUMENT;
            }
            // A name's CR and LF are escaped; a type has no escape.
            if (part.type.find_first_of(line_breaks_and_nul) != std::string::npos) {
                fail(part_label(i, part) + ": the type holds CR, LF or NUL");
                return CURLE_BAD_FUNCTION_ARGUMENT;
            }
            if (part.kind != Form::Part::Kind::file) {
                continue;
            }
            if (part.value.find('\0') != std::string::npos) {
                fail(part_label(i, part) + ": the path holds a NUL byte");
                return CURLE_BAD_FUNCTION_ARGUMENT;
            }
            // O_NONBLOCK, so that a FIFO cannot hold the request here.
            const int fd = ::open(part.value.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) {
                fail_with_errno("cannot open", part.value, errno);
                return CURLE_READ_ERROR;
            }
            struct stat info {};
            const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
            // Stamped through the descriptor that was just checked, so both describe the same file
            // even if the path is replaced in between.
            stamps_.push_back(stamp_of_fd(fd));
            ::close(fd);
            if (!regular) {
                fail(joined({"cannot send ", part.value, " in ", part_label(i, part), ": not a regular file"}));
                return CURLE_READ_ERROR;
            }
        }
        return CURLE_OK;
    } catch (...) {
        fail("the form could not be checked for lack of memory");
        return CURLE_OUT_OF_MEMORY;
    }
}

bool FormBody::read(char* /*to*/, std::size_t /*room*/, std::size_t& copied) noexcept
{
    copied = 0; // libcurl reads the parts; this is never called
    return true;
}

// Needs a prepare that succeeded for the same parts: at() throws for a missing stamp, and noexcept
// turns that into termination. A file removed since then gets a zero stamp from stamp_of and so
// counts as changed.
bool FormBody::files_unchanged(const char* when) noexcept
{
    // Counts file parts alone: for the parts field, file, data, file, the two files use stamps 0
    // and 1.
    std::size_t file = 0;
    for (const Form::Part& part : form_.parts()) {
        if (part.kind != Form::Part::Kind::file) {
            continue;
        }
        if (stamp_of(part.value) != stamps_.at(file++)) {
            return fail(joined({part.value, when}));
        }
    }
    return true;
}

bool FormBody::rewind() noexcept
{
    return files_unchanged(" changed before it could be sent again");
}

bool FormBody::unchanged() noexcept
{
    return files_unchanged(" changed while it was sent");
}

bool FormBody::attach(Options& options) noexcept
{
    mime_.reset(curl_mime_init(options.handle()));
    if (!mime_) {
        return fail("the form could not be built for lack of memory");
    }
    for (const Form::Part& part : form_.parts()) {
        curl_mimepart* added = curl_mime_addpart(mime_.get());
        // code carries the first failure through the steps below: each runs only while it is
        // CURLE_OK, and a failure returns before another part is added.
        CURLcode code = added == nullptr ? CURLE_OUT_OF_MEMORY : curl_mime_name(added, part.name.c_str());
        if (code == CURLE_OK) {
            switch (part.kind) {
            case Form::Part::Kind::field: code = curl_mime_data(added, part.value.data(), part.value.size()); break;
            // libcurl reads the file by this path during the transfer, not here, which is why
            // unchanged has something to compare afterwards.
            case Form::Part::Kind::file: code = curl_mime_filedata(added, part.value.c_str()); break;
            case Form::Part::Kind::data: code = curl_mime_data(added, part.value.data(), part.value.size()); break;
            }
        }
        if (code == CURLE_OK && !part.filename.empty()) {
            // Set after curl_mime_filedata, which names the part after the file's own base name;
            // in the other order that would overwrite the caller's filename.
            code = curl_mime_filename(added, part.filename.c_str());
        }
        if (code == CURLE_OK && !part.type.empty()) {
            code = curl_mime_type(added, part.type.c_str());
        } else if (code == CURLE_OK && part.kind == Form::Part::Kind::data && !libcurl_guesses(part.filename)) {
            // A data part called "notes.bin", or one with no filename, gets this type; "photo.png"
            // is left to libcurl's guess, and a field without a type gets none here.
            code = curl_mime_type(added, "application/octet-stream");
        }
        if (code != CURLE_OK) {
            return fail(joined({"the form could not be built: ", curl_easy_strerror(code)}));
        }
    }
    // The option keeps the pointer, not a copy, so mime_ must stay in place until the transfer is
    // over.
    options.set(CURLOPT_MIMEPOST, mime_.get());
    return options.result() == CURLE_OK;
}

} // namespace tarsek::detail
