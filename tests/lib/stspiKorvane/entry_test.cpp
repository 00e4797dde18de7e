// stspi_init, version negotiation, the entry tables, argument tests, the not-initialised answer,
// init and terminate counting, the claim, and the VFST start and stop around terminations.
#include "lib/stspiKorvane/pgnentry.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <set>

#include "lib/stspiKorvane/ost_conf.h"
#include "lib/stspiKorvane/pgnapi.h"
#include "tests/lib/stspiKorvane/plugin_fixture.h"
#include "tests/support/gtest/expect_sts.h"

using plugin_test::PluginTest;
using plugin_test::Recorder;

namespace {

// Reads entry n of a table as a plain pointer. The table is a struct of function pointers of
// different types, so the bytes are copied with memcpy instead of being read through a pointer of
// another type.
const void *slot(const void *table, size_t n) {
    const void *p;
    memcpy(&p, static_cast<const char *>(table) + n * sizeof p, sizeof p);
    return p;
}

// Lists the numbers of the slots that are not null, in rising order. The caller must not pass more
// slots than the table holds, since slot does no bounds check.
std::vector<size_t> filled_slots(const void *table, size_t slots) {
    std::vector<size_t> out;
    for (size_t i = 0; i < slots; i++)
        if (slot(table, i))
            out.push_back(i);
    return out;
}

} // namespace

class Entry : public PluginTest {};

// Versions below 9 are refused, 9 to 11 are taken as asked, and a newer host is answered with 11:
// 12 and the largest 64-bit number both give 11.
TEST_F(Entry, VersionNegotiationTable) {
    struct Case {
        uint64_t master;
        sts_t rc;
        uint64_t version;
    } cases[] = {
        {0, STS_ERR_VERSION, 0},
        {8, STS_ERR_VERSION, 0},
        {9, 0, 9},
        {10, 0, 10},
        {11, 0, 11},
        {12, 0, 11},
        {~0ull, 0, 11},
    };
    in_child([&] {
        for (const auto &c : cases) {
            // The cases share one process and the accepted ones are not terminated, so the count
            // keeps growing and has to be compared with its value just before the call.
            int32_t before = pgn_init_count;
            stspi_plugin_info_t info;
            memset(&info, 0xAB, sizeof info);
            EXPECT_EQ(stspi_init(c.master, "/opt/host/bin", &info), c.rc) << c.master;
            if (c.rc != 0) {
                EXPECT_EQ(pgn_init_count, before) << "a refused start gives its count back";
                EXPECT_EQ(info.operating_version, 0xABABABABABABABABull) << "info untouched";
                continue;
            }
            EXPECT_EQ(pgn_init_count, before + 1);
            EXPECT_EQ(info.operating_version, c.version);
            EXPECT_EQ(info.api_version, c.version);
            EXPECT_EQ(pgn_operating_version, c.version);
            // The table must be that of the negotiated version, not of the version asked for: a
            // master of 12 gets the version 11 table.
            const void *want = c.version == 9    ? static_cast<const void *>(&pgn_entry_table_v9)
                               : c.version == 10 ? static_cast<const void *>(&pgn_entry_table_v10)
                                                 : static_cast<const void *>(&pgn_entry_table_v11);
            EXPECT_EQ(info.entry_table, want);
        }
    });
}

// Checks fixed offsets and not just fields, so a change in the layout of the record is noticed as
// well as a change in its contents. The 0xAB filling marks what stspi_init leaves to the host.
TEST_F(Entry, PluginInfoBytes) {
    in_child([&] {
        stspi_plugin_info_t info;
        memset(&info, 0xAB, sizeof info);
        ASSERT_EQ(stspi_init(11, "/opt/host", &info), 0);
        const auto *b = reinterpret_cast<const unsigned char *>(&info);
        // Eight bytes are the seven letters and the terminating null, at 0x010 to 0x017. The field
        // has 32 bytes: the copy stops after the null, and byte 31, at 0x02F, is set to 0 on its
        // own.
        EXPECT_EQ(memcmp(b + 0x010, "Korvane", 8), 0);
        EXPECT_EQ(b[0x018], 0xAB); // bytes between the copied text and byte 31 stay the host's
        EXPECT_EQ(b[0x02F], 0);
        EXPECT_EQ(memcmp(b + 0x030, "Korvane OST plugin", 19), 0);
        EXPECT_EQ(b[0x04F], 0);
        // Entry 0 takes the 64 bytes from 0x010 to 0x04F, so entries 1 to 7 take 7 * 64 = 448
        // bytes and end before 0x210. ASSERT stops at the first wrong byte instead of printing up
        // to 448 failures.
        for (size_t i = 0x050; i < 0x210; i++)
            ASSERT_EQ(b[i], 0xAB) << "prefix entries 1 to 7 are the host's, byte " << i;
        EXPECT_EQ(info.npfx, 1u);
        EXPECT_EQ(info.flags, 0u);
        EXPECT_EQ(info.major_build, 11u);
        EXPECT_EQ(info.minor_build, 1u);
        // The text is cut to fit. The log banner has it in full, ending in (Windows); here 31
        // characters remain, and byte 31 of the field, at 0x24F, holds the null.
        EXPECT_EQ(std::string(info.vendor_version), "3.1.1.2936 Korvane plugin (Wind");
        EXPECT_EQ(b[0x230 + 31], 0);
        EXPECT_EQ(b[0x250 - 1], 0);
    });
}

