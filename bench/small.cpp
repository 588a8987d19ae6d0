// 1 KiB gets, a new client object each, checks off and (in the sandbox) on:
// what one get costs, and how much of checks on is the CA bundle load.
#include "bench.hpp"
#include "sandbox.hpp"

#include <fstream>

namespace tarsek::bench {

namespace {

int bundle_certificates()
{
    std::ifstream bundle(testbed::system_ca_bundle_path());
    int count = 0;
    for (std::string line; std::getline(bundle, line);) {
        count += line.rfind("-----BEGIN CERTIFICATE-----", 0) == 0 ? 1 : 0;
    }
    return count;
}

} // namespace

void register_small(const Bench& b)
{
    // One host and port for both: checks on and off differ in the checks alone.
    const std::string host = b.trusted ? kBenchHost : "127.0.0.1";
    const std::string url = "https://" + host + ":" + std::to_string(b.forked->https_port()) + "/small";
    shape(benchmark::RegisterBenchmark("small/off", gets, url, false, kSmall, false), b.settings, 0.4);
    if (b.trusted) {
        shape(benchmark::RegisterBenchmark("small/on", gets, url, true, kSmall, false), b.settings, 0.4);
    }
}

void report_small(Bench& b)
{
    for (const std::string mode : {"off", "on"}) {
        if (mode == "on" && !b.trusted) {
            continue;
        }
        const Samples* s = b.result("small/" + mode);
        if (s == nullptr) {
            continue;
        }
        const std::string what =
            "1 KiB get, checks " + mode + (mode == "on" ? " (system CA store + test CA)" : " (sslvalidate(false))");
        b.table.cost(what, "wall per get", duration(median(s->product_wall)), duration(median(s->floor_wall)),
                     s->wall_ratio);
        b.table.cost(what, "CPU per get", duration(median(s->product_cpu)), duration(median(s->floor_cpu)),
                     s->cpu_ratio);
    }
    if (!b.trusted) {
        return;
    }
    const Samples& on = b.samples["small/on"];
    const Samples& off = b.samples["small/off"];
    if (on.empty() || off.empty()) {
        return;
    }
    const auto rise = [&](std::vector<double> Samples::*series) {
        return format("%.1f×", median(on.*series) / median(off.*series));
    };
    const std::string what = "1 KiB get: checks on ÷ checks off";
    const std::string why = "— (libcurl loads the CA bundle for each fresh handle)";
    b.table.add({what, "wall per get", rise(&Samples::product_wall), rise(&Samples::floor_wall), "—", why, ""});
    b.table.add({what, "CPU per get", rise(&Samples::product_cpu), rise(&Samples::floor_cpu), "—", why, ""});
    b.table.add({"of which: loading the system CA bundle once",
                 "wall, SSL_CTX_load_verify_locations, " + std::to_string(bundle_certificates()) + " certificates",
                 duration(median(on.aside_wall)), "(the same load)", "—", "measured between the gets above", ""});
}

} // namespace tarsek::bench
