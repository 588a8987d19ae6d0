// tarsek-test-server: the test server as a program, for tests and
// benchmarks that need the server in a process of its own (so that its CPU
// time is not the client's, or so that OpenSSL is not set up in the client's
// process first), and for trying the client by hand.
#include "encoding.hpp"
#include "helpers.hpp"
#include "test_ca.hpp"
#include "test_server.hpp"

#include <csignal>
#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iterator>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

// Turns the command line into routes and options for one TestServer, then keeps the process alive
// until it is told to stop. main first parses every argument into plain local lists, so a usage
// mistake ends the process before a signal is blocked or a server exists. It then blocks the stop
// signals, settles the CA, issues the certificate, builds the server and registers the routes. The
// ready line comes after all of that, so a parent process can wait for it before connecting. Bad
// usage exits with 2, a failure while running with 1.
constexpr const char* kUsage =
    "usage: tarsek-test-server [--https-port N] [--http-port N] [--name DNS]... [--body-size BYTES]\n"
    "                          [--delay-ms MS] [--route PATH=BYTES]... [--ca-file FILE] [--ca-out FILE]\n"
    "                          [--keep-alive] [--route-redirect PATH=LOCATION]... [--route-lines PATH=COUNT]...\n"
    "                          [--route-json PATH=BYTES]... [--route-encoded PATH=CODING:BYTES]...\n"
    "                          [--route-busy PATH=BYTES]...\n"
    "\n"
    "Serves GET / on 127.0.0.1 over HTTPS and plain HTTP, one request per connection, with\n"
    "the test bed's body pattern. Prints 'ready https=PORT http=PORT' once listening, runs\n"
    "until standard input reaches EOF or SIGTERM/SIGINT arrives, then prints 'requests N'.\n"
    "Any route answers any method; a request body is read and counted, never kept.\n"
    "\n"
    "  --https-port N      HTTPS port (default 0: any free port)\n"
    "  --http-port N       plain-HTTP port (default 0: any free port)\n"
    "  --name DNS          a DNS name for the certificate; repeatable (default localhost);\n"
    "                      127.0.0.1 is always included\n"
    "  --body-size BYTES   size of the body of / (default 1024); K, M or G suffix for KiB,\n"
    "                      MiB, GiB\n"
    "  --delay-ms MS       wait this long before answering / (default 0)\n"
    "  --route PATH=BYTES  also serve PATH with a body of BYTES, at once; repeatable\n"
    "  --ca-file FILE      sign the certificate with the CA in FILE (certificate and key,\n"
    "                      PEM, as TestCa::pem() writes them) instead of a fresh one\n"
    "  --ca-out FILE       write the CA certificate (PEM) to FILE\n"
    "  --keep-alive        serve request after request on a connection (HTTP/1.1\n"
    "                      persistent connections)\n"
    "  --route-redirect PATH=LOCATION\n"
    "                      answer PATH with a 302 to LOCATION and an empty body; repeatable\n"
    "  --route-lines PATH=COUNT\n"
    "                      serve PATH with a 1 KiB body after COUNT short header lines\n"
    "                      (\"a: \", 5 bytes each); repeatable\n"
    "  --route-json PATH=BYTES\n"
    "                      serve PATH with a JSON-like text body of BYTES; repeatable\n"
    "  --route-busy PATH=BYTES\n"
    "                      serve PATH with a body of BYTES, but answer every third request\n"
    "                      to it with 503 and the body \"busy\"; repeatable\n"
    "  --route-encoded PATH=CODING:BYTES\n"
    "                      serve PATH with the same JSON-like body of BYTES, encoded with\n"
    "                      CODING (gzip, deflate, br or zstd) and sent with that\n"
    "                      Content-Encoding (whatever the request accepts); repeatable\n";

// Called only while arguments are parsed, so exiting here skips no server shutdown. The option
// parsers rely on [[noreturn]]: they go on to use the value they have just checked without
// returning an error themselves.
[[noreturn]] void bad_usage(const std::string& message)
{
    std::fprintf(stderr, "tarsek-test-server: %s\n\n%s", message.c_str(), kUsage);
    std::exit(2);
}

// False unless `text` is all decimal digits and the value is at most `max`.
template <class T>
bool parse_number(std::string_view text, T max, T& value)
{
    // from_chars takes no leading blank or plus sign and stops at the first character that is not
    // a digit. Comparing end with the end of the text therefore rejects "80x", which would
    // otherwise pass as 80. A value too large for T comes back as an error in ec.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && ec == std::errc() && end == text.data() + text.size() && value <= max;
}

