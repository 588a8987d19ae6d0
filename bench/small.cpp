// 1 KiB gets, one client object on each side (a fresh libcurl handle per
// get, as always): checks off, and (in the sandbox)
// checks on against the default CA bundle and against a hashed CA
// directory: what one get costs, status, header lines and error text read
// included, and how much of checks on is the CA bundle load.
#include "bench.hpp"
#include "ca_files.hpp"
#include "helpers.hpp"
#include "sandbox.hpp"

#include <array>
#include <filesystem>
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

struct Mode {
    const char* name;
    const char* what;
};

// In table order; those with the checks on need the sandbox.
constexpr std::array<Mode, 4> kModes{{
    {"off", "1 KiB get, checks off (sslvalidate(false))"},
    {"progress", "1 KiB get, checks off, a progress function that says go on (floor: none)"},
    {"on", "1 KiB get, checks on, default CA bundle (system CAs + test CA)"},
    {"capath", "1 KiB get, checks on, capath (system CA directory + test CA)"},
}};

} // namespace

std::optional<std::string> fill_ca_directory(const std::string& dir, const std::string& ca_pem)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    // The system directory's hash links, pointing where theirs point.
    for (const fs::directory_entry& entry : fs::directory_iterator(kSystemCaDirectory, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.size() == 10 && name[8] == '.' && entry.is_symlink(ec)) {
            fs::create_symlink(fs::canonical(entry.path(), ec), fs::path(dir) / name, ec);
        }
        if (ec) {
            return "cannot link " + entry.path().string() + ": " + ec.message();
        }
    }
    if (ec) {
        return std::string("cannot read ") + kSystemCaDirectory + ": " + ec.message();
    }
    try {
        testbed::write_file(dir + "/" + testbed::hashed_ca_name(dir, ca_pem), ca_pem);
    } catch (const std::exception& e) {
        return std::string("the test CA's hash link: ") + e.what();
    }
    return std::nullopt;
}

void register_small(const Bench& b)
{
    // One host and port for all: the modes differ in the checks alone.
    const std::string host = b.trusted ? kBenchHost : "127.0.0.1";
    const std::string url = "https://" + host + ":" + std::to_string(b.small_server->https_port()) + "/small";
    for (const Mode& mode : kModes) {
        const std::string name = mode.name;
        const bool checks = name == "on" || name == "capath";
        if (checks && !b.trusted) {
            continue;
        }
        const GetCase c{url, kSmall, checks, name == "capath" ? b.capath_dir : "", false, name == "progress"};
        shape(benchmark::RegisterBenchmark(("small/" + name).c_str(), gets, c), b.settings, 0.4);
    }
}

void report_small(Bench& b)
{
    for (const Mode& mode : kModes) {
        const Samples* s = b.result(std::string("small/") + mode.name);
        if (s == nullptr) {
            continue;
        }
        const Target target = std::string(mode.name) == "progress" ? kProgressTarget : kCostTarget;
        b.table.judged(mode.what, "wall per get", duration(median(s->product_wall)), duration(median(s->floor_wall)),
                       s->wall_ratio, target);
        b.table.judged(mode.what, "CPU per get", duration(median(s->product_cpu)), duration(median(s->floor_cpu)),
                       s->cpu_ratio, target);
    }
    const Samples& off = b.samples["small/off"];
    if (!b.trusted || off.empty()) {
        return;
    }
    for (const std::string mode : {"on", "capath"}) {
        const Samples& on = b.samples["small/" + mode];
        if (on.empty()) {
            continue;
        }
        const auto rise = [&](std::vector<double> Samples::*series) {
            return format("%.1f×", median(on.*series) / median(off.*series));
        };
        const std::string what =
            "1 KiB get: checks on (" + std::string(mode == "on" ? "default bundle" : "capath") + ") ÷ checks off";
        const std::string why = mode == "on" ? "— (libcurl loads the whole CA bundle for each fresh handle)"
                                             : "— (OpenSSL loads only the issuer the chain needs)";
        b.table.add({what, "wall per get", rise(&Samples::product_wall), rise(&Samples::floor_wall), "—", why, ""});
        b.table.add({what, "CPU per get", rise(&Samples::product_cpu), rise(&Samples::floor_cpu), "—", why, ""});
    }
    const Samples& on = b.samples["small/on"];
    if (!on.empty()) {
        b.table.add({"of which: loading the system CA bundle once",
                     "wall, SSL_CTX_load_verify_locations, " + std::to_string(bundle_certificates()) + " certificates",
                     duration(median(on.aside_wall)), "(the same load)", "—", "measured between the gets above", ""});
    }
}

} // namespace tarsek::bench
