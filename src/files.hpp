// Files the client reads whole (a client certificate, a cookie jar) and
// files it puts in place whole or not at all (a download, a cookie jar),
// each failure said in one line that names the path and the system's
// reason.
#ifndef TARSEK_SRC_FILES_HPP
#define TARSEK_SRC_FILES_HPP

#include <sys/types.h>

#include <string>
#include <string_view>

namespace tarsek::detail {

// "a directory", "a FIFO", ...: what a file that is not a regular one is.
const char* kind_of(mode_t mode) noexcept;

// Reads the regular file at `path` whole into `bytes`. false when it
// cannot: `why` says so ("cannot open P: No such file or directory", "P is
// a directory, not a regular file") and `error` holds errno, or 0 when the
// file is there but is not a regular one.
bool read_whole(const std::string& path, std::string& bytes, std::string& why, int& error) noexcept;

// A file written beside `path` under a name no one else picks, and renamed
// over it only by commit(): until then, and after any failure, `path` is as
// it was. A file it replaces keeps its permission bits; a new one gets
// `mode` less the umask.
class ReplacingFile {
public:
    ReplacingFile() = default;
    ~ReplacingFile() { discard(); }
    ReplacingFile(const ReplacingFile&) = delete;
    ReplacingFile& operator=(const ReplacingFile&) = delete;
    ReplacingFile(ReplacingFile&&) = delete;
    ReplacingFile& operator=(ReplacingFile&&) = delete;

    // Each is false when it fails, with failure() saying why; the
    // temporary file is then gone.
    bool create(const std::string& path, mode_t mode) noexcept;
    bool write(std::string_view bytes) noexcept;
    // Flushes the file to disk and renames it over the path.
    bool commit() noexcept;
    // Removes the temporary file, if there is one.
    void discard() noexcept;
    [[nodiscard]] const std::string& failure() const noexcept { return reason_; }

private:
    bool fail_with_errno(const char* what, int error) noexcept;

    std::string path_;
    std::string temp_;
    int fd_ = -1;
    std::string reason_;
};

} // namespace tarsek::detail

#endif // TARSEK_SRC_FILES_HPP
