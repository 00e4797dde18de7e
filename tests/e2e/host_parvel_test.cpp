// korvane-host backups whose bytes go to the deduplication engine that zulsim serves on a pool:
// client-side deduplication (IO_PATH=4 on an appliance granting HYBRID) and the appliance's own
// (version 6 without the data-mover fall-back). Each image is put, got back byte for byte, put
// again at almost no cost, copied on the appliance and deleted, and the pool's statistics show
// what it kept.
#include "tests/e2e/engine_rig.h"
#include "tests/e2e/image_session.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>

using namespace korvane_test;

namespace {

constexpr uint64_t MiB = 1u << 20;

// Half random bytes, half one random MiB over and over: the second half deduplicates within the
// image itself.
std::vector<uint8_t> mixed_bytes(size_t n, uint32_t seed) {
    std::vector<uint8_t> v = random_bytes(n / 2, seed);
    const std::vector<uint8_t> block = random_bytes(MiB, seed + 1);
    while (v.size() < n)
        v.insert(v.end(), block.begin(),
                 block.begin() + static_cast<long>(std::min<size_t>(MiB, n - v.size())));
    return v;
}

// A zulsim serving one pool under the four virtual servers the plugin connects to, the
// enciphered two taking every method it may be told to use, and a host's system folder whose
// password file and certificates fit them.
class ParvelRig {
public:
    ParvelRig(const std::vector<std::string> &args, const std::string &ini) {
        pki_.issue("client", "client");
        pki_.issue("server", "server", "IP:" + address_);
        const std::string pool = root_.path() + "/pool/";
        const std::string ciphered = "Security SHA256-AES256:" + password + ",SHA-AES:" + password +
                                     ",TLS-SHA256-AES256:" + pki_.ca_cert() + ":" +
                                     pki_.cert("server") + ":" + pki_.key("server");
        std::vector<std::string> servers;
        for (const char *id :
             {"ost", "ost-no-encrypt", "hybrid-dedupe", "hybrid-dedupe-no-encrypt"})
            servers.push_back(std::string("ID ") + id + ";Desc " + id + ";VDRootDir " + pool +
                              ";FileWriteRoot " + root_.path() + "/files/" + id + "/;" +
                              (std::string(id).find("no-encrypt") != std::string::npos
                                   ? "Security SHA-None:" + password
                                   : ciphered));
        const std::string config = root_.file("vollerand_config.txt");
        std::ofstream(config) << engine_rig::configuration(servers);
        chmod(config.c_str(), 0600);
        pool_ = pool;

        ZulsimProcess::Options o;
        o.address = address_;
        o.args = {"--user",       "backup",      "--password",      "s3cret",
                  "--share-root", share_.path(), "--engine-config", config};
        for (const std::string &a : engine_rig::create_small())
            o.args.push_back(a);
        o.args.insert(o.args.end(), args.begin(), args.end());
        first_args_ = o.args;
        z_ = std::make_unique<ZulsimProcess>(o);

        ::mkdir(system_.file("Korvane").c_str(), 0700);
        const std::string secret = system_.file("Korvane/parvel.secret");
        std::ofstream(secret) << "password=" << password << "\npassword_sha256_aes256=" << password
                              << "\n";
        chmod(secret.c_str(), 0600);
        pki_.fill_dir(system_.file("Korvane"), "client", false);
        std::ofstream(system_.file("libstspiKorvane.ini")) << "LEGACY_BACKUP_OPT=0\nIO_PATH=4\n"
                                                           << ini;
    }

    // korvane-host with the arguments, on storage server store1.
    ProcessResult host(std::vector<std::string> args) const {
        args.insert(args.begin(), host_path);
        args.insert(args.end(), {"--server", server_name(*z_, "store1")});
        return run_process(args, {"KORVANE_SYSTEM_DIR=" + system_.path(),
                                  "KORVANE_SHARE_ROOT=" + share_.path(), "KORVANE_USER=backup",
                                  "KORVANE_PASSWORD=s3cret"});
    }
    std::string file(const std::string &name) const { return work_.file(name); }
    void write(const std::string &name, const std::vector<uint8_t> &data) const {
        std::ofstream(work_.file(name), std::ios::binary)
            .write(reinterpret_cast<const char *>(data.data()), std::streamsize(data.size()));
    }