// T sets the width that is parsed and max the limit the option allows. With std::uint16_t, "70000"
// already fails in from_chars because it does not fit the type; for wider types the comparison
// with max does the work.
template <class T>
T number_option(std::string_view option, std::string_view text, T max)
{
    T value{};
    if (!parse_number(text, max, value)) {
        bad_usage(std::string(option) + " wants a number from 0 to " + std::to_string(max) + ", not '" +
                  std::string(text) + "'");
    }
    return value;
}

// Strips one suffix letter, parses the rest and multiplies. "64K" gives scale 1024 and digits
// "64", so 65536. "K" alone leaves no digits and is refused, and so is "64KB", because its last
// letter is no known suffix and stays in the digits.
std::size_t size_option(std::string_view option, std::string_view text)
{
    std::size_t scale = 1;
    std::string_view digits = text;
    if (!digits.empty()) {
        switch (digits.back()) {
        case 'K':
        case 'k': scale = std::size_t{1} << 10; break;
        case 'M':
        case 'm': scale = std::size_t{1} << 20; break;
        case 'G':
        case 'g': scale = std::size_t{1} << 30; break;
        default: break;
        }
        if (scale != 1) {
            digits.remove_suffix(1);
        }
    }
    std::size_t value = 0;
    // Dividing the limit by scale before parsing means the multiplication in the return statement
    // cannot wrap around. With G the largest number accepted is the size_t maximum divided by
    // 1073741824, rounded down.
    if (!parse_number(digits, std::numeric_limits<std::size_t>::max() / scale, value)) {
        bad_usage(std::string(option) + " wants a byte count with an optional K, M or G suffix, not '" +
                  std::string(text) + "'");
    }
    return value * scale;
}

// PATH=VALUE, with PATH starting with '/'.
std::pair<std::string, std::string_view> route_option(std::string_view option, std::string_view text)
{
    // The first '=' splits the text, so a path cannot contain one but the value can: "/a=/b?x=1"
    // gives "/a" and "/b?x=1". An empty value is let through here and left to the caller to judge.
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos || text.substr(0, 1) != "/") {
        bad_usage(std::string(option) + " wants PATH=VALUE with PATH starting with '/', not '" + std::string(text) +
                  "'");
    }
    // The path is copied, but the value is still a view into the caller's text. That holds in main
    // because the text is an argv string, which lasts as long as the program.
    return {std::string(text.substr(0, equals)), text.substr(equals + 1)};
}

// Text shaped like a JSON API's answer, `size` bytes exactly: an array of
// small records whose numbers and names vary as real ones do, padded with
// blanks before the closing bracket.
std::string json_like(std::size_t size)
{
    static constexpr std::string_view kinds[] = {"book", "lamp", "chair", "kettle", "radio", "bicycle"};
    // The brackets and the line break before the closing one take three bytes, so shorter sizes
    // cannot hold the frame and get blanks only. Size 0 gives an empty string.
    if (size < 3) {
        std::string blanks(size, ' ');
        return blanks;
    }
    std::string body = "[";
    for (std::size_t id = 1;; ++id) {
        // Everything is computed from id, so the same size gives the same text on every run.
        // Record 1 has name "item 7919", kind "lamp", price 0.23 and stock 61. Adding 10 to the
        // remainder keeps the cents between 10 and 99, so they have two digits without padding.
        const std::string record =
            std::string(id > 1 ? ",\n" : "\n") + R"({"id":)" + std::to_string(id) + R"(,"name":"item )" +
            std::to_string(id * 7919 % 100000) + R"(","kind":")" + std::string(kinds[id % std::size(kinds)]) +
            R"(","price":)" + std::to_string(id * 37 % 10000 / 100) + "." + std::to_string(10 + id * 13 % 90) +
            R"(,"stock":)" + std::to_string(id * 61 % 500) + R"(,"active":)" + (id % 3 == 0 ? "false" : "true") + "}";
        // The 2 reserves room for the final line break and bracket. The first record is 80 bytes
        // long, so 83 is the smallest size that holds one: 1 for the opening bracket, 80 and 2.
        if (body.size() + record.size() + 2 > size) {
            break;
        }
        body += record;
    }
    // The subtraction cannot go below zero: body starts at one byte with size at least 3, and the
    // loop adds a record only if two bytes stay free. For size 50 this appends 47 blanks after the
    // opening bracket.
    body.append(size - 2 - body.size(), ' ');
    return body + "\n]";
}

} // namespace

