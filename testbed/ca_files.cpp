/*
 * Writes one CA certificate twice into a scratch directory, the second time under a name built
 * from its subject hash and the entries already there.
 */
#include "ca_files.hpp"

#include "openssl.hpp"

#include <openssl/x509.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

namespace tarsek::testbed {

std::string hashed_ca_name(const std::string& dir, const std::string& cert_pem)
{
    const CertPtr cert = read_cert(cert_pem);
    if (!cert) {
        throw_openssl_error("cannot read the CA certificate");
    }
    std::array<char, 16> hash{};
    // Zero-padded to eight hex digits: a hash of 0x1a2b3c gives "001a2b3c", and "001a2b3c.0" is
    // tried first.
    std::snprintf(hash.data(), hash.size(), "%08lx", X509_subject_name_hash(cert.get()));
    for (int n = 0; n < 100; ++n) {
        std::string name = std::string(hash.data()) + "." + std::to_string(n);
        // symlink_status() does not follow links, so a dangling link still counts as taken.
        if (!std::filesystem::exists(std::filesystem::symlink_status(std::filesystem::path(dir) / name))) {
            return name;
        }
    }
    throw std::runtime_error("no free hashed name for the CA in " + dir);
}

// dir_ is declared first, so its path exists before file_ and hashed_ are built from it.
CaFiles::CaFiles(const TestCa& ca) : file_(dir_.path() + "/ca.pem"), hashed_(dir_.path() + "/hashed")
{
    std::filesystem::create_directory(hashed_);
    write_file(file_, ca.cert_pem());
    write_file(hashed_ + "/" + hashed_ca_name(hashed_, ca.cert_pem()), ca.cert_pem());
}

std::string CaFiles::missing() const
{
    return dir_.path() + "/no-such-entry";
}

} // namespace tarsek::testbed