// Comparing the full list of filled slots checks two things at once: the listed slots are filled
// and the others are null. A routine added to a table needs its slot number here.
TEST_F(Entry, TablesHaveTheirSlotsAndNoOthers) {
    const std::vector<size_t> v9 = {4,  6,  7,  8,  9,  10, 11, 14, 18, 19, 20, 21, 22,
                                    25, 26, 28, 29, 30, 31, 33, 34, 35, 36, 38, 39, 40};
    std::vector<size_t> v10 = v9;
    // Position 13 is where 25 stands in the version 9 list, so 23 goes between 22 and 25 and the
    // list stays in rising order, as filled_slots returns it.
    v10.insert(v10.begin() + 13, 23);
    const std::vector<size_t> v11 = {2,  4,  5,  6,  7,  8,  9,  10, 11, 12, 14, 15, 18,
                                     19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31,
                                     33, 34, 35, 36, 38, 39, 40, 41, 42, 44, 55};
    EXPECT_EQ(sizeof pgn_entry_table_v9 / sizeof(void *), 42u);
    EXPECT_EQ(sizeof pgn_entry_table_v10 / sizeof(void *), 42u);
    EXPECT_EQ(sizeof pgn_entry_table_v11 / sizeof(void *), 60u);
    EXPECT_EQ(filled_slots(&pgn_entry_table_v9, 42), v9);
    EXPECT_EQ(filled_slots(&pgn_entry_table_v10, 42), v10);
    EXPECT_EQ(filled_slots(&pgn_entry_table_v11, 60), v11);
    // The version forms: version 10 and 11 use the version-10 image routines, 11 its own LSU ones.
    EXPECT_EQ(pgn_entry_table_v9.create_image, stspi_create_image_v9);
    EXPECT_EQ(pgn_entry_table_v10.create_image, stspi_create_image_v10);
    EXPECT_EQ(pgn_entry_table_v11.create_image, stspi_create_image_v10);
    EXPECT_EQ(pgn_entry_table_v10.get_lsu_prop_byname, stspi_get_lsu_prop_byname_v9);
    EXPECT_EQ(pgn_entry_table_v11.get_lsu_prop_byname, stspi_get_lsu_prop_byname_v11);
    EXPECT_EQ(pgn_entry_table_v10.open_lsu_list, stspi_open_lsu_list_v9);
    EXPECT_EQ(pgn_entry_table_v11.open_lsu_list, stspi_open_lsu_list_v11);
    EXPECT_EQ(pgn_entry_table_v11.open_target_server, stspi_open_target_server_v9);
}

