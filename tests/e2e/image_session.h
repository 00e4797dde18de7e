// Helpers of the image and LSU tests: a zulsim with a share, a storage server opened through the
// plugin's entry table, and the host's records of LSUs and images.
#pragma once

#include "tests/e2e/plugin_session.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace korvane_test {

// A zulsim whose share lives in a temporary folder of its own, with the arguments added.
struct ShareZulsim {
    explicit ShareZulsim(std::vector<std::string> args = {}, const std::string &address = "")
        : z(options(share, std::move(args), address)) {}
    static ZulsimProcess::Options options(const TempDir &share, std::vector<std::string> args,
                                          const std::string &address) {
        ZulsimProcess::Options o;
        o.address = address;
        o.args = {"--user", "backup", "--password", "s3cret", "--share-root", share.path()};
        o.args.insert(o.args.end(), args.begin(), args.end());
        return o;
    }
    std::string name(const std::string &server = "store1") const { return server_name(z, server); }
    std::string lsu_dir(const std::string &lsu = "lsu1",
                        const std::string &server = "store1") const {
        return share.path() + "/" + z.address() + "/" + server + "/" + lsu;
    }
    TempDir share{"korvane-share"};
    ZulsimProcess z;
};

// The bytes of a file; empty when it cannot be read.
inline std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// korvane-host as an administrator runs it against a ShareZulsim: a system folder of its own
// holding the plugin's settings and a file "data" of the given bytes, and the credentials in
// the environment.
struct HostRun {
    HostRun(const ShareZulsim &zul, const char *tag, const std::string &ini,
            const std::vector<uint8_t> &data)
        : zul(zul), work(tag),
          env({"KORVANE_SYSTEM_DIR=" + work.path(), "KORVANE_SHARE_ROOT=" + zul.share.path(),
               "KORVANE_USER=backup", "KORVANE_PASSWORD=s3cret"}) {
        std::ofstream(work.file("libstspiKorvane.ini")) << ini;
        std::ofstream f(work.file("data"), std::ios::binary);
        f.write(reinterpret_cast<const char *>(data.data()), std::streamsize(data.size()));
    }
    // korvane-host with the arguments and the storage server of the appliance.
    ProcessResult operator()(std::vector<std::string> args) const {
        args.insert(args.begin(), host_path);
        args.push_back("--server");
        args.push_back(zul.name());
        return run_process(args, env);
    }
    const ShareZulsim &zul;
    TempDir work;
    const std::vector<std::string> env;
};

// A plugin session with one storage server open on the appliance of a ShareZulsim; the plugin's
// share resolver looks where the appliance keeps its shares.
class ImageSession : public PluginSession {
public:
    ImageSession(const ShareZulsim &zul, const std::vector<std::string> &ini)
        : PluginSession(ini), zul_(zul) {
        setenv("KORVANE_SHARE_ROOT", zul.share.path().c_str(), 1);
    }
    sts_t open_server(const std::string &server = "store1") {
        return open(zul_.name(server), "backup", "s3cret", &sh);
    }
    stspi_lsu_t lsu(const std::string &name = "lsu1") const {
        stspi_lsu_t l;
        std::memset(&l, 0, sizeof l);
        l.sh = sh;
        snprintf(l.lsu_name, sizeof l.lsu_name, "%s", name.c_str());
        return l;
    }
    stspi_server_t *sh = nullptr;

private:
    const ShareZulsim &zul_;
};

inline stspi_image_def_v10_t image_def(const std::string &basename,
                                       const std::string &date = "20240101") {
    stspi_image_def_v10_t d;
    std::memset(&d, 0, sizeof d);
    d.version = 7;
    snprintf(d.def.basename, sizeof d.def.basename, "%s", basename.c_str());
    snprintf(d.def.img_date, sizeof d.def.img_date, "%s", date.c_str());
    return d;
}

inline std::vector<uint8_t> random_bytes(size_t n, uint32_t seed = 1) {
    std::vector<uint8_t> v(n);
    std::mt19937_64 gen(seed);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w = gen();
        std::memcpy(v.data() + i, &w, 8);
    }
    for (; i < n; i++)
        v[i] = static_cast<uint8_t>(gen());
    return v;
}

// The whole buffer written in pieces of the given size; the first failure is the answer.
inline sts_t write_all(const stspi_entry_table_v11_t *t, stspi_image_t *im,
                       const std::vector<uint8_t> &data, size_t piece) {
    for (size_t off = 0; off < data.size(); off += piece) {
        size_t n = std::min(piece, data.size() - off);
        uint64_t count = 0;
        sts_t rc = t->write_image(im, nullptr, data.data() + off, n, off, &count);
        if (rc != STS_OK)
            return rc;
        if (count != n)
            return -1;
    }
    return STS_OK;
}

// Reads the image in pieces of the given size until a read brings nothing.
inline sts_t read_all(const stspi_entry_table_v11_t *t, stspi_image_t *im, size_t piece,
                      std::vector<uint8_t> *out) {
    out->clear();
    std::vector<uint8_t> buf(piece);
    for (;;) {
        uint64_t count = 0;
        sts_t rc = t->read_image(im, buf.data(), piece, out->size(), &count);
        if (rc != STS_OK)
            return rc;
        out->insert(out->end(), buf.begin(), buf.begin() + static_cast<long>(count));
        if (count == 0)
            return STS_OK;
    }
}

} // namespace korvane_test
