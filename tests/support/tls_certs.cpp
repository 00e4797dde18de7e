// The test CA: every file is made by the openssl tool in the CA's own temporary folder.
#include "tests/support/tls_certs.h"

#include "tests/support/process.h"

#include <sys/stat.h>

#include <fstream>
#include <stdexcept>

namespace korvane_test {

namespace {

// Drives the openssl program to build a small certificate authority in a temporary folder, then to
// issue and revoke certificates and copy them into directories. The constructor writes the
// configuration and database that revoke() later needs, then makes the CA's self-signed
// certificate. issue() must come before revoke() or fill_dir() for the same name, since those read
// the files it leaves. The commands go through run(), which turns a non-zero status into an
// exception, so a later step does not start on a failed one's files.
void write_text(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::trunc);
    out << text;
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

} // namespace

const char *openssl_path() {
    return "/usr/bin/openssl";
}

void copy_file(const std::string &from, const std::string &to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    // in only shows whether the source opened. Inserting no bytes at all marks out as failed, so
    // an empty source file throws too.
    if (!in || !out)
        throw std::runtime_error("cannot copy " + from + " to " + to);
}

TestPki::TestPki(const std::string &ca_name, bool rsa) : rsa_(rsa) {
    write_text(dir_.file("index.txt"), "");
    write_text(dir_.file("crlnumber"), "01\n");
    write_text(dir_.file("ca.cnf"),
               "[ ca ]\ndefault_ca = test_ca\n[ test_ca ]\ndatabase = " + dir_.file("index.txt") +
                   "\ncrlnumber = " + dir_.file("crlnumber") +
                   "\ndefault_md = sha256\ndefault_crl_days = 2\n");
    // -nodes leaves the key without a passphrase, so nothing has to be typed. cRLSign is there
    // because this CA signs its revocation lists as well as certificates.
    std::vector<std::string> args = {"req",
                                     "-x509",
                                     "-nodes",
                                     "-days",
                                     "2",
                                     "-subj",
                                     "/CN=" + ca_name,
                                     "-keyout",
                                     dir_.file("ca.key"),
                                     "-out",
                                     dir_.file("ca.pem"),
                                     "-addext",
                                     "basicConstraints=critical,CA:TRUE",
                                     "-addext",
                                     "keyUsage=critical,keyCertSign,cRLSign",
                                     "-newkey",
                                     newkey()};
    if (!rsa_) {
        args.push_back("-pkeyopt");
        args.push_back("ec_paramgen_curve:prime256v1");
    }
    run(args);
}

std::string TestPki::newkey() const {
    return rsa_ ? "rsa:2048" : "ec";
}

void TestPki::run(const std::vector<std::string> &args) const {
    std::vector<std::string> argv = {openssl_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessResult r = run_process(argv, {}, 60000);
    if (r.status != 0) {
        std::string line;
        for (const auto &a : args)
            line += " " + a;
        throw std::runtime_error("openssl" + line + " failed: " + r.out + r.err);
    }
}

void TestPki::issue(const std::string &name, const std::string &cn, const std::string &san) {
    std::string ext = "basicConstraints=CA:FALSE\n";
    if (!san.empty())
        ext += "subjectAltName=" + san + "\n";
    // The extensions come from this file at signing, not from the request; san "DNS:host" adds the
    // line subjectAltName=DNS:host.
    write_text(dir_.file(name + ".ext"), ext);
    std::vector<std::string> args = {"req",     "-nodes",  "-subj", "/CN=" + cn,
                                     "-keyout", key(name), "-out",  dir_.file(name + ".csr"),
                                     "-newkey", newkey()};
    if (!rsa_) {
        args.push_back("-pkeyopt");
        args.push_back("ec_paramgen_curve:prime256v1");
    }
    run(args);
    run({"x509", "-req", "-in", dir_.file(name + ".csr"), "-CA", ca_cert(), "-CAkey",
         dir_.file("ca.key"), "-CAcreateserial", "-days", "2", "-sha256", "-extfile",
         dir_.file(name + ".ext"), "-out", cert(name)});
}

void TestPki::revoke(const std::string &name) {
    // Certificates signed with x509 are not in index.txt, so -revoke adds the entry as it marks
    // it. The list is then generated from the whole database, which keeps earlier revocations on
    // it.
    run({"ca", "-config", dir_.file("ca.cnf"), "-keyfile", dir_.file("ca.key"), "-cert", ca_cert(),
         "-revoke", cert(name)});
    run({"ca", "-config", dir_.file("ca.cnf"), "-keyfile", dir_.file("ca.key"), "-cert", ca_cert(),
         "-gencrl", "-out", crl()});
}

void TestPki::fill_dir(const std::string &dir, const std::string &name, bool with_crl) const {
    ::mkdir(dir.c_str(), 0700);
    copy_file(ca_cert(), dir + "/cacert.pem");
    copy_file(cert(name), dir + "/cert.pem");
    copy_file(key(name), dir + "/key.pem");
    // crl.pem first exists after a revoke(); before that, with_crl makes the copy throw. Without
    // with_crl, a crl.pem already in dir is left in place.
    if (with_crl)
        copy_file(crl(), dir + "/crl.pem");
}

} // namespace korvane_test
