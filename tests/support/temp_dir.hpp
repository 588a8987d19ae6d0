// A scratch directory for a test, removed with everything in it, and reading
// a file back whole.
#ifndef TARSEK_TESTBED_TEMP_DIR_HPP
#define TARSEK_TESTBED_TEMP_DIR_HPP

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>

namespace tarsek::testbed {

// Empty path() when the directory could not be made.
class TempDir {
public:
    TempDir()
    {
        std::string templ = (std::filesystem::temp_directory_path() / "tarsek-sandbox-test.XXXXXX").string();
        if (::mkdtemp(templ.data()) != nullptr)
            path_ = templ;
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir()
    {
        std::error_code ec;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// The whole file, or nothing when it cannot be opened.
inline std::optional<std::string> slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace tarsek::testbed

#endif
