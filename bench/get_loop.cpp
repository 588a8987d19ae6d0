// tarsek-bench-gets product|floor COUNT URL BYTES
//
// COUNT sequential gets with checks off, for instruction counting under
// callgrind: the same binary serves both modes, so start-up and exit cost
// the same and drop out of (I(11) - I(1)) / 10.
#include "floor.hpp"
#include "tarsek/curl.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

template <class Client>
int loop(Client& client, long count, const std::string& url, std::size_t bytes)
{
    for (long i = 0; i < count; ++i) {
        const std::string body = client.get(url);
        if (client.rescode != CURLE_OK || body.size() != bytes) {
            std::fprintf(stderr, "get %ld failed (%s), %zu of %zu bytes\n", i + 1, curl_easy_strerror(client.rescode),
                         body.size(), bytes);
            return 1;
        }
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s product|floor COUNT URL BYTES\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    const long count = std::strtol(argv[2], nullptr, 10);
    const std::size_t bytes = std::strtoull(argv[4], nullptr, 10);
    if (count < 1 || count > 1000) {
        std::fprintf(stderr, "%s: COUNT must be 1 to 1000\n", argv[0]);
        return 2;
    }
    if (mode == "product") {
        tarsek::Curl client;
        client.sslvalidate(false);
        return loop(client, count, argv[3], bytes);
    }
    if (mode == "floor") {
        tarsek::bench::FloorClient client(false);
        return loop(client, count, argv[3], bytes);
    }
    std::fprintf(stderr, "%s: unknown mode '%s'\n", argv[0], argv[1]);
    return 2;
}
