// Shared by the bench programs: certificates made by the test PKI for one run only.
#pragma once

#include "tests/support/tls_certs.h"

#include <string>

namespace korvane_bench {

// A CA, and a server and a client certificate naming ip, each in a directory of its own
// ("server/", "client/": cacert.pem, cert.pem, key.pem).
struct certificates {
    korvane_test::TestPki pki{"bench-ca"};
    std::string dir = pki.dir();
    explicit certificates(const std::string &ip) {
        for (const std::string who : {"server", "client"}) {
            pki.issue(who, who, "IP:" + ip);
            pki.fill_dir(dir + "/" + who, who);
        }
    }
    std::string file(const std::string &who, const std::string &name) const {
        return dir + "/" + who + "/" + name;
    }
};

} // namespace korvane_bench
