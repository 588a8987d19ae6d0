/*
 * Runs nghttpd over a temporary directory that holds its key, certificate, log and document root.
 * The constructor writes the credentials before starting the program, whose command line names
 * them. After that the object talks to the server through files alone: put() adds documents to
 * serve, while await_log() and request_headers() work on the text log() reads afresh from disk.
 */
#include "h2_server.hpp"
#include "listening_program.hpp"

#include <poll.h>

#include <filesystem>
#include <stdexcept>

namespace tarsek::testbed {

std::optional<std::string> H2Server::program()
{
    return ListeningProgram::find("nghttpd");
}

H2Server::H2Server() : H2Server(Options{}) {}

H2Server::H2Server(const Options& options) : dir_("tarsek-h2"), docroot_(dir_.path() + "/htdocs")
{
    std::filesystem::create_directory(docroot_);
    Credentials credentials = options.credentials;
    // Only the certificate is tested: a key given without one is replaced along with it.
    if (credentials.cert_pem.empty()) {
        credentials = test_ca().issue({"localhost"}, {"127.0.0.1"});
    }
    const std::string key = dir_.path() + "/key.pem";
    const std::string cert = dir_.path() + "/cert.pem";
    write_file(key, credentials.key_pem); // throws when it cannot
    write_file(cert, credentials.cert_pem);

    child_ = std::make_unique<ListeningProgram>(
        "nghttpd", "nghttp2-server",
        [&](const std::string& nghttpd, std::uint16_t port) {
            std::vector<std::string> argv = {nghttpd, "-v", "-a", "127.0.0.1", "-d", docroot_};
            for (const std::string& trailer : options.trailers) {
                argv.push_back("--trailer=" + trailer);
            }
            // nghttpd takes these by position, after the options: port, private key, certificate.
            argv.insert(argv.end(), {std::to_string(port), key, cert});
            return argv;
        },
        dir_.path() + "/log");
}

// Members are destroyed in reverse order, so child_ goes before dir_ removes the files the program
// is using.
H2Server::~H2Server() = default; // the program is killed by its PID

std::uint16_t H2Server::port() const
{
    return child_->port();
}

std::string H2Server::url(std::string_view path) const
{
    std::string url = "https://127.0.0.1:" + std::to_string(port());
    if (path.empty() || path.front() != '/') {
        url += '/';
    }
    return url.append(path);
}

void H2Server::put(std::string_view path, std::string_view bytes) const
{
    // Dropping the root matters: appending an absolute path with `/` would replace the document
    // root, not extend it. "/dir/name" becomes "dir/name".
    const std::filesystem::path relative = std::filesystem::path(path).relative_path();
    for (const auto& part : relative) {
        // Compared by whole component, so a name like "a..b" is allowed.
        if (part == "..") {
            throw std::invalid_argument("H2Server::put: no '..' in " + std::string(path));
        }
    }
    const std::filesystem::path file = std::filesystem::path(docroot_) / relative;
    std::filesystem::create_directories(file.parent_path());
    write_file(file.string(), bytes);
}

std::string H2Server::log() const
{
    return read_file(dir_.path() + "/log").value_or("");
}

bool H2Server::await_log(std::string_view text, std::chrono::milliseconds timeout) const
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Searched before the clock is checked, so a zero timeout still looks once. Text logged
        // before the call counts too.
        if (log().find(text) != std::string::npos) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        ::poll(nullptr, 0, 10); // nghttpd writes its log as it goes; nothing to wait on
    }
}

// Lines like "[id=1] [  0.003] recv (stream_id=1) :path: /a".
HeaderLines H2Server::request_headers() const
{
    HeaderLines fields;
    const std::string text = log();
    const std::string_view marker = "] recv (stream_id=";
    for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
        // The last line may have no newline yet; it then ends where the text does.
        const std::size_t line_end = std::min(text.find('\n', at), text.size());
        const std::size_t name = text.find(") ", at);
        // A pseudo-header's name starts with a colon, so look past it.
        const std::size_t colon = name == std::string::npos ? name : text.find(": ", name + 3);
        // The searches run over the whole text, so a hit at or past line_end belongs to a later
        // line and this one holds no field.
        if (colon == std::string::npos || colon >= line_end) {
            continue;
        }
        // In the line above, `name` is at the ")" and `colon` at the one after "path", which gives
        // ":path" and "/a".
        fields.emplace_back(text.substr(name + 2, colon - name - 2), text.substr(colon + 2, line_end - colon - 2));
    }
    return fields;
}

} // namespace tarsek::testbed
