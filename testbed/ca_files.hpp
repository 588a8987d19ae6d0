// A CA's certificate on disk in the two forms a TLS client can be told to
// trust: one PEM file, and a directory that OpenSSL searches by the hash of
// the issuer's subject name ("<hash>.0").
#ifndef TARSEK_TESTBED_CA_FILES_HPP
#define TARSEK_TESTBED_CA_FILES_HPP

#include "helpers.hpp"
#include "test_ca.hpp"

#include <string>

namespace tarsek::testbed {

// Both forms in a fresh scratch directory, removed with the object. Throws
// std::runtime_error when they cannot be written.
class CaFiles {
public:
    explicit CaFiles(const TestCa& ca);

    const std::string& file() const { return file_; }     // the certificate as a PEM file
    const std::string& hashed() const { return hashed_; } // a hashed directory holding only it
    std::string missing() const;                          // a path beside them that names nothing

private:
    TempDir dir_{"tarsek-ca"};
    std::string file_;
    std::string hashed_;
};

} // namespace tarsek::testbed

#endif // TARSEK_TESTBED_CA_FILES_HPP
