/*
 * Builds the command lines and config files for the proxy programs and leaves starting and
 * stopping them to `ListeningProgram`. Logs, config and certificate live in one temporary
 * directory per `Proxy`. For https two programs run in a chain: the plain proxy starts first,
 * because its port goes into the command line of the TLS front, and clients are then sent to the
 * front.
 */
#include "proxies.hpp"

#include <stdexcept>

namespace tarsek::testbed {
namespace {

std::string tinyproxy_config(const Proxy::Options& options, std::uint16_t port, const std::string& log)
{
    std::string config = "Port " + std::to_string(port) +
                         "\n"
                         "Listen 127.0.0.1\n"
                         "Bind " +
                         kProxiedFrom +
                         "\n"
                         "Timeout 600\n"
                         "MaxClients 100\n"
                         "LogLevel Connect\n"
                         "LogFile \"" +
                         log + "\"\n";
    if (!options.user.empty()) {
        config += "BasicAuth " + options.user + " " + options.password + "\n";
    }
    for (const std::uint16_t allowed : options.connect_ports) {
        config += "ConnectPort " + std::to_string(allowed) + "\n";
    }
    return config;
}

} // namespace

// Returns the message for the first program not found, or nothing when the kind can run; https
// needs tinyproxy and socat both.
std::optional<std::string> Proxy::missing(Kind kind)
{
    const auto need = [](const char* program, const char* package) -> std::optional<std::string> {
        if (ListeningProgram::find(program)) {
            return std::nullopt;
        }
        return std::string("no ") + program + " program (Debian: apt-get install " + package + ")";
    };
    if (kind == Kind::socks5) {
        return need("microsocks", "microsocks");
    }
    if (auto none = need("tinyproxy", "tinyproxy")) {
        return none;
    }
    return kind == Kind::https ? need("socat", "socat") : std::nullopt;
}

Proxy::Proxy(const Options& options) : kind_(options.kind)
{
    const std::string dir = dir_.path();
    if (options.kind == Kind::socks5) {
        // The lambda is called inside the `ListeningProgram` constructor, so its references to
        // `options` and `dir` are still valid when it runs.
        proxy_ = std::make_unique<ListeningProgram>(
            "microsocks", "microsocks",
            [&](const std::string& program, std::uint16_t port) {
                std::vector<std::string> argv = {program, "-i",        "127.0.0.1", "-p", std::to_string(port),
                                                 "-b",    kProxiedFrom};
                if (!options.user.empty()) {
                    argv.insert(argv.end(), {"-u", options.user, "-P", options.password});
                }
                return argv;
            },
            dir + "/microsocks.out");
        return;
    }
    proxy_ = std::make_unique<ListeningProgram>(
        "tinyproxy", "tinyproxy",
        [&](const std::string& program, std::uint16_t port) {
            // Written here because the port is known only once `ListeningProgram` has picked one,
            // and the file must exist before the program starts.
            write_file(dir + "/tinyproxy.conf", tinyproxy_config(options, port, dir + "/tinyproxy.log"));
            // -d keeps tinyproxy in the foreground. If it went into the background, the started
            // process would end, which `ListeningProgram` takes as a failed start.
            return std::vector<std::string>{program, "-d", "-c", dir + "/tinyproxy.conf"};
        },
        dir + "/tinyproxy.out");
    if (options.kind == Kind::https) {
        const Credentials credentials = test_ca().issue({"localhost"}, {"127.0.0.1"});
        // socat reads both the certificate and its key from the one file named by cert=.
        write_file(dir + "/front.pem", credentials.cert_pem + credentials.key_pem);
        const std::string onward = "TCP:127.0.0.1:" + std::to_string(proxy_->port());
        front_ = std::make_unique<ListeningProgram>(
            "socat", "socat",
            [&](const std::string& program, std::uint16_t port) {
                // -T: a relay idle for a minute ends, so that none outlives
                // its test for long.
                return std::vector<std::string>{program, "-T", "60",
                                                "OPENSSL-LISTEN:" + std::to_string(port) +
                                                    ",bind=127.0.0.1,reuseaddr,fork,verify=0,cert=" + dir +
                                                    "/front.pem",
                                                onward};
            },
            dir + "/socat.out");
    }
}

// Members go in reverse order of declaration: the front, the proxy, then the directory that holds
// their files.
Proxy::~Proxy() = default; // each program is killed by its PID

std::uint16_t Proxy::port() const
{
    return front_ ? front_->port() : proxy_->port();
}

std::string Proxy::url(std::string_view login, std::string_view scheme) const
{
    if (scheme.empty()) {
        scheme = kind_ == Kind::http ? "http" : kind_ == Kind::https ? "https" : "socks5";
    }
    std::string url(scheme);
    url += "://";
    if (!login.empty()) {
        url.append(login).push_back('@');
    }
    return url + "127.0.0.1:" + std::to_string(port());
}

std::string Proxy::log() const
{
    // Empty for microsocks, which writes to a file of another name.
    return read_file(dir_.path() + "/tinyproxy.log").value_or("");
}

} // namespace tarsek::testbed