namespace {

// One call of an entry routine with some of its tested arguments NULL (bit i: argument i).
struct EntryCall {
    const char *name;
    // How many mask bits the call understands, counted from bit 0. Some bits stand for a pointer
    // inside an argument, such as the server of an LSU.
    int tested;
    std::function<sts_t(unsigned null_mask)> call;
};

// Stand-ins for handles and records: the routines under test do not look inside them.
struct Dummies {
    // One aligned, zeroed block stands for a handle of whichever type is asked for. Once the
    // plugin is initialised, the bodies that free a handle or work on a real one must not be given
    // it, which is why the test below skips them.
    alignas(16) char handle[64] = {};
    stspi_host_context_t ctx = Recorder::context();
    stspi_credential_t cred{};
    stspi_lsu_t lsu{};
    // Its server pointer stays null, unlike that of lsu, which the constructor sets. It serves the
    // cases where the LSU is given but the server in it is missing.
    stspi_lsu_t lsu_no_server{};
    stspi_image_def_t def9{};
    stspi_image_def_v10_t def10{};
    stspi_image_info_t info9{};
    stspi_image_info_v10_t info10{};
    stspi_lsu_def_t ldef9{};
    stspi_lsu_def_v11_t ldef11{};
    stspi_lsu_prop_t prop9{};
    stspi_lsu_prop_v11_t prop11{};
    stspi_server_info_t server_info{};
    stspi_async_result_t result{};
    stspi_event_t event{};
    stspi_event_payload_t payload{};
    char lsu_name[1024] = {};
    char buf[64] = {};
    uint64_t count = 0;
    stspi_server_t *sh_out = nullptr;
    stspi_image_t *image_out = nullptr;
    stspi_image_list_t *ilist_out = nullptr;
    stspi_lsu_list_t *llist_out = nullptr;
    stspi_evchannel_t *channel_out = nullptr;
    stspi_evchannel_t *channel = nullptr;
    stspi_async_op_t *op_out = nullptr;
    Dummies() {
        lsu.sh = sh();
        channel = reinterpret_cast<stspi_evchannel_t *>(handle);
    }
    stspi_server_t *sh() { return reinterpret_cast<stspi_server_t *>(handle); }
    stspi_image_t *image() { return reinterpret_cast<stspi_image_t *>(handle); }
    stspi_image_list_t *ilist() { return reinterpret_cast<stspi_image_list_t *>(handle); }
    stspi_lsu_list_t *llist() { return reinterpret_cast<stspi_lsu_list_t *>(handle); }
    stspi_async_op_t *op() { return reinterpret_cast<stspi_async_op_t *>(handle); }
};

// A set bit turns its argument into null: pick(2, 0, p) gives p and pick(2, 1, p) gives null. Mask
// 0 leaves the call complete.
template <typename T> T *pick(unsigned mask, int bit, T *value) {
    return (mask >> bit) & 1 ? nullptr : value;
}

// Every filled slot of every table, with its tested arguments in the order of the host's call.
std::vector<EntryCall> entry_calls(Dummies &d) {
    const auto &t9 = pgn_entry_table_v9;
    const auto &t10 = pgn_entry_table_v10;
    const auto &t11 = pgn_entry_table_v11;
    // The lambdas capture by reference: the tables are globals, but d belongs to the caller and
    // must live as long as the returned list is used. An argument written without pick is one that
    // the null checks leave alone. Routines with two version forms appear twice, through an older
    // and a newer table, with the records of their version.
    std::vector<EntryCall> v = {
        {"claim", 1, [&](unsigned m) { return t11.claim(pick(m, 0, "Korvane:s:h")); }},
        {"open_server", 2,
         [&](unsigned m) {
             return t11.open_server(pick(m, 0, &d.ctx), pick(m, 1, "Korvane:s:h"), &d.cred, nullptr,
                                    &d.sh_out);
         }},
        {"open_target_server", 3,
         [&](unsigned m) {
             return t11.open_target_server(pick(m, 0, d.sh()), pick(m, 1, "Korvane:s:h"),
                                           pick(m, 2, &d.cred), nullptr, &d.sh_out);
         }},
        {"close_server", 1, [&](unsigned m) { return t11.close_server(pick(m, 0, d.sh())); }},
        {"get_server_prop", 2,
         [&](unsigned m) {
             return t11.get_server_prop(pick(m, 0, d.sh()), pick(m, 1, &d.server_info));
         }},
        {"get_server_prop_byname", 3,
         [&](unsigned m) {
             return t11.get_server_prop_byname(pick(m, 0, &d.ctx), pick(m, 1, "Korvane:s:h"),
                                               pick(m, 2, &d.server_info));
         }},
        {"open_lsu_list_v9", 2,
         [&](unsigned m) {
             return t9.open_lsu_list(pick(m, 0, d.sh()), nullptr, pick(m, 1, &d.llist_out));
         }},
        {"open_lsu_list_v11", 2,
         [&](unsigned m) {
             return t11.open_lsu_list(pick(m, 0, d.sh()), &d.ldef11, pick(m, 1, &d.llist_out));
         }},
        {"close_lsu_list", 1,
         [&](unsigned m) { return t11.close_lsu_list(pick(m, 0, d.llist())); }},
        {"list_lsu", 2,
         [&](unsigned m) { return t11.list_lsu(pick(m, 0, d.llist()), pick(m, 1, d.lsu_name)); }},
        {"label_lsu", 2,
         [&](unsigned m) { return t11.label_lsu(pick(m, 0, &d.lsu), pick(m, 1, "label")); }},
        {"get_lsu_prop_byname_v9", 2,
         [&](unsigned m) {
             return t9.get_lsu_prop_byname(pick(m, 0, &d.lsu), pick(m, 1, &d.prop9));
         }},
        {"get_lsu_prop_byname_v11", 2,
         [&](unsigned m) {
             return t11.get_lsu_prop_byname(pick(m, 0, &d.lsu), pick(m, 1, &d.prop11));
         }},
        {"create_image_v9", 4,
         [&](unsigned m) {
             // Bit 1 is not an argument of its own but the server pointer in the LSU: with mask 2
             // the call gets a valid LSU whose server is null. The definition and the output
             // pointer follow as bits 2 and 3. The other image calls that take an LSU do the same,
             // with the server at bit 1, 2 or 3.
             return t9.create_image(pick(m, 0, (m >> 1) & 1 ? &d.lsu_no_server : &d.lsu),
                                    pick(m, 2, &d.def9), 0, pick(m, 3, &d.image_out));
         }},
        {"create_image_v10", 4,
         [&](unsigned m) {
             return t10.create_image(pick(m, 0, (m >> 1) & 1 ? &d.lsu_no_server : &d.lsu),
                                     pick(m, 2, &d.def10), 0, pick(m, 3, &d.image_out));
         }},
        {"delete_image_v9", 3,
         [&](unsigned m) {
             return t9.delete_image(pick(m, 0, (m >> 2) & 1 ? &d.lsu_no_server : &d.lsu),
                                    pick(m, 1, &d.def9));
         }},
        {"delete_image_v10", 3,
         [&](unsigned m) {
             return t11.delete_image(pick(m, 0, (m >> 2) & 1 ? &d.lsu_no_server : &d.lsu),
                                     pick(m, 1, &d.def10));
         }},
        {"open_image_v9", 4,
         [&](unsigned m) {
             return t9.open_image(pick(m, 0, (m >> 1) & 1 ? &d.lsu_no_server : &d.lsu),
                                  pick(m, 2, &d.def9), 1, pick(m, 3, &d.image_out));
         }},
        {"open_image_v10", 4,
         [&](unsigned m) {
             return t11.open_image(pick(m, 0, (m >> 1) & 1 ? &d.lsu_no_server : &d.lsu),
                                   pick(m, 2, &d.def10), 1, pick(m, 3, &d.image_out));
         }},
        {"close_image", 1, [&](unsigned m) { return t11.close_image(pick(m, 0, d.image()), 1); }},
        {"open_image_list", 2,
         [&](unsigned m) {
             return t11.open_image_list(pick(m, 0, &d.lsu), 0, pick(m, 1, &d.ilist_out));
         }},
        {"close_image_list", 1,
         [&](unsigned m) { return t11.close_image_list(pick(m, 0, d.ilist())); }},
        {"list_image_v9", 2,
         [&](unsigned m) { return t9.list_image(pick(m, 0, d.ilist()), pick(m, 1, &d.def9)); }},
        {"list_image_v10", 2,
         [&](unsigned m) { return t11.list_image(pick(m, 0, d.ilist()), pick(m, 1, &d.def10)); }},
        {"get_image_prop_v9", 2,
         [&](unsigned m) {
             return t9.get_image_prop(pick(m, 0, d.image()), pick(m, 1, &d.info9));
         }},
        {"get_image_prop_v10", 2,
         [&](unsigned m) {
             return t11.get_image_prop(pick(m, 0, d.image()), pick(m, 1, &d.info10));
         }},
        {"get_image_prop_byname_v9", 4,
         [&](unsigned m) {
             return t9.get_image_prop_byname(pick(m, 0, (m >> 3) & 1 ? &d.lsu_no_server : &d.lsu),
                                             pick(m, 1, &d.def9), pick(m, 2, &d.info9));
         }},
        {"get_image_prop_byname_v10", 4,
         [&](unsigned m) {
             return t11.get_image_prop_byname(pick(m, 0, (m >> 3) & 1 ? &d.lsu_no_server : &d.lsu),
                                              pick(m, 1, &d.def10), pick(m, 2, &d.info10));
         }},
        {"read_image", 3,
         [&](unsigned m) {
             return t11.read_image(pick(m, 0, d.image()), pick(m, 1, d.buf), 8, 0,
                                   pick(m, 2, &d.count));
         }},
        {"write_image", 3,
         [&](unsigned m) {
             // The second argument is null even with mask 0, and that call must still get past the
             // argument test to the not-initialised answer.
             return t11.write_image(pick(m, 0, d.image()), nullptr, pick(m, 1, d.buf), 8, 0,
                                    pick(m, 2, &d.count));
         }},
        {"copy_extent", 3,
         [&](unsigned m) {
             return t11.copy_extent(pick(m, 0, d.image()), 0, pick(m, 1, d.image()), 0, 8, 0,
                                    pick(m, 2, &d.count));
         }},
        {"include_in_image", 2,
         [&](unsigned m) {
             return t10.include_in_image(pick(m, 0, d.image()), 0, pick(m, 1, d.image()), 0, 8,
                                         &d.count);
         }},
        {"get_lsu_replication_prop", 1,
         [&](unsigned m) {
             return t11.get_lsu_replication_prop(pick(m, 0, &d.lsu), 0, nullptr, 0, nullptr);
         }},
        {"async_copy_image", 4,
         [&](unsigned m) {
             // The first LSU has no bit, so bit 0 is the second argument of the call, and the
             // argument number in a failure message runs one behind.
             return t11.async_copy_image(&d.lsu, pick(m, 0, &d.def10), pick(m, 1, &d.lsu),
                                         pick(m, 2, &d.def10), pick(m, 3, &d.op_out),
                                         stspi_imageset_t{}, 0);
         }},
        {"async_cancel", 1,
         [&](unsigned m) { return t11.async_cancel(pick(m, 0, &d.ctx), d.op()); }},
        {"async_wait", 2,
         [&](unsigned m) {
             return t11.async_wait(pick(m, 0, &d.ctx), d.op(), 0, pick(m, 1, &d.result));
         }},
        {"open_evchannel", 2,
         [&](unsigned m) {
             return t11.open_evchannel(pick(m, 0, &d.ctx), pick(m, 1, "Korvane:s:h"), &d.cred,
                                       nullptr, 0, 0, 0, 0, &d.channel_out);
         }},
        {"close_evchannel", 2,
         [&](unsigned m) {
             // The routine takes the address of a channel pointer, which gives two nulls to test:
             // bit 0 is a null address, bit 1 an address that holds a null channel.
             stspi_evchannel_t *none = nullptr;
             return t11.close_evchannel(pick(m, 0, (m >> 1) & 1 ? &none : &d.channel));
         }},
        {"delete_event", 2,
         [&](unsigned m) { return t11.delete_event(pick(m, 0, d.sh()), pick(m, 1, &d.event)); }},
        {"get_event", 2,
         [&](unsigned m) { return t11.get_event(pick(m, 0, d.channel), pick(m, 1, &d.event)); }},
        {"get_event_payload", 3,
         [&](unsigned m) {
             return t11.get_event_payload(pick(m, 0, d.sh()), pick(m, 1, &d.event),
                                          pick(m, 2, &d.payload));
         }},
        {"iocontrol autorep", 1,
         [&](unsigned m) {
             return t11.iocontrol(pick(m, 0, d.sh()), STSPI_IOCTL_AUTOREP_REGISTER, nullptr);
         }},
        {"iocontrol detached event", 1,
         [&](unsigned m) {
             return t11.iocontrol(pick(m, 0, d.sh()), STSPI_IOCTL_ADD_DETACHED_EVENT, nullptr);
         }},
    };
    return v;
}

} // namespace

