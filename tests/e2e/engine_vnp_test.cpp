// Deduplicating stores and replication between engine servers, each zulsim serving a real pool
// it made at its start: stores by VNP3 and VNP4 read back whole and sending only what the pool
// lacks, and replicate requests by VNP3 and VNP4 that have one zulsim copy a BLOB to a second,
// first as data and then by its tag alone; every pool verified clean by korvane-engine afterwards.
#include "tests/e2e/engine_rig.h"

#include "engine/streams/vd_handle_query.h"
#include "engine/session/vd_trans_replicate.h"
#include "engine/settings/vd_settings.h"
#include "engine/vnp/vd_vnp_version.h"
#include "utility/core/zr_thread.h"

#include <map>

using engine_rig::client;
using engine_rig::configuration;
using engine_rig::create_small;
using engine_rig::engine_zulsim;
using engine_rig::hex;
using engine_rig::open_client;
using engine_rig::random_bytes;
using engine_rig::references;
using engine_rig::take;

namespace {

// Served pools, each in its own zulsim on its own loopback address: the source's virtual server
// may replicate to the target's and to a third whose pool tags its BLOBs by sequence; a second
// virtual server on the source's pool accepts clients whose parcels are not enciphered.
struct replication_rig {
    korvane_test::TempDir pools;
    std::string target_address = korvane_test::loopback_address({1062, 1063});
    std::string sequence_address = korvane_test::loopback_address({1062, 1063});
    std::unique_ptr<engine_zulsim> target, sequence, source;
    std::string root(const char *name) const { return pools.path() + "/" + name + "/"; }
    replication_rig() {
        target = std::make_unique<engine_zulsim>(
            configuration({"ID dr;Desc target;VDRootDir " + root("target")}), create_small(),
            target_address);
        std::vector<std::string> by_sequence = create_small();
        by_sequence.insert(by_sequence.end(), {"--engine-set", "BLOBTag=Sequence"});
        sequence = std::make_unique<engine_zulsim>(
            configuration({"ID seq;Desc sequence tags;VDRootDir " + root("sequence")}), by_sequence,
            sequence_address);
        // The rig cuts a server's fields at ';', which also parts the targets: "|" stands in.
        std::string config = configuration(
            {"ID prod;Desc source;VDRootDir " + root("source") + ";ReplicationTarget " +
                 target_address + ":1062/dr SHA-AES:s3cret| " + sequence_address +
                 ":1062/seq SHA-AES:s3cret",
             "ID plain;Desc clear parcels;Security SHA-None:s3cret;VDRootDir " + root("source")});
        config.replace(config.find('|'), 1, ";");
        source = std::make_unique<engine_zulsim>(config, create_small());
    }
    // Every zulsim stopped cleanly, then its pool verified.
    void stop_and_verify() {
        for (auto [z, name] : {std::pair{source.get(), "source"},
                               {target.get(), "target"},
                               {sequence.get(), "sequence"}}) {
            SCOPED_TRACE(name);
            EXPECT_EQ(z->z->stop(), 0) << z->z->output();
            EXPECT_EQ(engine_rig::verify_pool(root(name)), "clean");
        }
    }
};

// What the replicate request answered: the status, the target's tag, the observations.
struct replicated {
    std::string status;
    std::vector<uint8_t> tag;
    std::map<std::string, std::string> observed;
    std::string finished; // the TransactionFinish after it
};

// A replicate request on the client's connection, inside a transaction.
replicated replicate(client &c, const std::vector<uint8_t> &tag, const std::string &target,
                     const std::string &host, uint32_t port, const char *protocol) {
    replicated out;
    transact_t *t = vd_client_get_transaction(c.handle->client);
    out.status = take(vd_trans_transaction_start_client(t));
    if (out.status != "none")
        return out;
    try {
        zr_except_scope scope;
        transact_write_text(t, 0, VD_TRANS_REPLICATE_NAME);
        transact_end_channel(t, 0);
        transact_send_bytes(t, 1, tag.data(), uint32_t(tag.size()));
        transact_send_text(t, 2, target.c_str());
        transact_send_text(t, 3, host.c_str());
        const uint8_t be[4] = {uint8_t(port >> 24), uint8_t(port >> 16), uint8_t(port >> 8),
                               uint8_t(port)};
        transact_send_bytes(t, 4, be, 4);
        transact_send_text(t, 5, "SHA-AES");
        transact_send_text(t, 6, "the requester's password");
        if (protocol != nullptr)
            transact_send_text(t, 7, protocol);
        transact_send_text(t, 8, "RequestObservation");
        transact_send_eot(t);
        transact_wait_eot(t);
        out.status = take(vd_trans_receive_status(t, 0, 1));
        out.tag.resize(transact_available(t, 2));
        transact_read(t, 2, out.tag.data(), uint32_t(out.tag.size()));
        zr_observation_t record{};
        // Records of the description's and the value's fields, zero-padded.
        const uint32_t d = sizeof record.description, v = sizeof record.value;
        std::vector<char> bytes(d + v);
        while (transact_available(t, 3) >= d + v) {
            transact_read(t, 3, bytes.data(), d + v);
            out.observed[std::string(bytes.data(), strnlen(bytes.data(), d))] =
                std::string(bytes.data() + d, strnlen(bytes.data() + d, v));
        }
        transact_complete(t);
    } catch (const zr_raise_t &raised) {
        out.status = std::string("raised: ") + raised.text();
        return out;
    }
    out.finished = take(vd_trans_transaction_finish_client(t));
    return out;
}

// korvane-engine's count of the data bytes a pool no process holds keeps.
int64_t data_bytes(const std::string &root) {
    korvane_test::ProcessResult r = korvane_test::run_process({KORVANE_ENGINE_PATH, "stats", root});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string name = "\nVD_STAT_DATA_BYTES ";
    const size_t at = ("\n" + r.out).find(name);
    return at == std::string::npos ? -1 : std::stoll(r.out.substr(at + name.size() - 1));
}

// A store by each deduplicating protocol, on a plain and on a GZip link, each into a pool of its
// own: the BLOB comes back byte for byte; the same bytes again give the same tag, and a changed
// region another, while the pool keeps the data once and the link carries what the protocol
// must send of a BLOB the pool holds (VNP3 sends the data of each round's first menu without
// asking, VNP4 only hashes).
TEST(EngineVnp, StoresByEachProtocolComeBackWholeAndSendOnlyWhatThePoolLacks) {
    korvane_test::TempDir pools;
    struct row {
        const char *name;
        uint32_t protocol;
        size_t size;
        size_t held_link;   // at most this much crosses for a BLOB the pool holds
        const char *fields; // of its virtual server
    } rows[] = {{"VNP3", VD_VNP_VERSION_3, 6 << 20, 3 << 20, ""},
                {"VNP4", VD_VNP_VERSION_4, 1 << 20, 100000, ""},
                {"VNP3GZip", VD_VNP_VERSION_3, 6 << 20, 3 << 20, ";Compression GZip"},
                {"VNP4GZip", VD_VNP_VERSION_4, 1 << 20, 100000, ";Compression GZip"}};
    std::vector<std::string> servers;
    for (const row &r : rows)
        servers.push_back(std::string("ID ") + r.name + ";Desc " + r.name + ";VDRootDir " +
                          pools.path() + "/" + r.name + "/" + r.fields);
    engine_zulsim z(configuration(servers), create_small());
    uint32_t seed = 1;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        std::unique_ptr<client> c = open_client(z, r.name, r.protocol);
        ASSERT_EQ(vd_client_get_protocol(c->handle->client), r.protocol);
        ASSERT_EQ(vd_client_get_link_compression(c->handle->client),
                  uint32_t(*r.fields != '\0' ? COMPRESS_GZIP : COMPRESS_NONE));
        const std::string data = random_bytes(r.size, seed++);
        std::vector<uint8_t> first, second, third;
        vd_link_statistics_t link{};
        ASSERT_EQ(engine_rig::store_blob(*c, data.data(), uint32_t(r.size), &first, true, &link),
                  "none")
            << z.z->output();
        EXPECT_GE(link.link_bytes_sent, r.size) << "new data crosses whole";
        std::string back;
        EXPECT_EQ(engine_rig::retrieve_blob(*c, first, &back), "none");
        EXPECT_TRUE(back == data) << "retrieved " << back.size() << " bytes";

        ASSERT_EQ(engine_rig::store_blob(*c, data.data(), uint32_t(r.size), &second, true, &link),
                  "none");
        EXPECT_EQ(hex(second), hex(first));
        EXPECT_LT(link.link_bytes_sent, r.held_link);
        EXPECT_EQ(references(*c, first), 2u);

        std::string changed = data;
        for (size_t i = r.size / 2; i < r.size / 2 + 65536; i++)
            changed[i] = char(~changed[i]);
        ASSERT_EQ(engine_rig::store_blob(*c, changed.data(), uint32_t(r.size), &third, true, &link),
                  "none");
        EXPECT_NE(hex(third), hex(first));
        EXPECT_LT(link.link_bytes_sent, r.held_link + 200000) << "and the changed region";
        EXPECT_EQ(engine_rig::retrieve_blob(*c, third, &back), "none");
        EXPECT_TRUE(back == changed);
        EXPECT_EQ(take(vd_handle_end(c->handle)), "none");
    }
    EXPECT_EQ(z.z->stop(), 0) << z.z->output();
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const std::string root = pools.path() + "/" + r.name + "/";
        EXPECT_EQ(engine_rig::verify_pool(root), "clean");
        const int64_t kept = data_bytes(root);
        EXPECT_GE(kept, int64_t(r.size));
        EXPECT_LT(kept, int64_t(r.size + r.size / 4)) << "one copy and the changed region";
    }
}

