// tarsek-bench: the client and the driver measured against the raw-libcurl
// floor (floor.hpp), every product figure next to the floor's from the same
// run, printed as one markdown table on stdout (progress goes to stderr).
//
//   tarsek-bench [--smoke] [--instructions] [--only CASE,...]
//
// Cases: small (1 KiB gets, checks off and on), keepalive (verified gets on
// a kept connection), redirects (a 3-hop chain), large (throughput), stream
// (to a counting sink), download (to a file, beside curl -o), memory (peak
// RSS per body), compressed (each coding, beside libcurl decoding, and
// against not encoded), post (from memory),
// upload (from a file), form (a one-file Form, beside curl -F), batch (many gets on one thread, beside threads and
// curl --parallel), retries (a batch retrying 503s, beside urllib3), driver
// (four overlapping fetches), headers (header()
// appends), lines (response header lines read), instructions (callgrind;
// only with --instructions). --smoke runs each case once with tiny sizes,
// instructions included, and judges nothing.
//
// Servers never run in this process: the CPU time measured (process CPU,
// all threads) is the client's alone. As root the whole run happens in a
// network + mount namespace of its own, where a test host name maps to
// 127.0.0.1 and the system CA bundle also trusts this run's test CA.
#include "bench.hpp"
#include "helpers.hpp"
#include "sandbox.hpp"
#include "test_ca.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

#ifndef TARSEK_TEST_SERVER_PATH
#error "TARSEK_TEST_SERVER_PATH must name the tarsek-test-server program"
#endif

namespace {

namespace tb = tarsek::bench;

// The cases in table order: register before Google Benchmark runs, report
// after it (memory and instructions run their own children then).
struct Case {
    const char* name;
    void (*register_runs)(const tb::Bench&);
    void (*report)(tb::Bench&);
};
constexpr std::array<Case, 17> kCases{{
    {"small", tb::register_small, tb::report_small},
    {"keepalive", tb::register_keepalive, tb::report_keepalive},
    {"redirects", tb::register_redirects, tb::report_redirects},
    {"large", tb::register_large, tb::report_large},
    {"stream", tb::register_stream, tb::report_stream},
    {"download", nullptr, tb::report_download},
    {"memory", nullptr, tb::report_memory},
    {"compressed", tb::register_compressed, tb::report_compressed},
    {"post", tb::register_post, tb::report_post},
    {"upload", tb::register_upload, tb::report_upload},
    {"form", tb::register_form, tb::report_form},
    {"batch", tb::register_batch, tb::report_batch},
    {"retries", nullptr, tb::report_retries},
    {"driver", tb::register_driver, tb::report_driver},
    {"headers", tb::register_headers, tb::report_headers},
    {"lines", tb::register_lines, tb::report_lines},
    {"instructions", nullptr, tb::report_instructions},
}};

// Throws std::invalid_argument for an argument it does not know.
tb::Settings parse(int argc, char** argv)
{
    tb::Settings s;
    s.server = TARSEK_TEST_SERVER_PATH;
    s.client = TARSEK_BENCH_CLIENT_PATH;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--smoke") {
            s.smoke = true;
        } else if (arg == "--instructions") {
            s.instructions = true;
        } else if (arg == "--only" && i + 1 < argc) {
            std::stringstream list(argv[++i]);
            for (std::string item; std::getline(list, item, ',');) {
                if (std::none_of(kCases.begin(), kCases.end(), [&](const Case& c) { return item == c.name; })) {
                    throw std::invalid_argument("unknown case '" + item + "'");
                }
                s.only.insert(item);
            }
        } else {
            throw std::invalid_argument("unknown argument '" + arg + "'");
        }
    }
    return s;
}

std::string machine_line()
{
    std::ifstream cpu("/proc/cpuinfo");
    std::string model = "unknown CPU";
    for (std::string line; std::getline(cpu, line);) {
        if (line.rfind("model name", 0) == 0) {
            model = line.substr(line.find(':') + 2);
            break;
        }
    }
    std::ifstream mem("/proc/meminfo");
    std::string key;
    long kib = 0;
    mem >> key >> kib;
    cpu_set_t usable;
    CPU_ZERO(&usable);
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    const int cpus =
        ::sched_getaffinity(0, sizeof usable, &usable) == 0 ? CPU_COUNT(&usable) : static_cast<int>(online);
    return "nproc " + std::to_string(cpus) + (cpus != online ? " (of " + std::to_string(online) + " online)" : "") +
           ", " + model + ", " + tb::format("%.1f GiB", static_cast<double>(kib) / (1 << 20)) + " memory";
}