int main(int argc, char** argv)
{
    tarsek::testbed::TestServer::Options options;
    std::vector<std::string> names;
    std::size_t body_size = 1024;
    unsigned long delay_ms = 0;
    std::vector<std::pair<std::string, std::size_t>> routes;
    std::vector<std::pair<std::string, std::string>> redirects;
    std::vector<std::pair<std::string, std::size_t>> line_routes;
    std::vector<std::pair<std::string, std::size_t>> json_routes;
    struct EncodedRoute {
        std::string path;
        tarsek::testbed::Encoding encoding;
        std::size_t size;
    };
    std::vector<EncodedRoute> encoded_routes;
    std::vector<std::pair<std::string, std::size_t>> busy_routes;
    std::string ca_file;
    std::string ca_out;

    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        // Arguments are handled from left to right, so help is printed only if no earlier argument
        // was refused.
        if (option == "--help" || option == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (option == "--keep-alive") {
            options.keep_alive = true;
            continue;
        }
        // These are the options that take a value. The list must stay in step with the chain of
        // branches below, whose final else treats whatever is left as --ca-out: a name added here
        // without its own branch would end up there.
        static constexpr std::string_view known[] = {
            "--https-port", "--http-port",     "--name",      "--body-size",      "--delay-ms",
            "--route",      "--ca-file",       "--ca-out",    "--route-redirect", "--route-lines",
            "--route-json", "--route-encoded", "--route-busy"};
        if (std::find(std::begin(known), std::end(known), option) == std::end(known)) {
            bad_usage("unknown argument '" + std::string(option) + "'");
        }
        if (i + 1 >= argc) {
            bad_usage(std::string(option) + " needs a value");
        }
        // Advancing i consumes the value, so the loop does not look at it as an option. A value
        // that starts with dashes is taken as it is.
        const std::string_view value = argv[++i];
        if (option == "--https-port") {
            options.https_port = number_option<std::uint16_t>(option, value, 65535);
        } else if (option == "--http-port") {
            options.http_port = number_option<std::uint16_t>(option, value, 65535);
        } else if (option == "--name") {
            if (value.empty()) {
                bad_usage("--name needs a non-empty DNS name");
            }
            names.emplace_back(value);
        } else if (option == "--body-size") {
            body_size = size_option(option, value);
        } else if (option == "--delay-ms") {
            // The limit is one day, 86400000 ms.
            delay_ms = number_option<unsigned long>(option, value, 24UL * 3600 * 1000);
        } else if (option == "--route") {
            const std::size_t equals = value.find('=');
            if (equals == std::string_view::npos || value.substr(0, 1) != "/") {
                bad_usage("--route wants PATH=BYTES with PATH starting with '/', not '" + std::string(value) + "'");
            }
            routes.emplace_back(value.substr(0, equals), size_option(option, value.substr(equals + 1)));
        } else if (option == "--route-redirect") {
            auto [path, location] = route_option(option, value);
            redirects.emplace_back(std::move(path), location);
        } else if (option == "--route-lines") {
            auto [path, count] = route_option(option, value);
            line_routes.emplace_back(std::move(path), number_option<std::size_t>(option, count, 1'000'000));
        } else if (option == "--route-json") {
            auto [path, size] = route_option(option, value);
            json_routes.emplace_back(std::move(path), size_option(option, size));
        } else if (option == "--route-encoded") {
            auto [path, coded] = route_option(option, value);
            const std::size_t colon = coded.find(':');
            // Without a colon, substr(0, npos) is the whole text, so the lookup is harmless and
            // the check below rejects the missing colon. For "/z=gzip:64K" the coding is "gzip"
            // and the size text "64K", which becomes 65536.
            const auto encoding = tarsek::testbed::encoding_named(coded.substr(0, colon));
            if (colon == std::string_view::npos || !encoding) {
                bad_usage("--route-encoded wants PATH=CODING:BYTES with CODING gzip, deflate, br or zstd, not '" +
                          std::string(value) + "'");
            }
            encoded_routes.push_back({std::move(path), *encoding, size_option(option, coded.substr(colon + 1))});
        } else if (option == "--route-busy") {
            auto [path, size] = route_option(option, value);
            busy_routes.emplace_back(std::move(path), size_option(option, size));
        } else if (option == "--ca-file") {
            ca_file = value;
        } else {
            ca_out = value;
        }
    }
    // localhost is only a fallback: once a --name is given, the certificate carries localhost only
    // if that is named too.
    if (names.empty()) {
        names.emplace_back("localhost");
    }

    // Signals are taken through a signalfd; blocking them here, before any
    // thread starts, keeps them away from the server's threads.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    // Blocking is also what makes the signalfd work. An unblocked SIGTERM would take its default
    // action and end the process before the request count is printed.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    const tarsek::testbed::Fd signal_fd(signalfd(-1, &stop_signals, SFD_CLOEXEC));
    if (!signal_fd.ok()) {
        std::fprintf(stderr, "tarsek-test-server: signalfd: %s\n", tarsek::testbed::errno_text(errno).c_str());
        return 1;
    }

    try {
        // The CA has to be final before issue() is called, so that the certificate the server
        // presents and the one written by --ca-out come from the same CA.
        tarsek::testbed::TestCa ca;
        if (!ca_file.empty()) {
            const auto pem = tarsek::testbed::read_file(ca_file);
            if (!pem) {
                std::fprintf(stderr, "tarsek-test-server: cannot read %s\n", ca_file.c_str());
                return 1;
            }
            ca = tarsek::testbed::TestCa::from_pem(*pem);
        }
        options.credentials = ca.issue(names, {"127.0.0.1"});
        options.record_requests = false; // nobody reads them; they would only grow
        options.record_bodies = false;   // request bodies are read and counted, never kept
        // options is moved from here, so every setting must be in place before this line.
        tarsek::testbed::TestServer server(std::move(options));
        // The delay belongs to this one reply; the routes added below are set up without any.
        server.route("/", tarsek::testbed::Reply::ok(tarsek::testbed::pattern_body(body_size))
                              .with_delay(std::chrono::milliseconds(delay_ms)));
        for (auto& [path, size] : routes) {
            server.route(path, tarsek::testbed::Reply::ok(tarsek::testbed::pattern_body(size)));
        }
        for (auto& [path, location] : redirects) {
            server.route(path, tarsek::testbed::Reply::redirect(location, {}));
        }
        for (auto& [path, count] : line_routes) {
            tarsek::testbed::Reply reply = tarsek::testbed::Reply::ok(tarsek::testbed::pattern_body(1024));
            // assign replaces the whole header list with COUNT copies of a header that has an
            // empty value. Each is sent as "a: " plus the line ending, so a COUNT of 1000 makes
            // 5000 bytes of header lines.
            reply.headers.assign(count, {"a", ""});
            server.route(path, std::move(reply));
        }
        for (auto& [path, size] : json_routes) {
            server.route(path, tarsek::testbed::Reply::ok(json_like(size)));
        }
        for (auto& [path, size] : busy_routes) {
            const tarsek::testbed::Reply ok = tarsek::testbed::Reply::ok(tarsek::testbed::pattern_body(size));
            // The order of the three replies makes the pattern: requests 1 and 2 get the body,
            // request 3 gets the 503, and request 4 starts over.
            server.script(path, {ok, ok, tarsek::testbed::Reply::status_with(503, "busy")}, true);
        }
        // size counts the JSON text before encoding, so the body sent usually has another length.
        // Encoding happens once here, at start-up, and adds nothing to the time of a request.
        for (const auto& [path, encoding, size] : encoded_routes) {
            server.route(path,
                         tarsek::testbed::Reply::ok(tarsek::testbed::encode(json_like(size), encoding))
                             .with_header("Content-Encoding", std::string(tarsek::testbed::encoding_token(encoding))));
        }

        // The file is written before the ready line, so a parent that waits for that line can then
        // read the certificate.
        if (!ca_out.empty()) {
            tarsek::testbed::write_file(ca_out, ca.cert_pem());
        }

        std::printf("ready https=%u http=%u\n", unsigned{server.https_port()}, unsigned{server.http_port()});
        // stdout is fully buffered when it is a pipe. Without the flush the ready line would sit
        // in the buffer while the loop below blocks, and a waiting parent would not see it.
        std::fflush(stdout);

        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {signal_fd.get(), POLLIN, 0}};
        for (;;) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                break;
            }
            // The signal is looked at before stdin, so a stop request wins even while input keeps
            // arriving. It needs no reading, because the process is about to end.
            if (fds[1].revents != 0) {
                break;
            }
            if (fds[0].revents == 0) {
                continue;
            }
            char buffer[4096];
            // Input is read only to be thrown away, since a readable stdin left unread would make
            // poll return at once again and again. When only a hang-up or error is reported, n is
            // set to 0 without a read and the loop ends as at EOF.
            const ssize_t n = (fds[0].revents & POLLIN) != 0 ? ::read(STDIN_FILENO, buffer, sizeof buffer) : 0;
            if (n > 0 || (n < 0 && (errno == EINTR || errno == EAGAIN))) {
                continue;
            }
            break; // EOF, hang-up or a stdin that is not there
        }
        // Reached after a signal, EOF or a failed poll alike. No flush is needed, as returning
        // from main flushes stdout.
        std::printf("requests %zu\n", server.request_count());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tarsek-test-server: %s\n", e.what());
        return 1;
    }
    return 0;
}