    const ZulsimProcess &z() const { return *z_; }
    // zulsim again on its address, root and pool, with these arguments after the first ones.
    void restart_with(const std::vector<std::string> &more) {
        std::vector<std::string> args = first_args_;
        args.insert(args.end(), more.begin(), more.end());
        z_->restart(&args);
    }
    // What zulsim logged at the close of the Parvel image written last under the name: its
    // bytes and those its stores sent the engine; false when no such line shows.
    bool closed(const std::string &image, uint64_t *bytes, uint64_t *received) const {
        const std::regex line("closed Parvel image " + image +
                              " of [^:]*: ([0-9]+) bytes, the engine received ([0-9]+) bytes");
        bool found = false;
        for (const std::string &l : z_->lines_with("closed Parvel image " + image + " ")) {
            std::smatch m;
            if (std::regex_search(l, m, line)) {
                *bytes = std::stoull(m[1]);
                *received = std::stoull(m[2]);
                found = true;
            }
        }
        return found;
    }
    // Stops zulsim and answers the pool's counters as korvane-engine stats prints them.
    std::map<std::string, uint64_t> pool_statistics() {
        EXPECT_EQ(z_->stop(), 0) << z_->output();
        ProcessResult r = run_process({KORVANE_ENGINE_PATH, "stats", pool_});
        EXPECT_EQ(r.status, 0) << r.err;
        std::map<std::string, uint64_t> counters;
        std::istringstream in(r.out);
        std::string name;
        uint64_t value = 0;
        while (in >> name >> value)
            counters[name] = value;
        return counters;
    }

    inline static const std::string password = "parvel-pw-7";

private:
    std::string address_ = loopback_address({1062, 1063});
    TestPki pki_;
    TempDir root_{"korvane-parvel-root"};
    TempDir share_{"korvane-share"};
    TempDir system_{"korvane-parvel-system"};
    TempDir work_{"korvane-parvel-work"};
    std::string pool_;
    std::vector<std::string> first_args_;
    std::unique_ptr<ZulsimProcess> z_;
};

// Put, get byte for byte, and a second put of the same bytes: on protocol 6 the get goes by the
// data mover (which reads the image's extents from the pool), on protocol 5 by the Parvel path.
void put_get_and_put_again(const char *protocol) {
    const std::vector<uint8_t> data = mixed_bytes(64 * MiB, 31);
    ParvelRig rig({"--protocol", protocol, "--max-blob-size", std::to_string(4 * MiB)}, "");
    rig.write("data", data);
    ProcessResult put = rig.host({"image", "put", "lsu1", "first", rig.file("data")});
    ASSERT_EQ(put.status, 0) << put.err << rig.z().output();
    ProcessResult get = rig.host({"image", "get", "lsu1", "first", rig.file("back")});
    ASSERT_EQ(get.status, 0) << get.err;
    EXPECT_TRUE(slurp(rig.file("back")) == slurp(rig.file("data"))) << "byte for byte";

    ProcessResult again = rig.host({"image", "put", "lsu1", "second", rig.file("data")});
    ASSERT_EQ(again.status, 0) << again.err;
    uint64_t bytes = 0, first_sent = 0, sent = 0;
    ASSERT_TRUE(rig.closed("first", &bytes, &first_sent)) << rig.z().output();
    EXPECT_EQ(bytes, data.size());
    ASSERT_TRUE(rig.closed("second", &bytes, &sent)) << rig.z().output();
    EXPECT_EQ(bytes, data.size());
    std::printf("protocol %s: the first put sent the engine %llu bytes, the second %llu of %zu "
                "(%.3f%%)\n",
                protocol, static_cast<unsigned long long>(first_sent),
                static_cast<unsigned long long>(sent), data.size(),
                100.0 * double(sent) / double(data.size()));
    EXPECT_LT(sent, data.size() / 100) << "the second put sends under 1% of the image";

    std::map<std::string, uint64_t> stats = rig.pool_statistics();
    EXPECT_EQ(stats["VD_STAT_INPUT_BYTES"], 2 * data.size()) << "both images reached the pool";
    EXPECT_LT(stats["VD_STAT_DATA_BYTES"], data.size() * 6 / 10)
        << "the repeated half and the second image are kept once";
}

TEST(HostParvel, AnImageGoesThroughThePoolByteExactAndASecondPutSendsAlmostNothingOnProtocol6) {
    put_get_and_put_again("6");
}

TEST(HostParvel, AnImageGoesThroughThePoolByteExactAndASecondPutSendsAlmostNothingOnProtocol5) {
    put_get_and_put_again("5");
}

// The caches, each security choice with the virtual server it reaches, and the three forms of
// the extent record: every combination brings the image back byte for byte.
TEST(HostParvel, CachesSecurityChoicesAndExtentFormsAllKeepTheBytes) {
    struct Case {
        const char *name, *protocol, *security;
        bool chargeback;
        int write_mib, read_mib;
        const char *server, *record;
    } cases[] = {
        {"sha256-aes256, no caches", "5", "sha256-aes256", false, 0, 0, "hybrid-dedupe",
         "OST_VFST_SET_EXTENT("},
        {"sha-aes, chargeback, both caches", "5", "sha-aes", true, 3, 3, "hybrid-dedupe",
         "OST_VFST_SET_EXTENT_V2("},
        {"none, write-behind, version 6", "6", "none", false, 3, 0, "ost-no-encrypt",
         "OST_VFST_SET_EXTENT_V3("},
        {"tls, read-ahead", "5", "tls", false, 0, 3, "hybrid-dedupe", "OST_VFST_SET_EXTENT("},
    };
    // Three BLOBs and a piece, in host calls that straddle the caches' blocks.
    const std::vector<uint8_t> data = mixed_bytes(9 * MiB + 4097, 41);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"--protocol",        c.protocol,
                                         "--max-blob-size",   std::to_string(4 * MiB),
                                         "--parvel-security", c.security};
        if (c.chargeback)
            args.push_back("--chargeback");
        ParvelRig rig(args, "PARVEL_WRITE_CACHE_SIZE=" + std::to_string(c.write_mib) +
                                "\nPARVEL_READ_CACHE_SIZE=" + std::to_string(c.read_mib) + "\n");
        rig.write("data", data);
        ProcessResult put =
            rig.host({"image", "put", "lsu1", "img", rig.file("data"), "--piece", "700001"});
        ASSERT_EQ(put.status, 0) << put.err << rig.z().output();
        ProcessResult get =
            rig.host({"image", "get", "lsu1", "img", rig.file("back"), "--piece", "500001"});
        ASSERT_EQ(get.status, 0) << get.err << rig.z().output();
        EXPECT_TRUE(slurp(rig.file("back")) == slurp(rig.file("data")));
        EXPECT_FALSE(
            rig.z().lines_with(std::string("VServer \"") + c.server + "\" activated").empty())
            << rig.z().output();
        EXPECT_GE(rig.z().lines_with(std::string(" recv ") + c.record).size(), 3u)
            << "one record per BLOB";
    }
}

