// Record conversions between the host's records and the OST message records, and between the
// host's version forms.
#include "lib/stspiKorvane/pgnconvert.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

// Host records are large; keep them on the heap, filled with a marker byte so that a field a
// conversion must not touch shows.
template <typename T> std::unique_ptr<T> host_record(int fill = 0) {
    auto p = std::make_unique<T>();
    std::memset(p.get(), fill, sizeof(T));
    return p;
}

// The text must be shorter than the array so that a NUL remains. The array is cleared first,
// because bytes left behind the NUL would make two records with equal texts differ in same_bytes.
template <size_t N> void put(char (&field)[N], const std::string &s) {
    ASSERT_LT(s.size(), N);
    std::memset(field, 0, N);
    std::memcpy(field, s.data(), s.size());
}

// This compares padding and the bytes behind each NUL too, so it is stricter than a comparison of
// fields. Both records need a known fill beforehand, as host_record gives them.
template <typename T> bool same_bytes(const T &a, const T &b) {
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// An image definition message over the plugin's own buffers.
struct image_msg {
    ost_image_def_v2_t m{};
    image_msg() { EXPECT_EQ(ost_image_def_v2_alloc(&m), 0); }
    ~image_msg() { ost_image_def_v2_free(&m); }
};

TEST(PgnConvert, TextsAreCutAtWidthMinusOne) {
    // Message to host: texts of every length around the field widths.
    const struct {
        const char *what;
        size_t length;
        size_t kept;
    } lengths[] = {{"1500 into 1024", 1500, 1023},
                   {"1023 into 1024", 1023, 1023},
                   {"1024 into 1024", 1024, 1023},
                   {"0", 0, 0}};
    for (const auto &c : lengths) {
        std::string text(c.length, 'b');
        // The last text has a far smaller field, so it gets its own length: empty in the row of
        // length 0, and 20 characters otherwise, which are cut to 15.
        std::string last = c.length < 16 ? std::string(c.length, 'l') : std::string(20, 'l');
        ost_image_def_t m{text.data(), text.data(), text.data(), text.data(), 1, 2, last.data()};
        // The marker 0x7F is not zero, so a conversion that copied a text without ending it would
        // give a longer strlen than expected.
        auto h = host_record<stspi_image_def_t>(0x7F);
        ASSERT_EQ(pgn_convert_image_def(PGN_FROM_MSG, h.get(), &m), 0);
        EXPECT_EQ(std::strlen(h->basename), c.kept) << c.what;
        EXPECT_EQ(std::strlen(h->long_text), c.kept) << c.what;
        // The date field keeps at most 31 characters, so the rows with 1023 and more all give 31
        // and the empty row gives 0.
        EXPECT_EQ(std::strlen(h->img_date), std::min<size_t>(c.length, 31)) << c.what;
        EXPECT_EQ(std::strlen(h->last_text), std::min<size_t>(last.size(), 15)) << c.what;
    }

    // The last text of 16 bytes: 15 characters whole, 16 lose their last one.
    for (size_t n : {15, 16}) {
        image_msg out;
        auto h = host_record<stspi_image_def_t>();
        // The record is zeroed, so with 15 characters the sixteenth byte is still a NUL. With 16
        // the array has no end mark at all, and the conversion must stop by the width.
        std::memset(h->last_text, 'z', n);
        ASSERT_EQ(pgn_convert_image_def(PGN_TO_MSG, h.get(), &out.m.def), 0);
        EXPECT_EQ(std::string(out.m.def.last_text), std::string(15, 'z')) << n;
    }

    // A host text that fills its array without a NUL is read no further than the array.
    image_msg out;
    auto h = host_record<stspi_image_def_t>();
    // Filling by sizeof leaves no NUL in either array. The results are one short of the widths,
    // 1023 and 31, as the message side keeps a byte for its own NUL.
    std::memset(h->basename, 'b', sizeof h->basename);
    std::memset(h->img_date, 'd', sizeof h->img_date);
    ASSERT_EQ(pgn_convert_image_def(PGN_TO_MSG, h.get(), &out.m.def), 0);
    EXPECT_EQ(std::string(out.m.def.basename), std::string(1023, 'b'));
    EXPECT_EQ(std::string(out.m.def.img_date), std::string(31, 'd'));
}

TEST(PgnConvert, ApplicationPartOnlyForNetBackup) {
    const struct {
        const char *name;
        // The name has to match as a whole and in its exact case: a longer name, a shorter one and
        // other spellings of the case each switch the application part off.
        bool carried;
    } names[] = {{"NetBackup", true},  {"NetBackupX", false}, {"NetBackup2", false},
                 {"netbackup", false}, {"NETBACKUP", false},  {"NetBack", false},
                 {"", false}};
    for (const auto &c : names) {
        SCOPED_TRACE(c.name);
        auto h = host_record<stspi_image_def_v10_t>();
        put(h->def.basename, "img");
        put(h->app_name, c.name);
        put(h->app_text, "apptext");
        put(h->app_specific1, "one");
        put(h->app_specific2, "two");
        put(h->app_specific3, "three");
        // Six different values, 100 to 105, so that swapped words would show as well as missing
        // ones.
        for (int i = 0; i < 6; ++i)
            h->app_words[i] = 100 + i;

        image_msg out;
        ASSERT_EQ(pgn_convert_image_def_v2(PGN_TO_MSG, h.get(), &out.m), 0);
        EXPECT_STREQ(out.m.def.basename, "img");
        // Name and application text travel whatever the name is; the condition covers the three
        // specific texts and the six words. When they are left out, the message has empty texts
        // and zeros.
        EXPECT_STREQ(out.m.application_name, c.name);
        EXPECT_STREQ(out.m.application_text, "apptext");
        EXPECT_STREQ(out.m.app_text1, c.carried ? "one" : "");
        EXPECT_STREQ(out.m.app_text2, c.carried ? "two" : "");
        EXPECT_STREQ(out.m.app_text3, c.carried ? "three" : "");
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ(out.m.app_words[i], c.carried ? 100 + i : 0);

        // Back to a host record that already holds application fields: they stay unless
        // the name is NetBackup.
        image_msg in;
        std::strcpy(in.m.def.basename, "img2");
        std::strcpy(in.m.application_name, c.name);
        std::strcpy(in.m.application_text, "t2");
        std::strcpy(in.m.app_text1, "new one");
        std::strcpy(in.m.app_text2, "new two");
        std::strcpy(in.m.app_text3, "new three");
        for (int i = 0; i < 6; ++i)
            in.m.app_words[i] = 200 + i;
        auto back = host_record<stspi_image_def_v10_t>();
        // Old values are planted in one text and one word, because in a zeroed record a field left
        // alone would look the same as a field cleared.
        put(back->app_specific1, "old");
        back->app_words[0] = 7;
        // The version belongs to the host record and must come through the conversion unchanged,
        // for each of the names.
        back->version = 0x1234;
        ASSERT_EQ(pgn_convert_image_def_v2(PGN_FROM_MSG, back.get(), &in.m), 0);
        EXPECT_STREQ(back->def.basename, "img2");
        EXPECT_STREQ(back->app_name, c.name);
        EXPECT_STREQ(back->app_text, "t2");
        EXPECT_STREQ(back->app_specific1, c.carried ? "new one" : "old");
        EXPECT_EQ(back->app_words[0], c.carried ? 200u : 7u);
        EXPECT_EQ(back->version, 0x1234u);
    }
}

TEST(PgnConvert, LsuSecondValueIsAlways262144FromTheAppliance) {
    std::string name = "lsu1", t1 = "one", t2(3000, 't'), s = "short";
    // The message carries 10, 1 and 30 as its three values. The 1 must not arrive: the host gets
    // 262144 in its place, while its neighbours pass through as they are.
    ost_lsu_def_t m{name.data(), 1, 2, t1.data(), t2.data(), 3, 4, 10, 1, 30, s.data()};
    auto h = host_record<stspi_lsu_def_t>(0x55);
    ASSERT_EQ(pgn_convert_lsu_def(PGN_FROM_MSG, h.get(), &m), 0);
    EXPECT_STREQ(h->lsu_name, "lsu1");
    // The 3000 characters are cut to 2047, by the same rule of width minus one.
    EXPECT_EQ(std::strlen(h->text2), 2047u);
    EXPECT_EQ(h->value1, 10u);
    EXPECT_EQ(h->value2, 262144u);
    EXPECT_EQ(h->value3, 30u);
    EXPECT_EQ(h->word4, 4u);
    EXPECT_STREQ(h->short_text, "short");

    ost_lsu_def_t out{};
    // The text buffers have to be there before the conversion writes to them. The 262144 that then
    // goes out is what the host record holds since the first conversion.
    ASSERT_EQ(ost_lsu_def_alloc(&out), 0);
    ASSERT_EQ(pgn_convert_lsu_def(PGN_TO_MSG, h.get(), &out), 0);
    EXPECT_EQ(out.value2, 262144u);
    EXPECT_STREQ(out.name, "lsu1");
    EXPECT_EQ(std::strlen(out.text2), 2047u);
    ost_lsu_def_free(&out);
    // The first free sets the pointers back to null, as the check on the name shows, and that is
    // what makes the repeated call harmless.
    ost_lsu_def_free(&out); // a second free does nothing
    EXPECT_EQ(out.name, nullptr);

    // The newer message wraps the older record and adds two words, so the rule for the second
    // value has to hold through this path too.
    ost_lsu_def_v11_t v11{m, 41, 42};
    auto h11 = host_record<stspi_lsu_def_v11_t>(0x55);
    pgn_lsu_def_v11_from_msg(h11.get(), &v11);
    EXPECT_EQ(h11->def.value2, 262144u);
    EXPECT_EQ(h11->word5, 41u);
    EXPECT_EQ(h11->word6, 42u);
    // Eight bytes of the 0x55 fill are still in place: the version is not written from the
    // message, so a caller has to set it.
    EXPECT_EQ(h11->version, 0x5555555555555555u);
}

TEST(PgnConvert, ImageInformationFromTheAppliance) {
    std::string t = "t", server = "store1", long_text = "long";
    ost_image_info_t m{{t.data(), t.data(), t.data(), t.data(), 1, 2, t.data()},
                       server.data(),
                       long_text.data(),
                       11,
                       12,
                       0x4,
                       5};
    // Two records with the same fill take the same message twice, with nothing but "extra" changed
    // from 5 to 0 in between. Equal bytes at the end prove that this value reaches no part of the
    // host record.
    auto a = host_record<stspi_image_info_t>(0x33);
    auto b = host_record<stspi_image_info_t>(0x33);
    ASSERT_EQ(pgn_image_info_from_msg(&m, a.get()), 0);
    EXPECT_EQ(a->flags, 0x4u);
    EXPECT_STREQ(a->server_name, "store1");
    EXPECT_EQ(a->value2, 12u);
    for (const auto &r : a->host_records)
        for (char c : r.bytes)
            ASSERT_EQ(c, 0x33); // never filled from the appliance
    m.extra = 0;
    ASSERT_EQ(pgn_image_info_from_msg(&m, b.get()), 0);
    EXPECT_TRUE(same_bytes(*a, *b)) << "the second int left a trace";

    ost_image_info_v2_t v2{};
    v2.version = 0xABCD;
    // Every text pointer gets a real string, since the conversion reads the texts through them.
    // None of them is "NetBackup", so the application part is not carried.
    v2.def = {m.def, t.data(), t.data(), t.data(), {}, t.data(), t.data()};
    v2.server_name = server.data();
    v2.long_text = long_text.data();
    v2.flags = 0x4;
    auto h = host_record<stspi_image_info_v10_t>();
    // There are two versions, one in the outer record and one in the nested definition. The
    // message sets the outer one, and the 99 shows that the nested one is left alone.
    h->def.version = 99;
    ASSERT_EQ(pgn_image_info_v10_from_msg(&v2, h.get()), 0);
    EXPECT_EQ(h->version, 0xABCDu);
    EXPECT_EQ(h->def.version, 99u);
    EXPECT_EQ(h->flags, 0x4u);
    EXPECT_STREQ(h->server_name, "store1");

    std::string partner = "partner", lsu = "lsu2";
    ost_repl_prop_t rp{partner.data(), lsu.data(), 2};
    auto r = host_record<stspi_lsu_repl_prop_t>();
    pgn_repl_prop_from_msg(r.get(), &rp);
    EXPECT_STREQ(r->server_name, "partner");
    EXPECT_STREQ(r->lsu_name, "lsu2");
}

TEST(PgnConvert, UnknownDirectionTouchesNothing) {
    auto h = host_record<stspi_image_def_v10_t>(0x21);
    auto copy = host_record<stspi_image_def_v10_t>(0x21);
    image_msg m;
    // The two valid directions are PGN_FROM_MSG and PGN_TO_MSG; 2 and -1 are neither. The
    // conversion must refuse before it writes, so the host record is compared with an equal copy
    // and the message is looked at too.
    EXPECT_EQ(pgn_convert_image_def(2, &h->def, &m.m.def), -1);
    EXPECT_EQ(pgn_convert_image_def_v2(-1, h.get(), &m.m), -1);
    auto l = host_record<stspi_lsu_def_t>(0x21);
    ost_lsu_def_t lm{};
    EXPECT_EQ(pgn_convert_lsu_def(2, l.get(), &lm), -1);
    EXPECT_TRUE(same_bytes(*h, *copy));
    EXPECT_EQ(m.m.def.basename[0], 0);
    // A message record going out without its buffers is refused, not written through null.
    ost_image_def_t bare{};
    EXPECT_EQ(pgn_convert_image_def(PGN_TO_MSG, &h->def, &bare), -1);
}

TEST(PgnConvert, HostVersionForms) {
    auto v9 = host_record<stspi_image_def_t>();
    put(v9->basename, "base");
    put(v9->img_date, "20240102");
    put(v9->short_text, "short");
    put(v9->long_text, "long");
    v9->word = 3;
    v9->img_flags = 5;
    put(v9->last_text, "last");
    // The target starts with a fill of 0x44, so a byte that the conversion forgets to set can't
    // pass for a zero.
    auto v10 = host_record<stspi_image_def_v10_t>(0x44);
    pgn_image_def_v9_to_v10(v10.get(), v9.get());
    EXPECT_EQ(v10->version, 7u);
    // The application part begins at byte 2144, which is 2136 + 8, and runs to the end of the
    // record. The older form has nothing to put there, so it must be cleared; a changed layout
    // needs new numbers here and in the loop.
    const char *app = reinterpret_cast<const char *>(v10.get()) + 2136 + 8;
    for (size_t i = 0; i < sizeof(stspi_image_def_v10_t) - 2144; ++i)
        ASSERT_EQ(app[i], 0) << "application part byte " << i;
    auto back = host_record<stspi_image_def_t>(0x44);
    pgn_image_def_v10_to_v9(back.get(), v10.get());
    // This target held 0x44 throughout, so equality means that the way back writes the full record
    // and no fill remains.
    EXPECT_TRUE(same_bytes(*v9, *back));

    auto info = host_record<stspi_image_info_t>();
    info->def = *v9;
    put(info->server_name, "store1");
    info->value1 = 1;
    info->value2 = 2;
    // The host records are filled directly, as no message supplies them; between the two host
    // forms they have to be copied unchanged.
    std::memset(info->host_records, 0x66, sizeof info->host_records);
    info->flags = 4;
    auto info10 = host_record<stspi_image_info_v10_t>(0x44);
    pgn_image_info_v9_to_v10(info.get(), info10.get());
    // The outer version becomes 0 although the nested definition gets 7, so one can't be derived
    // from the other.
    EXPECT_EQ(info10->version, 0u);
    EXPECT_EQ(info10->def.version, 7u);
    EXPECT_STREQ(info10->def.def.basename, "base");
    EXPECT_STREQ(info10->server_name, "store1");
    EXPECT_EQ(std::memcmp(info10->host_records, info->host_records, sizeof info->host_records), 0);
    EXPECT_EQ(info10->flags, 4u);

    auto prop = host_record<stspi_lsu_prop_t>();
    put(prop->server_name, "store1");
    put(prop->def.lsu_name, "lsu1");
    put(prop->def.short_text, "short");
    prop->def.value2 = 262144;
    prop->capacity = 1000;
    prop->value5 = 5;
    auto prop11 = host_record<stspi_lsu_prop_v11_t>(0x44);
    pgn_lsu_prop_v9_to_v11(prop.get(), prop11.get());
    // Here, unlike in the image information above, the outer record and the nested definition both
    // get the same version, 9.
    EXPECT_EQ(prop11->version, 9u);
    EXPECT_EQ(prop11->def.version, 9u);
    // The older form has no such words, so they must come out as 0 and not as the fill.
    EXPECT_EQ(prop11->def.word5, 0u);
    EXPECT_EQ(prop11->def.word6, 0u);
    EXPECT_STREQ(prop11->def.def.lsu_name, "lsu1");
    EXPECT_STREQ(prop11->def.def.short_text, "short");
    EXPECT_EQ(prop11->capacity, 1000u);
    EXPECT_EQ(prop11->value5, 5u);

    auto lsu9 = host_record<stspi_lsu_def_t>(0x44);
    // The word is given a value that the older form has no room for. The comparison with the
    // original definition shows that it is dropped and doesn't spill into another field.
    prop11->def.word5 = 8;
    pgn_lsu_def_v11_to_v9(lsu9.get(), &prop11->def);
    EXPECT_TRUE(same_bytes(*lsu9, prop->def));
}

TEST(PgnConvert, ThroughTheWireAndBack) {
    auto h = host_record<stspi_image_def_v10_t>();
    put(h->def.basename, "client_1700000000");
    put(h->def.img_date, "20240102");
    h->def.img_flags = 0x5;
    // With any other name the application part would stay behind, and the text and word set below
    // would be lost on the way.
    put(h->app_name, "NetBackup");
    // 1023 characters are the longest text the field can hold with its NUL, so nothing may be cut
    // here. The word with all its bits set shows that no step changes its value through a sign.
    put(h->app_specific3, std::string(1023, '3'));
    h->app_words[5] = 0xFFFFFFFF;
    image_msg out;
    ASSERT_EQ(pgn_convert_image_def_v2(PGN_TO_MSG, h.get(), &out.m), 0);

    std::vector<char> buf(8192);
    XDR x;
    xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
    ASSERT_TRUE(xdr_ost_image_def_v2(&x, &out.m));
    // The decoder gets just the bytes that were written, not the whole 8192, so reading past the
    // encoded message fails instead of finding zeros.
    u_int len = xdr_getpos(&x);
    xdr_destroy(&x);
    // The record starts with null pointers because the XDR decoder allocates the texts itself.
    // That is why it isn't an image_msg and is released through ost_xdr_free, once the conversion
    // has copied the texts out.
    ost_image_def_v2_t in{};
    xdrmem_create(&x, buf.data(), len, XDR_DECODE);
    ASSERT_TRUE(xdr_ost_image_def_v2(&x, &in));
    xdr_destroy(&x);
    auto back = host_record<stspi_image_def_v10_t>();
    ASSERT_EQ(pgn_convert_image_def_v2(PGN_FROM_MSG, back.get(), &in), 0);
    ost_xdr_free(ost_xdr_thunk<ost_image_def_v2_t, xdr_ost_image_def_v2>, &in);
    EXPECT_TRUE(same_bytes(*h, *back));
}

} // namespace