// Pins the order of the checks in the entry routines. A null argument is answered first, whether
// or not the plugin is initialised; a complete call is then answered with not initialised; after
// stspi_init the body runs. The same list of calls serves these steps, so a routine added to
// entry_calls is covered by the null checks without further work.
TEST_F(Entry, NullArgumentsThenNotInitialisedThenBodies) {
    in_child([&] {
        Dummies d;
        auto calls = entry_calls(d);
        auto check_nulls = [&](const char *when) {
            // Sets one bit at a time, so that a refusal can be traced to that argument and not to
            // another null beside it.
            for (const auto &c : calls)
                for (int i = 0; i < c.tested; i++)
                    EXPECT_STS(c.call(1u << i), STS_ERR_INVALID_ARG)
                        << when << ": " << c.name << " with tested argument " << i << " NULL";
        };
        check_nulls("before stspi_init");
        for (const auto &c : calls)
            EXPECT_STS(c.call(0), STS_ERR_NOT_INIT) << "before stspi_init: " << c.name;
        // Always "operation not supported", initialised or not.
        auto unsupported = [&] {
            const auto &t = pgn_entry_table_v11;
            EXPECT_STS(t.read_image_meta(d.image(), d.buf, 8, 0, &d.count), STS_ERR_NOT_SUPPORTED);
            // Its pointers are null, and still the answer is not supported: this routine does not
            // test them. iocontrol does: with a null server it reports the argument, even for a
            // code it does not support.
            EXPECT_STS(t.write_image_meta(nullptr, nullptr, nullptr, 0, 0, nullptr),
                       STS_ERR_NOT_SUPPORTED);
            EXPECT_STS(t.iocontrol(d.sh(), 0, nullptr), STS_ERR_NOT_SUPPORTED);
            EXPECT_STS(t.iocontrol(d.sh(), 35435037, nullptr), STS_ERR_NOT_SUPPORTED);
            EXPECT_STS(t.iocontrol(nullptr, 0, nullptr), STS_ERR_INVALID_ARG);
        };
        unsupported();
        EXPECT_STS(pgn_entry_table_v9.terminate(), STS_ERR_NOT_INIT);

        stspi_plugin_info_t info{};
        ASSERT_EQ(stspi_init(11, "/opt/host", &info), 0);
        check_nulls("after stspi_init");
        unsupported();
        for (const auto &c : calls) {
            // The filter below goes by parts of the name, so it also drops
            // get_lsu_replication_prop and include_in_image. async_copy_image is let through
            // because its body stops at the missing connection before it can use the dummy.
            const std::string name = c.name;
            // The close bodies free the handle they are given: they cannot take the dummy. The LSU
            // and image bodies (copies between images among them) work on real handles; their
            // own tests drive them.
            if (name == "close_server" || name == "close_evchannel" ||
                name.find("lsu") != std::string::npos ||
                (name.find("image") != std::string::npos && name != "async_copy_image") ||
                name == "read_image" || name == "write_image" || name == "copy_extent")
                continue;
            // With mask 0 no tested argument is null, so an STS_ERR_INVALID_ARG from here on comes
            // from the body.
            sts_t rc = c.call(0);
            static const std::set<std::string> need_a_connection = {
                "get_server_prop",   "async_copy_image",  "async_cancel",
                "async_wait",        "delete_event",      "get_event",
                "get_event_payload", "iocontrol autorep", "iocontrol detached event"};
            if (name == "claim")
                EXPECT_EQ(rc, 0);
            else if (name == "open_server" || name == "open_target_server" ||
                     name == "get_server_prop_byname" || name == "open_evchannel")
                // The host part h does not resolve: the XCOMM-MI connect fails with it, and
                // only a refused connection falls back to the record stream.
                EXPECT_STS(rc, STS_ERR_ABORTED) << name << ": the host part h does not resolve";
            else if (need_a_connection.count(name))
                EXPECT_STS(rc, STS_ERR_INVALID_ARG)
                    << name << ": the dummy handle has no connection";
            else // the bodies that later steps build
                EXPECT_STS(rc, STS_ERR_NOT_SUPPORTED) << "after stspi_init: " << c.name;
        }
    });
}