// Copies on the appliance: the appliance's deduplicating image (transport 32) takes an include
// by stitching the source's BLOBs into its own, sending no image data; a Parvel image takes none
// on version 6 (the administrator is told) and one by the appliance's include on version 7; copy
// extents serve both. Every copy reads back byte for byte, and once all are deleted the pool
// keeps no BLOB.
TEST(HostParvel, CopiesByIncludeAndExtentAndTheDeletesGiveEveryBlobBack) {
    struct Case {
        const char *name;
        std::vector<std::string> args;
        bool include;        // the include succeeds
        const char *refusal; // or what it answers
        bool by_message;     // through the appliance's include message
    } cases[] = {
        {"transport 32",
         {"--protocol", "6", "--no-dm-fallback", "--no-hybrid"},
         true,
         nullptr,
         false},
        {"transport 16, version 6",
         {"--protocol", "6"},
         false,
         "Parvel not supported for 'Accelerator' and 'Synthetic backup' features.",
         false},
        {"transport 16, version 7", {"--protocol", "7"}, true, nullptr, true},
    };
    const std::vector<uint8_t> data = mixed_bytes(5 * MiB + 333, 51);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {
            "--max-blob-size", std::to_string(2 * MiB), "--lsu", "lsu1", "--lsu", "lsu2"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ParvelRig rig(args, "");
        rig.write("data", data);
        ProcessResult put = rig.host({"image", "put", "lsu1", "src", rig.file("data")});
        ASSERT_EQ(put.status, 0) << put.err << rig.z().output();

        ProcessResult include =
            rig.host({"image", "copy", "lsu1", "src", "lsu1", "inc", "--mode", "include"});
        std::vector<std::string> copies = {"ext"};
        if (c.include) {
            ASSERT_EQ(include.status, 0) << include.err << rig.z().output();
            uint64_t bytes = 0, sent = 0;
            ASSERT_TRUE(rig.closed("inc", &bytes, &sent)) << rig.z().output();
            EXPECT_EQ(bytes, data.size());
            EXPECT_LT(sent, data.size() / 100) << "no image data sent";
            EXPECT_EQ(rig.z().lines_with(" recv OST_INCLUDE_IN_IMAGE(").empty(), !c.by_message);
            copies.push_back("inc");
        } else {
            EXPECT_EQ(include.status, 1);
            EXPECT_NE(include.err.find("2060016"), std::string::npos) << include.err;
            EXPECT_NE(include.err.find(c.refusal), std::string::npos) << include.err;
        }
        ProcessResult extent =
            rig.host({"image", "copy", "lsu1", "src", "lsu2", "ext", "--mode", "extent"});
        ASSERT_EQ(extent.status, 0) << extent.err << rig.z().output();
        for (const std::string &copy : copies) {
            SCOPED_TRACE(copy);
            const std::string lsu = copy == "ext" ? "lsu2" : "lsu1";
            ProcessResult get = rig.host({"image", "get", lsu, copy, rig.file("back")});
            ASSERT_EQ(get.status, 0) << get.err << rig.z().output();
            EXPECT_TRUE(slurp(rig.file("back")) == slurp(rig.file("data")));
        }
        for (const auto &[lsu, image] :
             {std::pair<std::string, std::string>{"lsu1", "src"}, {"lsu1", "inc"}, {"lsu2", "ext"}})
            EXPECT_EQ(rig.host({"image", "delete", lsu, image}).status, 0) << image;
        std::map<std::string, uint64_t> stats = rig.pool_statistics();
        EXPECT_GT(stats["VD_STAT_OP_STORE_BLOB_COUNT"], 2u);
        EXPECT_EQ(stats["VD_STAT_DATA_BLOBS"], 0u) << "every reference given back";
    }
}