// The CA file the servers sign with, the capath directory, and the servers
// that live through the whole run (the driver's start per run: each needs
// its own delay on the fixed address).
void start_servers(tb::Bench& b, const tarsek::testbed::TestCa& ca, const std::string& dir)
{
    b.ca_file = dir + "/ca.pem";
    tarsek::testbed::write_file(b.ca_file, ca.pem());
    if (b.trusted && b.settings.wants("small")) {
        b.capath_dir = dir + "/capath";
        std::filesystem::create_directory(b.capath_dir);
        if (auto failed = tb::fill_ca_directory(b.capath_dir, ca.cert_pem())) {
            throw std::runtime_error(*failed);
        }
    }
    if (b.settings.wants("small")) {
        std::vector<std::string> args = b.named_server();
        args.insert(args.end(), {"--route", "/small=" + std::to_string(tb::kSmall)});
        b.small_server = std::make_unique<tarsek::testbed::ServerProcess>(b.settings.server, args);
    }
    // One process per large body: each serves only its own.
    if (b.settings.wants("large") || b.settings.wants("memory")) {
        for (const std::size_t size : b.settings.large_sizes()) {
            b.large_servers.push_back(std::make_unique<tarsek::testbed::ServerProcess>(
                b.settings.server, std::vector<std::string>{"--body-size", std::to_string(size)}));
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    tb::Settings parsed;
    try {
        parsed = parse(argc, argv);
    } catch (const std::invalid_argument& e) {
        (void)std::fprintf(stderr, "%s: %s\nusage: %s [--smoke] [--instructions] [--only CASE,...]\ncases:", argv[0],
                           e.what(), argv[0]);
        for (const Case& c : kCases) {
            (void)std::fprintf(stderr, " %s", c.name);
        }
        (void)std::fprintf(stderr, "\n");
        return 2;
    }
    const tb::Settings settings = parsed;

    // Nothing below may leave loopback through a proxy named in the
    // environment; children inherit this. Still single-threaded here.
    ::setenv("no_proxy", "*", 1); // NOLINT(concurrency-mt-unsafe)
    ::setenv("NO_PROXY", "*", 1); // NOLINT(concurrency-mt-unsafe)

    // Single-threaded while it enters the sandbox: namespaces are per
    // thread.
    const tarsek::testbed::TestCa ca("tarsek bench CA");
    bool trusted = false;
    std::string untrusted_reason;
    if (::geteuid() != 0) {
        untrusted_reason = "not root";
    } else {
        tarsek::testbed::SandboxConfig sandbox;
        sandbox.hosts = {{"127.0.0.1", tb::kBenchHost}, {"127.0.0.1", "example.com"}};
        sandbox.extra_ca_pem = ca.cert_pem();
        if (auto failed = tarsek::testbed::enter_sandbox(sandbox)) {
            untrusted_reason = *failed;
        } else {
            trusted = true;
        }
    }

    const auto started = std::chrono::steady_clock::now();
    tb::Bench b(settings);
    b.trusted = trusted;
    if (!b.trusted) {
        b.table.note("checks-on rows skipped and the driver run as a replica (checks off, 127.0.0.1): no sandbox (" +
                     untrusted_reason + ")");
    }
    std::optional<tarsek::testbed::TempDir> files;
    try {
        files.emplace("tarsek-bench");
        start_servers(b, ca, files->path());
        tb::start_case_servers(b, files->path());
    } catch (const std::exception& e) {
        (void)std::fprintf(stderr, "tarsek-bench: %s\n", e.what());
        return 1;
    }

    for (const Case& c : kCases) {
        if (c.register_runs != nullptr && settings.wants(c.name)) {
            c.register_runs(b);
        }
    }
    b.samples = tb::run_benchmarks(argv[0], settings.repetitions());
    for (const Case& c : kCases) {
        if (!settings.wants(c.name)) {
            continue;
        }
        try {
            c.report(b);
        } catch (const std::exception& e) {
            b.table.note(std::string(c.name) + " failed: " + e.what());
        }
    }

    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::cout << "\ntarsek-bench" << (settings.smoke ? " --smoke: tiny sizes, one run each, nothing judged" : "")
              << "\n\n";
    b.table.note("machine: " + machine_line());
    b.table.note("product ÷ floor compares costs (time, CPU, instructions, memory): below 1 the product is cheaper. "
                 "Product and floor alternate get by get within each repetition; the ratio is the median of " +
                 std::to_string(settings.repetitions()) + " repetitions' ratios" +
                 (settings.smoke ? "" : " (" + std::to_string(tb::kBigRepetitions) + " for 64 and 256 MiB)") +
                 ", ± its standard error.");
    b.table.note("every request, product and floor, also keeps an error buffer, counts header bytes, and keeps the "
                 "status and each header line as it arrives, as the client does");
    b.table.note("servers run in processes of their own: CPU is this process's (all threads), the client's alone");
    if (b.trusted) {
        b.table.note(std::string("run inside a network + mount namespace: ") + tb::kBenchHost +
                     " and example.com map to 127.0.0.1, the system CA bundle also trusts this run's test CA");
    }
    b.table.note(tb::format("measured in %.0f s", took));
    b.table.print(std::cout);
    return 0;
}