// Starts and terminations are counted, and what a termination does depends on whether it is the
// last. The test takes the count up to 2 and down to 0, tries one step beyond that, and then
// starts over.
TEST_F(Entry, InitAndTerminateCounting) {
    in_child([&] {
        stspi_plugin_info_t info{};
        ASSERT_EQ(stspi_init(11, "/opt/host", &info), 0);
        // A second start may ask for another version. The operating version is a single value for
        // the process, so this call changes it for the first caller as well.
        ASSERT_EQ(stspi_init(10, "/opt/host", &info), 0);
        EXPECT_EQ(pgn_init_count, 2);
        EXPECT_EQ(pgn_operating_version, 10u); // follows the last negotiation
        EXPECT_EQ(pgn_entry_table_v9.terminate(), 0);
        EXPECT_EQ(pgn_init_count, 1);
        EXPECT_EQ(pgn_claim("Korvane:s:h"), 0) << "still initialised";

        // A final termination is refused while handles are open.
        pgn_open_handle_count = 1;
        // The raised counter takes the place of a real open handle. The refusal must leave the
        // init count at 1, so that the termination can be tried again once the handles are closed,
        // as the next lines do.
        EXPECT_STS(pgn_entry_table_v9.terminate(), STS_ERR_BUSY);
        EXPECT_EQ(pgn_init_count, 1);
        pgn_open_handle_count = 0;
        EXPECT_EQ(pgn_entry_table_v9.terminate(), 0);
        EXPECT_EQ(pgn_init_count, 0);
        EXPECT_STS(pgn_claim("Korvane:s:h"), STS_ERR_NOT_INIT);
        // Called directly and not through the table. With the count already 0 the answer is busy,
        // not the not-initialised answer that the table's slot gives before a first start.
        EXPECT_STS(stspi_terminate_v9(), STS_ERR_BUSY) << "nothing left to terminate";
        std::string text = plugin_test::read_file(log());
        EXPECT_NE(text.find("stspi_terminate_v9: 1 handles are open\n"), std::string::npos);
        EXPECT_NE(text.find("stspi_terminate_v9: 0 handles are open\n"), std::string::npos);

        // A new start after the final termination reads the configuration again.
        plugin_test::write_file(file("libstspiKorvane.ini"), "IO_PATH=2\n");
        ASSERT_EQ(stspi_init(11, "/opt/host", &info), 0);
        EXPECT_EQ(ostIOPath, 2);
        EXPECT_EQ(pgn_entry_table_v9.terminate(), 0);
    });
}

