// A file's identity and version as stat() tells them, so that a file
// rewritten or replaced since it was last read can be told apart.
#ifndef TARSEK_SRC_FILE_STAMP_HPP
#define TARSEK_SRC_FILE_STAMP_HPP

#include "tarsek/curl.hpp"

#include <string>

namespace tarsek::detail {

// The stamp of the file at `path` now; all zero when it cannot be read.
FileStamp stamp_of(const std::string& path) noexcept;

} // namespace tarsek::detail

#endif // TARSEK_SRC_FILE_STAMP_HPP
