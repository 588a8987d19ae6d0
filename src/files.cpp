// Whole files: read at once with reasons named, or written beside their
// target and renamed over it.
#include "files.hpp"
#include "text.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace tarsek::detail {

// Reads a regular file into memory in one call, and replaces a file by writing a hidden temporary
// one in the same directory and renaming it over the target. A ReplacingFile goes through create,
// then write as often as needed, then commit; fd_ and temp_ carry the open temporary file between
// them. A failure on the way records a reason and removes the temporary file. The destructor calls
// discard too, so an object dropped before commit leaves the target alone.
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
    // A regular file would end up with the last label too, so the caller tests S_ISREG first, as
    // read_whole does.
    return S_ISSOCK(mode) ? "a socket" : "a special file";
}

bool read_whole(const std::string& path, std::string& bytes, std::string& why, int& error) noexcept
{
    std::array<char, 256> buffer{};
    const auto failed = [&](const char* what, int number) {
        error = number;
        why = joined({"cannot ", what, " ", path, ": ", system_reason(number, buffer)});
        return false;
    };
    // O_NONBLOCK so that opening a FIFO does not wait for a writer; only a
    // regular file is read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return failed("open", errno);
    }
    struct stat info {};
    // Asks the open descriptor, not the path, so the file judged here is the one read below even
    // if the path is replaced meanwhile.
    bool read = ::fstat(fd, &info) == 0 || failed("read", errno);
    if (read && !S_ISREG(info.st_mode)) {
        error = 0;
        why = joined({path, " is ", kind_of(info.st_mode), ", not a regular file"});
        read = false;
    }
    try {
        bytes.clear();
        while (read) {
            const ssize_t got = ::read(fd, buffer.data(), buffer.size());
            if (got == 0) {
                break;
            }
            if (got < 0) {
                // An interrupted read keeps read true and is tried again; another error stores its
                // reason and turns read false, which ends the loop. bytes then still holds what
                // came before the failure.
                read = errno == EINTR || failed("read", errno);
                continue;
            }
            bytes.append(buffer.data(), static_cast<std::size_t>(got));
        }
    } catch (...) {
        error = ENOMEM;
        why = joined({"cannot hold ", path, " in memory"});
        read = false;
    }
    ::close(fd);
    return read;
}

// The caller hands errno over as a value, because building the text and the close and unlink in
// discard may change it.
bool ReplacingFile::fail_with_errno(const char* what, int error) noexcept
{
    std::array<char, 256> buffer{};
    set_text(reason_, joined({"cannot ", what, " ", path_, ": ", system_reason(error, buffer)}));
    discard();
    return false;
}

bool ReplacingFile::create(const std::string& path, mode_t mode) noexcept
{
    discard();
    set_text(path_, path);
    // Beside the target, so that the final rename stays within one file
    // system; O_EXCL never reuses a file that exists.
    static constexpr std::string_view digits = "0123456789abcdefghijklmnopqrstuvwxyz";
    try {
        // For "out/a.txt" dir is "out/" and name is "a.txt", giving a name such as
        // "out/.a.txt.4k0z81bq.part"; without a slash dir stays empty and the file lands in the
        // current directory.
        const std::size_t slash = path.rfind('/');
        const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
        const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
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
            fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
            if (fd_ >= 0) {
                return true;
            }
            const int error = errno;
            // Cleared before failing, since the name may belong to another file, which discard
            // would otherwise unlink. Only EEXIST leads to another name, for at most 16 attempts.
            temp_.clear();
            if (error != EEXIST) {
                return fail_with_errno("create a temporary file beside", error);
            }
        }
        return fail_with_errno("create a temporary file beside", EEXIST);
    } catch (...) {
        temp_.clear();
        set_text(reason_, "the temporary file's name could not be stored");
        return false;
    }
}

bool ReplacingFile::write(std::string_view bytes) noexcept
{
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail_with_errno("write", errno);
        }
        // The system may take less than it is given: of 10000 bytes with 4096 taken, the remaining
        // 5904 go in the next round.
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

bool ReplacingFile::commit() noexcept
{
    struct stat old {};
    // lstat looks at a symbolic link itself, so no mode is copied through one, and the rename
    // replaces the link. The mask drops the file type: 0100640 becomes 0640.
    if (::lstat(path_.c_str(), &old) == 0 && S_ISREG(old.st_mode) && ::fchmod(fd_, old.st_mode & 07777) != 0) {
        return fail_with_errno("keep the permissions of", errno);
    }
    // Flushed before the rename, so that a crash does not leave the path naming a file whose
    // content had not reached the disk.
    if (::fsync(fd_) != 0) {
        return fail_with_errno("flush", errno);
    }
    const int fd = fd_;
    // Forgotten before the close, because a failed close leads to discard, which would close the
    // same number again.
    fd_ = -1;
    if (::close(fd) != 0) {
        return fail_with_errno("close", errno);
    }
    if (::rename(temp_.c_str(), path_.c_str()) != 0) {
        const int error = errno;
        std::array<char, 256> buffer{};
        set_text(reason_, joined({"cannot rename a temporary file over ", path_, ": ", system_reason(error, buffer)}));
        discard();
        return false;
    }
    temp_.clear();
    return true;
}

void ReplacingFile::discard() noexcept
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