// A replicate request to the source zulsim, by each protocol: the BLOB crosses to the target
// zulsim as data, the target's tag comes back with the observations; asked again, the target
// already holds it and only counts one more reference; both ends log what crossed. Targets the
// source is not configured for, a request for no differencing protocol and a connection in
// clear parcels are refused with nothing stored.
TEST(EngineVnp, AReplicateRequestCopiesABlobToASecondZulsimThenRefersToIt) {
    replication_rig s;
    std::unique_ptr<client> at_target = open_client(*s.target, "dr", VD_VNP_VERSION_3);
    std::unique_ptr<client> c = open_client(*s.source, "prod", VD_VNP_VERSION_3);
    struct row {
        const char *protocol;
        const char *again; // the repeat's channel 7 (NULL: not sent, which means VNP3)
        uint32_t seed;
    } rows[] = {{"VNP3", nullptr, 7}, {"VNP4", "vnp4", 9}};
    std::vector<std::vector<uint8_t>> tags;
    for (const row &r : rows) {
        SCOPED_TRACE(r.protocol);
        const std::string data = random_bytes(600000, r.seed);
        std::vector<uint8_t> tag;
        ASSERT_EQ(engine_rig::store_blob(*c, data.data(), uint32_t(data.size()), &tag, true),
                  "none")
            << s.source->z->output();
        tags.push_back(tag);
        replicated first = replicate(*c, tag, "dr", s.target_address, 1062, r.protocol);
        ASSERT_EQ(first.status, "none") << s.source->z->output() << s.target->z->output();
        EXPECT_EQ(first.finished, "none");
        EXPECT_EQ(hex(first.tag), hex(tag)) << "the same settings give the same tag";
        EXPECT_EQ(first.observed["VNP version"], r.protocol);
        EXPECT_EQ(first.observed["Update Reference Counts on Target"], "Yes");
        EXPECT_GE(std::stoull("0" + first.observed["Actual Tx (bytes)"]), data.size())
            << "the data crosses";
        std::string back;
        EXPECT_EQ(engine_rig::retrieve_blob(*at_target, first.tag, &back), "none");
        EXPECT_TRUE(back == data) << "the copy holds " << back.size() << " bytes";
        EXPECT_EQ(references(*at_target, first.tag), 1u);

        replicated again = replicate(*c, tag, "dr", s.target_address, 1062, r.again);
        ASSERT_EQ(again.status, "none") << s.source->z->output() << s.target->z->output();
        EXPECT_EQ(hex(again.tag), hex(tag));
        EXPECT_EQ(again.observed["BLOB Tag"], hex(tag)) << "answered by the tag alone";
        EXPECT_EQ(again.observed["Pre-dedup size (bytes)"], std::to_string(data.size()));
        EXPECT_LT(std::stoull("0" + again.observed["Actual Tx (bytes)"]), 2000u);
        EXPECT_EQ(references(*at_target, first.tag), 2u);
        EXPECT_EQ(references(*c, tag), 1u) << "the source's BLOB is as it was";
    }

    // A target whose pool tags by sequence cannot be asked by the source's tag, nor reached by
    // VNP4 (the settings differ, so the connection falls back to VNP3): the BLOB crosses as data
    // and comes back under the target's own tag.
    std::unique_ptr<client> at_sequence = open_client(*s.sequence, "seq", VD_VNP_VERSION_3);
    const std::string data = random_bytes(600000, rows[0].seed);
    for (const char *protocol : {"VNP3", "VNP4"}) {
        SCOPED_TRACE(std::string("to sequence tags by ") + protocol);
        replicated copied = replicate(*c, tags[0], "seq", s.sequence_address, 1062, protocol);
        ASSERT_EQ(copied.status, "none") << s.source->z->output() << s.sequence->z->output();
        EXPECT_EQ(copied.tag.size(), size_t(vd_settings_get_blob_tag_length(
                                         vd_client_get_settings(at_sequence->handle->client))));
        EXPECT_NE(hex(copied.tag), hex(tags[0]));
        std::string back;
        EXPECT_EQ(engine_rig::retrieve_blob(*at_sequence, copied.tag, &back), "none");
        EXPECT_TRUE(back == data) << "the copy holds " << back.size() << " bytes";
        EXPECT_EQ(references(*at_sequence, copied.tag), 1u);
    }

    struct refusal {
        const char *name;
        const char *target;
        uint32_t port;
        const char *protocol;
        bool clear;
        const char *status;
    } refusals[] = {
        {"a virtual server not configured", "other", 1062, "VNP3", false, "10024: Replication to"},
        {"a port not configured", "dr", 1063, "VNP3", false, "10024: Replication to"},
        {"no differencing protocol", "dr", 1062, "None", false,
         "7: Replication cannot be performed using the \"None\" differencing protocol."},
        {"a connection in clear parcels", "dr", 1062, "VNP3", true,
         "10024: A replicate request is accepted only on a connection whose parcels are "
         "enciphered."},
    };
    const std::string other = random_bytes(100000, 8);
    std::vector<uint8_t> other_tag;
    ASSERT_EQ(engine_rig::store_blob(*c, other.data(), uint32_t(other.size()), &other_tag, true),
              "none");
    for (const refusal &r : refusals) {
        SCOPED_TRACE(r.name);
        std::unique_ptr<client> plain;
        if (r.clear)
            plain = open_client(*s.source, "plain", VD_VNP_VERSION_3, VD_SECURITY_METHOD_SHA_NONE);
        replicated answer = replicate(r.clear ? *plain : *c, other_tag, r.target, s.target_address,
                                      r.port, r.protocol);
        EXPECT_EQ(answer.status.rfind(r.status, 0), 0u) << answer.status;
        EXPECT_NE(answer.status.find("Failed to replicate BLOB " + hex(other_tag) + "."),
                  std::string::npos)
            << answer.status;
        EXPECT_TRUE(answer.tag.empty());
        if (!r.clear) {
            EXPECT_EQ(answer.finished, "none") << "the connection goes on";
        }
        EXPECT_EQ(references(*at_target, other_tag), 0u) << "nothing reached the target";
    }
    for (client *each : {c.get(), at_target.get(), at_sequence.get()})
        EXPECT_EQ(take(vd_handle_end(each->handle)), "none");
    s.stop_and_verify();

    // The target served each protocol's two replications by its own transaction, and each side
    // logged each replication once: new, then matching.
    for (const std::string name : {": StoreVNP", ": VNP4Server"}) {
        size_t served = 0;
        for (const std::string &line : s.target->z->lines_with(name))
            served += line.size() >= name.size() &&
                      line.compare(line.size() - name.size(), name.size(), name) == 0;
        EXPECT_EQ(served, 2u) << name;
    }
    for (size_t i = 0; i < tags.size(); i++) {
        SCOPED_TRACE(rows[i].protocol);
        for (auto [z, direction] : {std::pair{s.target.get(), std::string(" from ")},
                                    std::pair{s.source.get(), " to " + s.target_address}}) {
            for (const char *kind : {"Replicated new BLOB ", "Replicated matching BLOB "}) {
                const std::string line = kind + hex(tags[i]) + direction;
                EXPECT_EQ(z->z->lines_with(line).size(), 1u) << line << "\n" << z->z->output();
            }
        }
    }
}

} // namespace
