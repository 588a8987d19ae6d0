#include "ca_files.hpp"

#include "openssl.hpp"

#include <openssl/x509.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace tarsek::testbed {
namespace {

void write(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) {
        throw std::runtime_error("CaFiles: cannot write " + path);
    }
}

} // namespace

CaFiles::CaFiles(const TestCa& ca) : file_(dir_.path() + "/ca.pem"), hashed_(dir_.path() + "/hashed")
{
    const CertPtr cert = read_cert(ca.cert_pem());
    if (!cert) {
        throw_openssl_error("CaFiles: cannot read the CA certificate");
    }
    std::filesystem::create_directory(hashed_);
    write(file_, ca.cert_pem());
    char name[32];
    std::snprintf(name, sizeof name, "/%08lx.0", X509_subject_name_hash(cert.get()));
    write(hashed_ + name, ca.cert_pem());
}

std::string CaFiles::missing() const
{
    return dir_.path() + "/no-such-entry";
}

} // namespace tarsek::testbed