// What the appliance may get wrong: no BLOB size, a refused hold or record, replies without a
// body. The plugin never aborts: the transfer fails with the answer and a line naming it, and a
// held tag whose record was refused is dropped again.
TEST(HostParvel, AnAppliancesFaultsAreAnsweredAndNamed) {
    struct Case {
        const char *name;
        std::vector<std::string> args;
        const char *command;              // put or get
        const char *answer, *said, *also; // also: a message zulsim must have received, or null
    } cases[] = {
        {"no BLOB size",
         {"--max-blob-size", "0"},
         "put",
         "2060022",
         "reports no maximum BLOB size",
         nullptr},
        {"hold without a body",
         {"--fault", "OST_VFST_HOLD_TAG:header-status=5"},
         "put",
         "2060019",
         "OST_VFST_HOLD_TAG",
         nullptr},
        {"record refused",
         {"--fault", "OST_VFST_SET_EXTENT:status=0x21E00016"},
         "put",
         "2060022",
         "was refused",
         "OST_VFST_DROP_TAG"},
        {"extent without a body",
         {"--fault", "OST_VFST_GET_EXTENT:header-status=5"},
         "get",
         "2060019",
         "OST_VFST_GET_EXTENT",
         nullptr},
    };
    const std::vector<uint8_t> data = mixed_bytes(MiB + 77, 61);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"--protocol", "5"};
        const bool get = std::string(c.command) == "get";
        if (!get)
            args.insert(args.end(), c.args.begin(), c.args.end());
        ParvelRig rig(args, "");
        rig.write("data", data);
        ProcessResult put = rig.host({"image", "put", "lsu1", "img", rig.file("data")});
        ProcessResult r = put;
        if (get) {
            ASSERT_EQ(put.status, 0) << put.err;
            rig.restart_with(c.args);
            r = rig.host({"image", "get", "lsu1", "img", rig.file("back")});
        }
        EXPECT_EQ(r.status, 1) << "a failure, not a crash: " << r.err;
        EXPECT_NE(r.err.find(c.answer), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err << rig.z().output();
        if (c.also) {
            EXPECT_FALSE(rig.z().lines_with(std::string(" recv ") + c.also + "(").empty())
                << rig.z().output();
        }
    }
}

} // namespace
