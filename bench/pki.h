// Shared by the bench programs: certificates made by the openssl tool for one run only.
#pragma once

#include <cstdlib>
#include <stdexcept>
#include <string>

#include <stdlib.h>

namespace korvane_bench {

inline void sh(const std::string &cmd) {
    if (std::system(("(" + cmd + ") >/dev/null 2>&1").c_str()) != 0)
        throw std::runtime_error("failed: " + cmd);
}

// A CA, and a server and a client certificate naming ip, each in a directory of its own
// ("server/", "client/": cacert.pem, cert.pem, key.pem).
struct certificates {
    std::string dir;
    explicit certificates(const std::string &ip) {
        char templ[] = "/tmp/korvane-bench-pki.XXXXXX";
        if (mkdtemp(templ) == nullptr)
            throw std::runtime_error("mkdtemp");
        dir = templ;
        const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        sh("cd " + dir + " && openssl req -x509 " + ec +
           " -days 1 -subj /CN=bench-ca -keyout ca.key -out ca.pem"
           " -addext basicConstraints=critical,CA:TRUE");
        for (const std::string who : {"server", "client"}) {
            sh("cd " + dir + " && mkdir " + who + " && openssl req " + ec + " -subj /CN=" + who +
               " -keyout " + who + "/key.pem -out " + who + ".csr");
            sh("cd " + dir + " && printf 'subjectAltName=IP:" + ip + "\\n' > " + who +
               ".ext && openssl x509 -req -in " + who +
               ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 -extfile " + who +
               ".ext -out " + who + "/cert.pem && cp ca.pem " + who + "/cacert.pem");
        }
    }
    ~certificates() { std::system(("rm -rf " + dir).c_str()); }
    std::string file(const std::string &who, const std::string &name) const {
        return dir + "/" + who + "/" + name;
    }
};

} // namespace korvane_bench
