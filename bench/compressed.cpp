// compressed(true): a JSON-like body sent gzip-encoded (Content-Encoding:
// gzip) and the same body sent as it is, over plain http on loopback. Each
// against the floor doing the same (CURLOPT_ACCEPT_ENCODING for the encoded
// one), and the encoded get against the plain one in wall, CPU and bytes on
// the wire. Recorded, not judged: on loopback the wire costs next to
// nothing, so what shows is the decoding.
#include "bench.hpp"
#include "floor.hpp"
#include "tarsek/curl.hpp"

#include <charconv>

namespace tarsek::bench {

namespace {

// The body's bytes as they came over the wire: its Content-Length.
template <class Client>
std::size_t wire_bytes(const Client& client)
{
    for (const auto& [name, value] : client.responseheaders) {
        if (name == "Content-Length") {
            std::size_t bytes = 0;
            std::from_chars(value.data(), value.data() + value.size(), bytes);
            return bytes;
        }
    }
    return 0;
}

void json_get(benchmark::State& state, const std::string& url, std::size_t bytes, bool gzip)
{
    const auto p = std::make_shared<tarsek::Curl>();
    p->compressed(gzip);
    const auto f = std::make_shared<FloorClient>(false);
    f->compressed(gzip);
    const Step product = [p, url, bytes] {
        const std::string body = p->get(url);
        return outcome(*p, body.size(), bytes);
    };
    const Step floor = [f, url, bytes] {
        const std::string body = f->get(url);
        return outcome(*f, body.size(), bytes);
    };
    alternate(state, product, floor);
}

std::string case_name(bool gzip)
{
    return gzip ? "compressed/gzip" : "compressed/identity";
}

} // namespace

void register_compressed(const Bench& b)
{
    for (const bool gzip : {true, false}) {
        shape(benchmark::RegisterBenchmark(case_name(gzip).c_str(), json_get,
                                           b.url_of("compressed", "http", gzip ? "/json.gz" : "/json"),
                                           b.settings.json_size(), gzip),
              b.settings, 0.3);
    }
}

void report_compressed(Bench& b)
{
    const std::string size = size_name(b.settings.json_size());
    const Samples* gzip = b.result(case_name(true));
    const Samples* identity = b.result(case_name(false));
    if (gzip == nullptr || identity == nullptr) {
        return;
    }
    const std::string why = "— (recorded)";
    const std::string gzip_what = size + " JSON-like get, gzip-encoded answer, compressed(true), plain http (floor: "
                                         "CURLOPT_ACCEPT_ENCODING \"\")";
    const std::string identity_what = size + " JSON-like get, the same body not encoded, plain http";
    b.table.recorded(gzip_what, "wall per get", duration(median(gzip->product_wall)),
                     duration(median(gzip->floor_wall)), gzip->wall_ratio, why);
    b.table.recorded(gzip_what, "CPU per get", duration(median(gzip->product_cpu)), duration(median(gzip->floor_cpu)),
                     gzip->cpu_ratio, why);
    b.table.recorded(identity_what, "wall per get", duration(median(identity->product_wall)),
                     duration(median(identity->floor_wall)), identity->wall_ratio, why);
    b.table.recorded(identity_what, "CPU per get", duration(median(identity->product_cpu)),
                     duration(median(identity->floor_cpu)), identity->cpu_ratio, why);
    const std::string against = size + " JSON-like get: gzip-encoded ÷ not encoded";
    const auto rise = [&](std::vector<double> Samples::*series) {
        return format("%.2f×", median(gzip->*series) / median(identity->*series));
    };
    const std::string on_loopback = "— (on loopback the wire is nearly free; the decoding shows)";
    b.table.add(
        {against, "wall per get", rise(&Samples::product_wall), rise(&Samples::floor_wall), "—", on_loopback, ""});
    b.table.add({against, "CPU per get", rise(&Samples::product_cpu), rise(&Samples::floor_cpu), "—", on_loopback, ""});
    // What one get of each carries, product and floor alike.
    tarsek::Curl client;
    (void)client.compressed(true).get(b.url_of("compressed", "http", "/json.gz"));
    const auto encoded = static_cast<double>(wire_bytes(client));
    (void)client.compressed(false).get(b.url_of("compressed", "http", "/json"));
    const auto plain = static_cast<double>(wire_bytes(client));
    b.table.add({against, "body bytes on the wire (Content-Length)",
                 format("gzip: %.0f", encoded) + format(" (%.3f×)", encoded / plain),
                 format("not encoded: %.0f", plain), "—", "— (the same for product and floor)", ""});
}

} // namespace tarsek::bench
