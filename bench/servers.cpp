// The servers of the cases that measure the client's later operations, each
// tarsek-test-server in a process of its own, started before Google
// Benchmark runs and living through the whole run, and the files those
// cases send.
#include "bench.hpp"
#include "h2_server.hpp"
#include "helpers.hpp"
#include "test_ca.hpp"

#include <fstream>
#include <stdexcept>

namespace tarsek::bench {

namespace {

void start(Bench& b, const std::string& name, const std::vector<std::string>& args)
{
    b.servers[name] = std::make_unique<testbed::ServerProcess>(b.settings.server, args);
}

void write_file(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

} // namespace

void start_case_servers(Bench& b, const std::string& dir)
{
    const Settings& s = b.settings;
    if (s.wants("retries")) {
        start(b, "busy", {"--keep-alive", "--route-busy", "/busy=" + std::to_string(kSmall)});
    }
    if (s.wants("keepalive") || s.wants("batch")) {
        // The run's CA alone, which cafile() trusts.
        b.ca_cert_file = dir + "/ca-cert.pem";
        const auto pem = testbed::read_file(b.ca_file);
        if (!pem) {
            throw std::runtime_error("cannot read " + b.ca_file);
        }
        write_file(b.ca_cert_file, testbed::TestCa::from_pem(*pem).cert_pem());
    }
    if (s.wants("batch")) {
        // One origin over https that keeps its connections, ten over plain
        // http, and nghttpd for HTTP/2, each serving "/small".
        std::vector<std::string> args = b.named_server();
        args.insert(args.end(), {"--keep-alive", "--route", "/small=" + std::to_string(kSmall)});
        start(b, "batch", args);
        for (int i = 0; i < 10; ++i) {
            start(b, "batch-origin-" + std::to_string(i),
                  {"--keep-alive", "--route", "/small=" + std::to_string(kSmall), "--route", "/empty=0"});
        }
        if (testbed::H2Server::program()) {
            testbed::H2Server::Options options;
            options.credentials =
                testbed::TestCa::from_pem(*testbed::read_file(b.ca_file)).issue({kBenchHost}, {"127.0.0.1"});
            b.h2_server = std::make_shared<testbed::H2Server>(options);
            b.h2_server->put("/small", testbed::pattern_body(kSmall));
        }
    }
    if (s.wants("keepalive")) {
        // https with persistent connections, its certificate from the run's
        // CA, which the cafile() of these gets trusts.
        std::vector<std::string> args = b.named_server();
        args.insert(args.end(), {"--keep-alive", "--route", "/small=" + std::to_string(kSmall)});
        start(b, "keepalive", args);
    }
    if (s.wants("redirects")) {
        // Connections that stay open, so that libcurl's own following reuses
        // them: /hop/0 -> /hop/1 -> /hop/2 -> /hop/3 on one server, and
        // /two/0 on it to /two/1 -> /two/2 -> /two/3 on another.
        const std::string small = std::to_string(kSmall);
        start(b, "redirects-b",
              {"--keep-alive", "--route-redirect", "/two/1=/two/2", "--route-redirect", "/two/2=/two/3", "--route",
               "/two/3=" + small});
        start(b, "redirects",
              {"--keep-alive", "--route-redirect", "/hop/0=/hop/1", "--route-redirect", "/hop/1=/hop/2",
               "--route-redirect", "/hop/2=/hop/3", "--route", "/hop/3=" + small, "--route-redirect",
               "/two/0=" + b.url_of("redirects-b", "http", "/two/1")});
    }
    if (s.wants("lines")) {
        std::vector<std::string> args{"--route-lines", "/lines/0=0"};
        for (const std::size_t count : s.header_line_counts()) {
            args.insert(args.end(), {"--route-lines", "/lines/" + std::to_string(count) + "=" + std::to_string(count)});
        }
        start(b, "lines", args);
    }
    if (s.wants("compressed")) {
        start(b, "compressed", compressed_routes(s.json_size()));
    }
    // One server for the large transfers: the body streamed and downloaded
    // on "/", and "/up", which reads and counts a request body and answers
    // "ok".
    if (s.wants("stream") || s.wants("download") || s.wants("post") || s.wants("upload") || s.wants("form")) {
        start(b, "bodies", {"--body-size", std::to_string(s.stream_size()), "--route", "/up=2"});
    }
    if (s.wants("upload") || s.wants("form")) {
        b.upload_file = dir + "/upload.bin";
        write_file(b.upload_file, testbed::pattern_body(s.upload_size()));
    }
}

} // namespace tarsek::bench
