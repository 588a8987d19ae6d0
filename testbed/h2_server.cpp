#include "h2_server.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace tarsek::testbed {
namespace {

constexpr std::chrono::seconds kStartLimit{10};

bool write_file(const std::string& path, std::string_view bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out.flush());
}

bool accepts(std::uint16_t port)
{
    const Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return fd.ok() && ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// Whether the child has ended, without reaping it: Child does that.
bool ended(pid_t pid)
{
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

} // namespace

std::optional<std::string> H2Server::program()
{
    std::string dirs = "/usr/sbin:/usr/local/sbin";
    if (const char* path = std::getenv("PATH"); path != nullptr) {
        dirs = std::string(path) + ":" + dirs;
    }
    for (std::size_t from = 0; from <= dirs.size();) {
        std::size_t end = dirs.find(':', from);
        end = end == std::string::npos ? dirs.size() : end;
        const std::string candidate = dirs.substr(from, end - from) + "/nghttpd";
        if (end > from && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        from = end + 1;
    }
    return std::nullopt;
}

H2Server::H2Server() : H2Server(Options{}) {}

H2Server::H2Server(const Options& options) : dir_("tarsek-h2"), docroot_(dir_.path() + "/htdocs")
{
    const std::optional<std::string> nghttpd = program();
    if (!nghttpd) {
        throw std::runtime_error("H2Server: no nghttpd program (Debian: apt-get install nghttp2-server)");
    }
    std::filesystem::create_directory(docroot_);
    Credentials credentials = options.credentials;
    if (credentials.cert_pem.empty()) {
        credentials = test_ca().issue({"localhost"}, {"127.0.0.1"});
    }
    const std::string key = dir_.path() + "/key.pem";
    const std::string cert = dir_.path() + "/cert.pem";
    if (!write_file(key, credentials.key_pem) || !write_file(cert, credentials.cert_pem)) {
        throw std::runtime_error("H2Server: cannot write the key and certificate to " + dir_.path());
    }

    // nghttpd cannot report a port it picked, so pick one here and keep it
    // bound (not listening) while nghttpd starts: both sockets set
    // SO_REUSEADDR, so nghttpd may listen on it while no one else takes it.
    const LoopbackSocket reserved = loopback_socket(0, false);
    port_ = reserved.port;
    std::vector<std::string> argv = {*nghttpd, "-v", "-a", "127.0.0.1", "-d", docroot_};
    for (const std::string& trailer : options.trailers) {
        argv.push_back("--trailer=" + trailer);
    }
    argv.insert(argv.end(), {std::to_string(port_), key, cert});
    ChildOptions child_options;
    child_options.stdout_path = dir_.path() + "/log";
    child_options.stderr_to_stdout = true;
    child_ = std::make_unique<Child>(argv, child_options);

    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    while (!accepts(port_)) {
        if (ended(child_->pid()) || std::chrono::steady_clock::now() >= deadline) {
            child_.reset();
            throw std::runtime_error("H2Server: nghttpd did not start on port " + std::to_string(port_) + ": " +
                                     read_file(dir_.path() + "/log").value_or("(no output)"));
        }
        ::poll(nullptr, 0, 10); // a fresh process needs a few milliseconds to listen
    }
}

H2Server::~H2Server() = default; // Child kills its process by PID and reaps it

std::string H2Server::url(std::string_view path) const
{
    std::string url = "https://127.0.0.1:" + std::to_string(port_);
    if (path.empty() || path.front() != '/') {
        url += '/';
    }
    return url.append(path);
}

void H2Server::put(std::string_view path, std::string_view bytes) const
{
    const std::filesystem::path relative = std::filesystem::path(path).relative_path();
    for (const auto& part : relative) {
        if (part == "..") {
            throw std::invalid_argument("H2Server::put: no '..' in " + std::string(path));
        }
    }
    const std::filesystem::path file = std::filesystem::path(docroot_) / relative;
    std::filesystem::create_directories(file.parent_path());
    if (!write_file(file.string(), bytes)) {
        throw std::runtime_error("H2Server::put: cannot write " + file.string());
    }
}

std::string H2Server::log() const
{
    return read_file(dir_.path() + "/log").value_or("");
}

bool H2Server::await_log(std::string_view text, std::chrono::milliseconds timeout) const
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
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
        const std::size_t line_end = std::min(text.find('\n', at), text.size());
        const std::size_t name = text.find(") ", at);
        // A pseudo-header's name starts with a colon, so look past it.
        const std::size_t colon = name == std::string::npos ? name : text.find(": ", name + 3);
        if (colon == std::string::npos || colon >= line_end) {
            continue;
        }
        fields.emplace_back(text.substr(name + 2, colon - name - 2), text.substr(colon + 2, line_end - colon - 2));
    }
    return fields;
}

} // namespace tarsek::testbed