// A failed start must give back the count it took. With a 1 left over, a later start would make it
// 2, and the termination that belongs to it would not be taken for the last.
TEST_F(Entry, StartFailures) {
    in_child([&] {
        EXPECT_STS(stspi_init(11, "/opt/host", nullptr), STS_ERR_INVALID_ARG);
        EXPECT_EQ(pgn_init_count, 0);
        // A system directory that does not exist.
        setenv("KORVANE_SYSTEM_DIR", (sys() + "/absent").c_str(), 1);
        stspi_plugin_info_t info{};
        EXPECT_STS(stspi_init(11, "/opt/host", &info), STS_ERR_INVALID_ARG);
        EXPECT_EQ(pgn_init_count, 0);
    });
    // A block of its own, because the one above leaves KORVANE_SYSTEM_DIR pointing at a directory
    // that does not exist.
    in_child([&] {
        // The log cannot be opened: the index file's place is taken by a folder.
        ASSERT_EQ(mkdir(file("libstspiKorvaneIndex.txt").c_str(), 0700), 0);
        ASSERT_EQ(mkdir(log(0).c_str(), 0700), 0);
        stspi_plugin_info_t info{};
        EXPECT_NE(stspi_init(11, "/opt/host", &info), 0);
        EXPECT_EQ(pgn_init_count, 0);
        // With the log disabled the start goes through.
        setenv("KORVANE_PLUGIN_LOG", "DISABLE", 1);
        // The two folders are still in the way, so this success shows that a disabled log does not
        // need its files.
        EXPECT_EQ(stspi_init(11, "/opt/host", &info), 0);
    });
}

