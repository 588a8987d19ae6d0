// A file's identity and version as stat() tells them, so that a file
// rewritten or replaced since it was last read can be told apart; and the
// check that keeps libcurl from trusting a CA file as it was before.
#ifndef TARSEK_SRC_FILE_STAMP_HPP
#define TARSEK_SRC_FILE_STAMP_HPP

#include "tarsek/curl.hpp"

#include <curl/curl.h>

#include <string>

namespace tarsek::detail {

// The stamp of the file at `path` now; all zero when it cannot be read.
FileStamp stamp_of(const std::string& path) noexcept;

// What a hop's check of its CA file needs: the file, and the stamps of the
// multi handle it runs on.
struct CaCheck {
    CaStamps* stamps = nullptr;
    const std::string* cafile = nullptr;
};

// libcurl keeps the store parsed from a CA file in the multi handle for a
// day, by the file's name: a file rewritten since would go on being trusted
// as it was. Each new TLS connection of the hop on `handle` compares the
// file with its stamp when first read there, and one that changed is read
// afresh for that connection (and every later one). The file is looked at
// only when a connection is made, never when one is reused; where libcurl
// has no TLS set-up callback, the hop reads the file afresh anyway.
// `check` must outlive the hop.
void check_ca_file(CURL* handle, CaCheck& check) noexcept;

} // namespace tarsek::detail

#endif // TARSEK_SRC_FILE_STAMP_HPP
