// A CA's certificate on disk in the two forms a TLS client can be told to
// trust: one PEM file, and a directory that OpenSSL searches by the hash of
// the issuer's subject name ("<hash>.0").
#ifndef TARSEK_TESTBED_CA_FILES_HPP
#define TARSEK_TESTBED_CA_FILES_HPP

#include "helpers.hpp"
#include "test_ca.hpp"

#include <string>

namespace tarsek::testbed {

// The name OpenSSL looks for the certificate `cert_pem` under in the hashed
// directory `dir`: the hash of its subject name, a dot and the first number
// from 0 on that no entry there holds yet. Throws std::runtime_error when
// the certificate cannot be read or a hundred such names are taken.
std::string hashed_ca_name(const std::string& dir, const std::string& cert_pem);

// Both forms in a fresh scratch directory, removed with the object. Throws
// std::runtime_error when they cannot be written.
class CaFiles {
public:
    explicit CaFiles(const TestCa& ca);

    [[nodiscard]] const std::string& file() const { return file_; }     // the certificate as a PEM file
    [[nodiscard]] const std::string& hashed() const { return hashed_; } // a hashed directory holding only it
    [[nodiscard]] std::string missing() const;                          // a path beside them that names nothing

private:
    TempDir dir_{"tarsek-ca"};
    std::string file_;
    std::string hashed_;
};

} // namespace tarsek::testbed

#endif // TARSEK_TESTBED_CA_FILES_HPP
