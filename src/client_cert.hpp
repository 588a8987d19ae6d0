// The client certificate of one request: its files read before it
// connects, and the options that present it on a hop's handle.
#ifndef TARSEK_SRC_CLIENT_CERT_HPP
#define TARSEK_SRC_CLIENT_CERT_HPP

#include "options.hpp"
#include "tarsek/curl.hpp"

#include <string>

namespace tarsek::detail {

// What the files of a clientcert() setting held when the request began.
struct LoadedCert {
    std::string cert;
    std::string key;
};

// Reads the setting's files, when it names files: CURLE_OK, or
// CURLE_SSL_CERTPROBLEM (CURLE_OUT_OF_MEMORY) and `why`, naming the path.
CURLcode load_client_cert(const ClientCert& setting, LoadedCert& to, std::string& why) noexcept;

// Presents the certificate on the hop's handle, from memory: libcurl
// copies the bytes and, comparing them, never hands a connection made under
// one certificate to a request under another.
void present_client_cert(Options& options, const ClientCert& setting, const LoadedCert& loaded) noexcept;

// Why libcurl could not use the certificate, as best the bytes tell it
// (libcurl words a wrong password and a key of another certificate alike):
// "client certificate P cannot be used: its key does not fit it: <words>".
std::string client_cert_problem(const ClientCert& setting, const LoadedCert& loaded, std::string_view words) noexcept;

} // namespace tarsek::detail

#endif // TARSEK_SRC_CLIENT_CERT_HPP
