// compressed(true): a JSON-like body sent encoded with each content coding
// (gzip, deflate, br, zstd) and the same body sent as it is, over plain
// http on loopback. Each coding against the floor, which has libcurl decode
// (CURLOPT_ACCEPT_ENCODING ""), where the client turns libcurl's decoding
// off and decodes itself; then the encoded gets against the plain one in
// wall, CPU and bytes on the wire. On loopback the wire costs next to
// nothing, so what shows is the decoding.
#include "bench.hpp"
#include "encoding.hpp"
#include "floor.hpp"
#include "tarsek/curl.hpp"

#include <array>
#include <charconv>

namespace tarsek::bench {

namespace {

using testbed::Encoding;

constexpr std::array<Encoding, 4> kCodings{Encoding::gzip, Encoding::deflate, Encoding::br, Encoding::zstd};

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

void json_get(benchmark::State& state, const std::string& url, std::size_t bytes, bool encoded)
{
    const auto p = std::make_shared<tarsek::Curl>();
    p->compressed(encoded);
    const auto f = std::make_shared<FloorClient>(false);
    f->compressed(encoded);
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

// The route and the case of a coding; identity is the body as it is.
std::string path_of(std::string_view coding)
{
    return "/json." + std::string(coding);
}
std::string case_name(std::string_view coding)
{
    return "compressed/" + std::string(coding);
}

} // namespace

std::vector<std::string> compressed_routes(std::size_t size)
{
    std::vector<std::string> args{"--route-json", path_of("identity") + "=" + std::to_string(size)};
    for (const Encoding coding : kCodings) {
        const std::string_view token = testbed::encoding_token(coding);
        args.insert(args.end(),
                    {"--route-encoded", path_of(token) + "=" + std::string(token) + ":" + std::to_string(size)});
    }
    return args;
}

void register_compressed(const Bench& b)
{
    std::vector<std::string_view> codings{"identity"};
    for (const Encoding coding : kCodings) {
        codings.push_back(testbed::encoding_token(coding));
    }
    for (const std::string_view coding : codings) {
        shape(benchmark::RegisterBenchmark(case_name(coding).c_str(), json_get,
                                           b.url_of("compressed", "http", path_of(coding)), b.settings.json_size(),
                                           coding != "identity"),
              b.settings, 0.3);
    }
}

void report_compressed(Bench& b)
{
    const std::string size = size_name(b.settings.json_size());
    const Samples* identity = b.result(case_name("identity"));
    if (identity == nullptr) {
        return;
    }
    tarsek::Curl client;
    (void)client.get(b.url_of("compressed", "http", path_of("identity")));
    const auto plain = static_cast<double>(wire_bytes(client));
    for (const Encoding coding : kCodings) {
        const std::string token(testbed::encoding_token(coding));
        const Samples* encoded = b.result(case_name(token));
        if (encoded == nullptr) {
            continue;
        }
        std::string what = size;
        what.append(" JSON-like get, ")
            .append(token)
            .append("-encoded answer, compressed(true), plain http (floor: libcurl decodes, "
                    "CURLOPT_ACCEPT_ENCODING \"\")");
        b.table.judged(what, "wall per get", duration(median(encoded->product_wall)),
                       duration(median(encoded->floor_wall)), encoded->wall_ratio, kDecodeTarget);
        b.table.recorded(what, "CPU per get", duration(median(encoded->product_cpu)),
                         duration(median(encoded->floor_cpu)), encoded->cpu_ratio, "— (recorded)");
        std::string against = size;
        against.append(" JSON-like get: ").append(token).append("-encoded ÷ not encoded");
        const auto rise = [&](std::vector<double> Samples::*series) {
            return format("%.2f×", median(encoded->*series) / median(identity->*series));
        };
        b.table.add({against, "wall, CPU per get", rise(&Samples::product_wall) + ", " + rise(&Samples::product_cpu),
                     rise(&Samples::floor_wall) + ", " + rise(&Samples::floor_cpu), "—",
                     "— (on loopback the wire is nearly free; the decoding shows)", ""});
        (void)client.compressed(true).get(b.url_of("compressed", "http", path_of(token)));
        const auto bytes = static_cast<double>(wire_bytes(client));
        b.table.add({against, "body bytes on the wire (Content-Length)",
                     format("%.0f", bytes) + format(" (%.3f×)", bytes / plain), format("not encoded: %.0f", plain), "—",
                     "— (the same for product and floor)", ""});
    }
    const std::string identity_what = size + " JSON-like get, the same body not encoded, plain http";
    b.table.recorded(identity_what, "wall per get", duration(median(identity->product_wall)),
                     duration(median(identity->floor_wall)), identity->wall_ratio, "— (recorded)");
}

} // namespace tarsek::bench
