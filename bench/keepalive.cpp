// keepalive(true): sequential verified 1 KiB gets to one origin on one kept
// handle, against one raw libcurl handle reused, and beside them what the
// same gets cost with a fresh handle each (the small case's rows).
#include "bench.hpp"
#include "floor.hpp"
#include "tarsek/curl.hpp"

namespace tarsek::bench {

namespace {

constexpr const char* kName = "keepalive/cafile";

// One step: a new object, then `gets` gets on it, the first of which
// connects, handshakes and loads the CA file; the others reuse all that.
void kept_gets(benchmark::State& state, const std::string& url, const std::string& cafile, int gets)
{
    const Step product = [url, cafile, gets]() -> std::optional<std::string> {
        tarsek::Curl client;
        client.keepalive(true).cafile(cafile);
        for (int i = 0; i < gets; ++i) {
            const std::string body = client.get(url);
            if (auto failed = outcome(client, body.size(), kSmall)) {
                return failed;
            }
        }
        return std::nullopt;
    };
    const Step floor = [url, cafile, gets]() -> std::optional<std::string> {
        FloorClient client(true);
        client.reuse(true).cafile(cafile);
        for (int i = 0; i < gets; ++i) {
            const std::string body = client.get(url);
            if (auto failed = outcome(client, body.size(), kSmall)) {
                return failed;
            }
        }
        return std::nullopt;
    };
    alternate(state, product, floor);
}

} // namespace

void register_keepalive(const Bench& b)
{
    const std::string host = b.trusted ? kBenchHost : "127.0.0.1";
    shape(benchmark::RegisterBenchmark(kName, kept_gets, b.url_of("keepalive", "https", "/small", host), b.ca_cert_file,
                                       b.settings.keepalive_gets()),
          b.settings, 0.4);
}

void report_keepalive(Bench& b)
{
    const Samples* s = b.result(kName);
    if (s == nullptr) {
        return;
    }
    const int gets = b.settings.keepalive_gets();
    const std::string what = std::to_string(gets) +
                             " sequential 1 KiB gets, checks on, cafile (test CA), keepalive(true): one kept handle "
                             "(floor: one raw handle reused)";
    const auto per_get = [gets](const std::vector<double>& v) { return duration(median(v) / gets); };
    b.table.judged(what, "wall per get", per_get(s->product_wall), per_get(s->floor_wall), s->wall_ratio,
                   kKeepAliveTarget);
    b.table.judged(what, "CPU per get", per_get(s->product_cpu), per_get(s->floor_cpu), s->cpu_ratio, kKeepAliveTarget);
    // Beside it, the same get with a fresh handle each, from the small case.
    for (const std::string mode : {"on", "capath"}) {
        const Samples& fresh = b.samples["small/" + mode];
        if (fresh.empty()) {
            continue;
        }
        const auto fall = [&](std::vector<double> Samples::*series) {
            return format("%.3f×", median(s->*series) / gets / median(fresh.*series));
        };
        const std::string against = "1 KiB get, checks on: keepalive(true) ÷ a fresh handle per get (" +
                                    std::string(mode == "on" ? "default CA bundle" : "capath") + ", the rows above)";
        const std::string why = "— (a kept connection: no handshake, no CA load)";
        b.table.add({against, "wall per get", fall(&Samples::product_wall), fall(&Samples::floor_wall), "—", why, ""});
        b.table.add({against, "CPU per get", fall(&Samples::product_cpu), fall(&Samples::floor_cpu), "—", why, ""});
    }
}

} // namespace tarsek::bench
