// Test certificates made at test time with the openssl tool: a private CA in a temporary folder,
// certificates and keys it signs, revocation lists, and certificate directories in the layout
// the transport reads ("cacert.pem", "cert.pem", "key.pem", "crl.pem"). No key is committed.
#pragma once

#include "tests/support/rig.h"

#include <string>
#include <vector>

namespace korvane_test {

class TestPki {
public:
    // A new CA with the given Common Name; keys are EC P-256 unless rsa is set. Throws when the
    // openssl tool fails.
    explicit TestPki(const std::string &ca_name = "Korvane Test CA", bool rsa = false);

    // Issues a certificate named name (files name.pem and name.key here) with the Common Name
    // cn and the subject alternative names san ("IP:127.1.2.3,DNS:host", empty for none).
    void issue(const std::string &name, const std::string &cn, const std::string &san = "");
    // Adds name's certificate to the revocation list and writes the list anew (crl.pem here).
    void revoke(const std::string &name);

    // Makes a certificate directory dir (created when missing) for name: this CA's certificate
    // as "cacert.pem", name's certificate and key as "cert.pem" and "key.pem", and the
    // revocation list as "crl.pem" when with_crl is set.
    void fill_dir(const std::string &dir, const std::string &name, bool with_crl = false) const;

    std::string ca_cert() const { return dir_.file("ca.pem"); }
    std::string cert(const std::string &name) const { return dir_.file(name + ".pem"); }
    std::string key(const std::string &name) const { return dir_.file(name + ".key"); }
    std::string crl() const { return dir_.file("crl.pem"); }
    const std::string &dir() const { return dir_.path(); }

private:
    void run(const std::vector<std::string> &args) const;
    std::string newkey() const;

    TempDir dir_{"korvane-pki"};
    bool rsa_;
};

// The path of the openssl program.
const char *openssl_path();

// Copies a file (for tests that mix the files of two directories).
void copy_file(const std::string &from, const std::string &to);

} // namespace korvane_test
