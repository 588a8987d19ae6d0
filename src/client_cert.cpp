// Reading a client certificate's files for one request, presenting it to
// libcurl as bytes, and saying what went wrong when OpenSSL refused it.
#include "client_cert.hpp"
#include "files.hpp"
#include "text.hpp"

#include <cerrno>

namespace tarsek::detail {
namespace {

CURLcode read_part(const std::string& path, const char* what, std::string& to, std::string& why) noexcept
{
    int error = 0;
    if (read_whole(path, to, why, error)) {
        return CURLE_OK;
    }
    why = joined({"client ", what, " unusable: ", why});
    return error == ENOMEM ? CURLE_OUT_OF_MEMORY : CURLE_SSL_CERTPROBLEM;
}

} // namespace

CURLcode load_client_cert(const ClientCert& setting, LoadedCert& to, std::string& why) noexcept
{
    if (setting.source != ClientCert::Source::files) {
        return CURLE_OK;
    }
    if (const CURLcode code = read_part(setting.cert, "certificate", to.cert, why); code != CURLE_OK) {
        return code;
    }
    return setting.key.empty() ? CURLE_OK : read_part(setting.key, "key", to.key, why);
}

void present_client_cert(Options& options, const ClientCert& setting, const LoadedCert& loaded) noexcept
{
    if (setting.source == ClientCert::Source::none) {
        return;
    }
    const bool files = setting.source == ClientCert::Source::files;
    const std::string& cert = files ? loaded.cert : setting.cert;
    const std::string& key = files ? loaded.key : setting.key;
    // Blobs copied by libcurl: the setting may change while the hop runs.
    curl_blob cert_blob{const_cast<char*>(cert.data()), cert.size(), CURL_BLOB_COPY};
    options.set(CURLOPT_SSLCERT_BLOB, &cert_blob).set(CURLOPT_SSLCERTTYPE, setting.pkcs12 ? "P12" : "PEM");
    // Without a key of its own, libcurl reads the key from the
    // certificate's bytes.
    if (!key.empty()) {
        curl_blob key_blob{const_cast<char*>(key.data()), key.size(), CURL_BLOB_COPY};
        options.set(CURLOPT_SSLKEY_BLOB, &key_blob);
    }
    // Always a password, if only an empty one: without one, OpenSSL would
    // ask for it on the terminal and wait there.
    options.set(CURLOPT_KEYPASSWD, setting.password.c_str());
}

std::string client_cert_problem(const ClientCert& setting, const LoadedCert& loaded, std::string_view words) noexcept
{
    const bool files = setting.source == ClientCert::Source::files;
    const std::string_view cert = files ? loaded.cert : setting.cert;
    const std::string_view key = files ? loaded.key : setting.key;
    // An encrypted PEM key says so in its first line (PKCS#8) or its
    // Proc-Type line (the older form).
    const bool locked = (key.empty() ? cert : key).find("ENCRYPTED") != std::string_view::npos;
    const char* reason = "not a PEM certificate and key";
    if (setting.pkcs12) {
        reason = "a wrong password, or not a PKCS#12 file";
    } else if (locked) {
        reason = setting.password.empty() ? "its key is locked and no password was given"
                                          : "a wrong password, or a key that does not fit it";
    } else if (words.find("private key") != std::string_view::npos) {
        reason = "its key does not fit it";
    }
    return joined({"client certificate ", files ? std::string_view(setting.cert) : "given in memory",
                   " cannot be used: ", reason, ": ", words});
}

} // namespace tarsek::detail
