// Proves that tarsek compiles, links and runs in an outside program, without
// any network use: a file:// address is refused before any lookup.
#include <tarsek/curl.hpp>

#include <iostream>
#include <string>

int main()
{
    tarsek::Curl client;
    client.header("Accept", "text/plain").useragent("consumer/1.0").timeout(1000).sslvalidate(true);
    const std::string body = client.get("file:///etc/hostname");
    if (client.rescode != CURLE_UNSUPPORTED_PROTOCOL || !body.empty()) {
        std::cerr << "consumer: unexpected result: " << curl_easy_strerror(client.rescode) << '\n';
        return 1;
    }
    std::cout << "consumer: tarsek " << TARSEK_VERSION_STRING << ", file:// refused as expected ("
              << curl_easy_strerror(client.rescode) << ")\n";
    return 0;
}