TEST_F(Entry, Claim) {
    in_child([&] {
        EXPECT_STS(pgn_claim("Korvane:s:h"), STS_ERR_NOT_INIT);
        stspi_plugin_info_t info{};
        ASSERT_EQ(stspi_init(11, "/opt/host", &info), 0);
        // The prefix must match in full and in case. In the accepted names it is followed by a
        // colon, an underscore or the end of the name; an X in that place is refused, and so is
        // Korvan, which is just a part of the prefix.
        struct Case {
            const char *name;
            sts_t rc;
        } cases[] = {
            {"Korvane:ost:zul1", 0},
            {"Korvane_ost_zul1", 0},
            {"Korvane", 0},
            // The whole prefix: names of another vendor's prefix that begins like ours are not
            // ours.
            {"KorvaneX:store1:A", STS_ERR_NOT_CLAIMED},
            {"Korvanx:ost:zul1", STS_ERR_NOT_CLAIMED},
            {"Korvan", STS_ERR_NOT_CLAIMED},
            {"Korva:ost", STS_ERR_NOT_CLAIMED},
            {"korvane:ost", STS_ERR_NOT_CLAIMED},
            {"Other:ost", STS_ERR_NOT_CLAIMED},
            {":Korvane", STS_ERR_NOT_CLAIMED},
            {"", STS_ERR_NOT_CLAIMED},
        };
        for (const auto &c : cases)
            EXPECT_EQ(pgn_entry_table_v11.claim(c.name), c.rc) << c.name;
        std::string longname(2000, 'K');
        EXPECT_STS(pgn_claim(longname.c_str()), STS_ERR_NOT_CLAIMED);
    });
}

namespace {
// Stands in for the VFST library through the two function pointers in pgn_vfst_ops. These are
// plain functions without an object, so the counters and the results to return are static. The
// counters are not reset during the test, so the numbers expected below are running totals,
// refused calls included.
struct FakeVfst {
    static inline int starts = 0, stops = 0;
    static inline sts_t start_rc = 0, stop_rc = 0;
    static sts_t start() {
        starts++;
        return start_rc;
    }
    static sts_t stop() {
        stops++;
        return stop_rc;
    }
};
} // namespace

TEST_F(Entry, VfstStartsAgainAfterAFinalTermination) {
    in_child([&] {
        pgn_vfst_ops = {FakeVfst::start, FakeVfst::stop};
        stspi_plugin_info_t info{};
        // A failed start leaves the flag clear, so the next image tries again.
        ASSERT_EQ(stspi_init(11, "/opt/host", &info), 0);
        FakeVfst::start_rc = STS_ERR_SOCKET;
        EXPECT_STS(pgn_vfst_init_once(), STS_ERR_SOCKET);
        EXPECT_FALSE(pgn_vfst_started);
        FakeVfst::start_rc = 0;
        EXPECT_EQ(pgn_vfst_init_once(), 0);
        // The repeat finds the flag set and does not call start, so the total is 2: the refused
        // call and the one that succeeded.
        EXPECT_EQ(pgn_vfst_init_once(), 0);
        EXPECT_EQ(FakeVfst::starts, 2);
        EXPECT_TRUE(pgn_vfst_started);

        // The stop runs whatever the I/O path is now, and clears the flag.
        ostIOPath = OST_IOPATH_DM;
        EXPECT_EQ(pgn_terminate(), 0);
        EXPECT_EQ(FakeVfst::stops, 1);
        EXPECT_FALSE(pgn_vfst_started);

        // A second cycle starts VFST again.
        ASSERT_EQ(stspi_init(11, "/opt/host", &info), 0);
        EXPECT_EQ(pgn_vfst_init_once(), 0);
        EXPECT_EQ(FakeVfst::starts, 3);

        // A refused stop keeps the flag: the library still runs, is not started twice, and the
        // next final termination tries to stop it again.
        FakeVfst::stop_rc = STS_ERR_BUSY;
        // The termination returns 0 although the stop was refused; what shows the refusal is the
        // flag that stays set. This is the second call of stop, and the retry further down makes
        // it three.
        EXPECT_EQ(pgn_terminate(), 0);
        EXPECT_TRUE(pgn_vfst_started);
        ASSERT_EQ(stspi_init(11, "/opt/host", &info), 0);
        EXPECT_EQ(pgn_vfst_init_once(), 0);
        EXPECT_EQ(FakeVfst::starts, 3);
        FakeVfst::stop_rc = 0;
        EXPECT_EQ(pgn_terminate(), 0);
        EXPECT_EQ(FakeVfst::stops, 3);
        EXPECT_FALSE(pgn_vfst_started);

        // A termination that is not the last stops nothing.
        ASSERT_EQ(stspi_init(11, "/opt/host", &info), 0);
        // Two starts make the count 2, so the first pgn_terminate brings it to 1 and leaves VFST
        // running; the second is the last one and brings the stops to 4.
        ASSERT_EQ(stspi_init(11, "/opt/host", &info), 0);
        EXPECT_EQ(pgn_vfst_init_once(), 0);
        EXPECT_EQ(pgn_terminate(), 0);
        EXPECT_EQ(FakeVfst::stops, 3);
        EXPECT_EQ(pgn_terminate(), 0);
        EXPECT_EQ(FakeVfst::stops, 4);
    });
}

// The version 10 routine writes its record even when the call fails, so the caller must go by the
// result and not by whether the record changed. The failure here is the missing stspi_init.
TEST_F(Entry, ImagePropertiesV10AreConvertedEvenOnFailure) {
    in_child([&] {
        stspi_image_info_v10_t info;
        memset(&info, 0xAB, sizeof info);
        alignas(16) char handle[16] = {};
        auto *image = reinterpret_cast<stspi_image_t *>(handle);
        EXPECT_STS(pgn_entry_table_v11.get_image_prop(image, &info), STS_ERR_NOT_INIT);
        stspi_image_info_v10_t want;
        // memset and not an empty initialiser, so that padding bytes are zero too; memcmp below
        // compares them as well.
        memset(&want, 0, sizeof want);
        // The version of the definition is filled in even on failure. The rest of the record must
        // be zero, with none of the 0xAB bytes left.
        want.def.version = 7;
        EXPECT_EQ(memcmp(&info, &want, sizeof info), 0);
    });
}
