// Field-by-field record conversions between the host and the OST messages.
#include "lib/stspiKorvane/pgnconvert.h"

#include "lib/stspiKorvane/util.h"

#include <cstdlib>
#include <cstring>
#include <iterator>

namespace {

// The host's texts should end within their arrays, but nothing but the array's width bounds
// what the host hands in, so every read of one stops there.

// Into a host field from a message text (NUL-terminated, any length; null reads as empty).
template <size_t N> void to_host(char (&dst)[N], const char *src) {
    // N is deduced from the array itself, so the bound cannot drift from the field's declared
    // width; a plain pointer as dst would not compile.
    pgn_copy_text(dst, N, src);
}
// Into a message buffer of the host field's width from the host field.
template <size_t N> void to_msg(char *dst, const char (&src)[N]) {
    // The bound comes from the source here, since dst is a bare pointer. The message buffer must
    // therefore hold at least N bytes, which the ost_*_alloc functions ensure by sizing each
    // buffer with sizeof the same host field.
    pgn_text_copy(dst, N, src, N);
}
// Between host fields of the same width.
template <size_t N> void host_copy(char (&dst)[N], const char (&src)[N]) {
    // Both parameters share one N, so fields of different widths are refused at compile time.
    pgn_copy_field(dst, src);
}

// Pairs the address of a message's text pointer with the bytes to allocate for it, so that
// alloc_all can both set the pointer and reset it after a failure.
struct buffer_spec {
    char **slot;
    size_t size;
};

// Fills all n slots with zeroed buffers, which read as empty texts, or leaves none allocated and
// returns -1. Slots are overwritten without being freed, so a message that already owns buffers
// must be released first.
int alloc_all(const buffer_spec *specs, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        *specs[i].slot = static_cast<char *>(std::calloc(1, specs[i].size));
        if (*specs[i].slot == nullptr) {
            // Undoes only the slots already filled. If the third of four allocations fails, i is
            // 2: slots 0 and 1 are freed and set to null, slot 2 is null from calloc, and slot 3
            // was never touched.
            for (size_t j = 0; j < i; ++j) {
                std::free(*specs[j].slot);
                *specs[j].slot = nullptr;
            }
            return -1;
        }
    }
    return 0;
}

// Null slots are fine, since free ignores them, and setting each to null afterwards makes a second
// call harmless. Other slots must hold memory from the malloc family.
void free_all(char **const *slots, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        std::free(*slots[i]);
        *slots[i] = nullptr;
    }
}

// Tells whether every text pointer can be written through, which to_msg needs. It checks presence
// only; the size of a buffer cannot be seen from here.
bool has_buffers(const ost_image_def_t *m) {
    return m->basename && m->img_date && m->short_text && m->long_text && m->last_text;
}
bool has_buffers(const ost_image_def_v2_t *m) {
    return has_buffers(&m->def) && m->application_name && m->application_text && m->app_text1 &&
           m->app_text2 && m->app_text3;
}
bool has_buffers(const ost_lsu_def_t *m) {
    return m->name && m->text1 && m->text2 && m->short_text;
}

// Null message texts become empty host fields, so no buffer check is needed in this direction. The
// casts keep the bit pattern: a message word of -1 becomes 4294967295 in the host record, and
// image_def_to_msg turns it back into -1.
void image_def_from_msg(stspi_image_def_t *h, const ost_image_def_t *m) {
    to_host(h->basename, m->basename);
    to_host(h->img_date, m->img_date);
    to_host(h->short_text, m->short_text);
    to_host(h->long_text, m->long_text);
    h->word = static_cast<uint32_t>(m->word);
    h->img_flags = static_cast<uint32_t>(m->img_flags);
    to_host(h->last_text, m->last_text);
}

// Writes through the message's pointers unchecked; callers run has_buffers first.
void image_def_to_msg(const stspi_image_def_t *h, ost_image_def_t *m) {
    to_msg(m->basename, h->basename);
    to_msg(m->img_date, h->img_date);
    to_msg(m->short_text, h->short_text);
    to_msg(m->long_text, h->long_text);
    m->word = static_cast<int32_t>(h->word);
    m->img_flags = static_cast<int32_t>(h->img_flags);
    to_msg(m->last_text, h->last_text);
}

void lsu_def_from_msg(stspi_lsu_def_t *h, const ost_lsu_def_t *m) {
    to_host(h->lsu_name, m->name);
    h->word1 = static_cast<uint32_t>(m->word1);
    h->word2 = static_cast<uint32_t>(m->word2);
    to_host(h->text1, m->text1);
    to_host(h->text2, m->text2);
    h->word3 = static_cast<uint32_t>(m->word3);
    h->word4 = static_cast<uint32_t>(m->word4);
    h->value1 = m->value1;
    // The substitution applies in this direction only: pgn_convert_lsu_def sends the host's value2
    // as it stands. A definition sent with 4096 and read back therefore shows 262144.
    h->value2 = 262144; // whatever the appliance sent
    h->value3 = m->value3;
    to_host(h->short_text, m->short_text);
}

// Copies member by member, so a member added to the record must be added here too. Anything not
// named keeps what out held, which is why the callers zero out first.
void lsu_def_host_copy(stspi_lsu_def_t *out, const stspi_lsu_def_t *in) {
    host_copy(out->lsu_name, in->lsu_name);
    out->word1 = in->word1;
    out->word2 = in->word2;
    host_copy(out->text1, in->text1);
    host_copy(out->text2, in->text2);
    out->word3 = in->word3;
    out->word4 = in->word4;
    out->value1 = in->value1;
    out->value2 = in->value2;
    out->value3 = in->value3;
    host_copy(out->short_text, in->short_text);
}

void image_def_host_copy(stspi_image_def_t *out, const stspi_image_def_t *in) {
    host_copy(out->basename, in->basename);
    host_copy(out->img_date, in->img_date);
    host_copy(out->short_text, in->short_text);
    host_copy(out->long_text, in->long_text);
    out->word = in->word;
    out->img_flags = in->img_flags;
    host_copy(out->last_text, in->last_text);
}

// Ten bytes cover the nine letters and the terminating NUL, so this is an exact, case-sensitive
// match: "NetBackup" passes, while "NetBackup2" differs at the tenth byte. The 64-byte array type
// keeps the read in bounds.
bool is_netbackup(const char (&name)[64]) {
    return std::memcmp(name, "NetBackup", 10) == 0;
}

void image_def_v2_from_msg(stspi_image_def_v10_t *h, const ost_image_def_v2_t *m) {
    image_def_from_msg(&h->def, &m->def);
    to_host(h->app_name, m->application_name);
    to_host(h->app_text, m->application_text);
    // Tests the host copy, so app_name must be filled before this point. For other application
    // names the app_specific texts and app_words are not written.
    if (is_netbackup(h->app_name)) {
        to_host(h->app_specific1, m->app_text1);
        for (int i = 0; i < 6; ++i)
            h->app_words[i] = static_cast<uint32_t>(m->app_words[i]);
        to_host(h->app_specific2, m->app_text2);
        to_host(h->app_specific3, m->app_text3);
    }
}

// The fields after the definition, alike in both versions of the image information.
template <typename Host, typename Msg> void image_info_rest_from_msg(Host *h, const Msg *m) {
    // Host and Msg need only share these member names. The text widths are deduced anew for each
    // host type, so the two versions may declare different ones.
    to_host(h->server_name, m->server_name);
    to_host(h->long_text, m->long_text);
    h->value1 = m->value1;
    h->value2 = m->value2;
    h->flags = static_cast<uint32_t>(m->flags);
}

} // namespace

int ost_lsu_def_alloc(ost_lsu_def_t *m) {
    // Each size is read from the host member that to_msg will copy, so widening a host field
    // widens its message buffer with it. Pairing a pointer with the wrong member would break that
    // bound.
    const buffer_spec s[] = {{&m->name, sizeof stspi_lsu_def_t::lsu_name},
                             {&m->text1, sizeof stspi_lsu_def_t::text1},
                             {&m->text2, sizeof stspi_lsu_def_t::text2},
                             {&m->short_text, sizeof stspi_lsu_def_t::short_text}};
    return alloc_all(s, std::size(s));
}

int ost_image_def_alloc(ost_image_def_t *m) {
    const buffer_spec s[] = {{&m->basename, sizeof stspi_image_def_t::basename},
                             {&m->img_date, sizeof stspi_image_def_t::img_date},
                             {&m->short_text, sizeof stspi_image_def_t::short_text},
                             {&m->long_text, sizeof stspi_image_def_t::long_text},
                             {&m->last_text, sizeof stspi_image_def_t::last_text}};
    return alloc_all(s, std::size(s));
}

// The nested definition's five buffers stand in the same table as the application's five, so one
// failure undoes both groups: if the seventh allocation fails, the six before it are released.
int ost_image_def_v2_alloc(ost_image_def_v2_t *m) {
    const buffer_spec s[] = {{&m->def.basename, sizeof stspi_image_def_t::basename},
                             {&m->def.img_date, sizeof stspi_image_def_t::img_date},
                             {&m->def.short_text, sizeof stspi_image_def_t::short_text},
                             {&m->def.long_text, sizeof stspi_image_def_t::long_text},
                             {&m->def.last_text, sizeof stspi_image_def_t::last_text},
                             {&m->application_name, sizeof stspi_image_def_v10_t::app_name},
                             {&m->application_text, sizeof stspi_image_def_v10_t::app_text},
                             {&m->app_text1, sizeof stspi_image_def_v10_t::app_specific1},
                             {&m->app_text2, sizeof stspi_image_def_v10_t::app_specific2},
                             {&m->app_text3, sizeof stspi_image_def_v10_t::app_specific3}};
    return alloc_all(s, std::size(s));
}

// Releases the texts but not the message structure itself, which stays with the caller.
void ost_lsu_def_free(ost_lsu_def_t *m) {
    char **const s[] = {&m->name, &m->text1, &m->text2, &m->short_text};
    free_all(s, std::size(s));
}

void ost_image_def_free(ost_image_def_t *m) {
    char **const s[] = {&m->basename, &m->img_date, &m->short_text, &m->long_text, &m->last_text};
    free_all(s, std::size(s));
}

// Frees the nested definition through its own function, so a text added there has to be listed for
// freeing only once, though ost_image_def_v2_alloc needs it as well.
void ost_image_def_v2_free(ost_image_def_v2_t *m) {
    ost_image_def_free(&m->def);
    char **const s[] = {&m->application_name, &m->application_text, &m->app_text1, &m->app_text2,
                        &m->app_text3};
    free_all(s, std::size(s));
}

// Converts one way or the other by direction and returns 0, or -1 with nothing written. Reading
// from a message cannot fail here; writing to one fails when a text buffer is missing.
int pgn_convert_image_def(int direction, stspi_image_def_t *host, ost_image_def_t *msg) {
    if (direction == PGN_FROM_MSG) {
        image_def_from_msg(host, msg);
        return 0;
    }
    // An unknown direction is refused before the message is looked at, and the buffer check comes
    // before the first write, so a refusal never leaves a half-filled message.
    if (direction != PGN_TO_MSG || !has_buffers(msg))
        return -1;
    image_def_to_msg(host, msg);
    return 0;
}

int pgn_convert_image_def_v2(int direction, stspi_image_def_v10_t *host, ost_image_def_v2_t *msg) {
    if (direction == PGN_FROM_MSG) {
        image_def_v2_from_msg(host, msg);
        return 0;
    }
    if (direction != PGN_TO_MSG || !has_buffers(msg))
        return -1;
    image_def_to_msg(&host->def, &msg->def);
    to_msg(msg->application_name, host->app_name);
    to_msg(msg->application_text, host->app_text);
    // Mirrors the test in image_def_v2_from_msg: the application-specific fields are carried only
    // under this one application name.
    if (is_netbackup(host->app_name)) {
        to_msg(msg->app_text1, host->app_specific1);
        for (int i = 0; i < 6; ++i)
            msg->app_words[i] = static_cast<int32_t>(host->app_words[i]);
        to_msg(msg->app_text2, host->app_specific2);
        to_msg(msg->app_text3, host->app_specific3);
    } else {
        // Clears what the message may still hold from earlier use. If it last carried a NetBackup
        // image and now carries another application's, the old texts and words would otherwise go
        // out with the new name. Writing the first byte is allowed because has_buffers has passed.
        msg->app_text1[0] = msg->app_text2[0] = msg->app_text3[0] = '\0';
        // The loop variable has to be a reference; a copy would leave the message's words
        // unchanged.
        for (int32_t &w : msg->app_words)
            w = 0;
    }
    return 0;
}

// The two directions are not exact inverses, because reading from a message replaces value2. The
// host-to-message branch needs buffers from ost_lsu_def_alloc or others at least as wide.
int pgn_convert_lsu_def(int direction, stspi_lsu_def_t *host, ost_lsu_def_t *msg) {
    if (direction == PGN_FROM_MSG) {
        lsu_def_from_msg(host, msg);
        return 0;
    }
    if (direction != PGN_TO_MSG || !has_buffers(msg))
        return -1;
    to_msg(msg->name, host->lsu_name);
    msg->word1 = static_cast<int32_t>(host->word1);
    msg->word2 = static_cast<int32_t>(host->word2);
    to_msg(msg->text1, host->text1);
    to_msg(msg->text2, host->text2);
    msg->word3 = static_cast<int32_t>(host->word3);
    msg->word4 = static_cast<int32_t>(host->word4);
    msg->value1 = host->value1;
    msg->value2 = host->value2;
    msg->value3 = host->value3;
    to_msg(msg->short_text, host->short_text);
    return 0;
}

// Has no failure path: missing texts become empty fields and the result is always 0.
int pgn_image_info_from_msg(const ost_image_info_t *msg, stspi_image_info_t *host) {
    image_def_from_msg(&host->def, &msg->def);
    image_info_rest_from_msg(host, msg);
    return 0;
}

int pgn_image_info_v10_from_msg(const ost_image_info_v2_t *msg, stspi_image_info_v10_t *host) {
    // The version is taken from the message here, whereas the v9-to-v10 definition converter below
    // writes a fixed one.
    host->version = msg->version;
    image_def_v2_from_msg(&host->def, &msg->def);
    image_info_rest_from_msg(host, msg);
    return 0;
}

void pgn_lsu_def_v11_from_msg(stspi_lsu_def_v11_t *host, const ost_lsu_def_v11_t *msg) {
    lsu_def_from_msg(&host->def, &msg->def);
    host->word5 = static_cast<uint32_t>(msg->word5);
    host->word6 = static_cast<uint32_t>(msg->word6);
}

void pgn_repl_prop_from_msg(stspi_lsu_repl_prop_t *host, const ost_repl_prop_t *msg) {
    to_host(host->server_name, msg->server_name);
    to_host(host->lsu_name, msg->lsu_name);
}

// The application fields have no place in the v9 form and are dropped. Because out is zeroed
// before in is read, out must not point at in->def, or the source would be erased.
void pgn_image_def_v10_to_v9(stspi_image_def_t *out, const stspi_image_def_v10_t *in) {
    std::memset(out, 0, sizeof *out);
    image_def_host_copy(out, &in->def);
}

// The application fields stay zero, so is_netbackup is false for the result; when it is converted
// to a message, pgn_convert_image_def_v2 sends empty application-specific texts and zero words.
void pgn_image_def_v9_to_v10(stspi_image_def_v10_t *out, const stspi_image_def_t *in) {
    std::memset(out, 0, sizeof *out);
    image_def_host_copy(&out->def, in);
    // Has to follow the memset, which would wipe it.
    out->version = 7;
}

void pgn_image_info_v9_to_v10(const stspi_image_info_t *in, stspi_image_info_v10_t *out) {
    std::memset(out, 0, sizeof *out);
    // This call zeroes the nested definition again and sets its version, so it must come after the
    // memset of the whole record.
    pgn_image_def_v9_to_v10(&out->def, &in->def);
    host_copy(out->server_name, in->server_name);
    host_copy(out->long_text, in->long_text);
    out->value1 = in->value1;
    out->value2 = in->value2;
    // The byte count is the destination's size, so the v9 array must be at least as large as the
    // v10 one.
    std::memcpy(out->host_records, in->host_records, sizeof out->host_records);
    out->flags = in->flags;
}

// The v11 additions, such as word5 and word6, are lost here; going back through
// pgn_lsu_def_v9_to_v11 yields zeros for them.
void pgn_lsu_def_v11_to_v9(stspi_lsu_def_t *out, const stspi_lsu_def_v11_t *in) {
    std::memset(out, 0, sizeof *out);
    lsu_def_host_copy(out, &in->def);
}

void pgn_lsu_def_v9_to_v11(stspi_lsu_def_v11_t *out, const stspi_lsu_def_t *in) {
    std::memset(out, 0, sizeof *out);
    lsu_def_host_copy(&out->def, in);
    out->version = 9;
}

// Two versions are set: the nested definition gets its own from pgn_lsu_def_v9_to_v11, and the
// outer record gets one in the last line. Setting either does not set the other.
void pgn_lsu_prop_v9_to_v11(const stspi_lsu_prop_t *in, stspi_lsu_prop_v11_t *out) {
    std::memset(out, 0, sizeof *out);
    host_copy(out->server_name, in->server_name);
    pgn_lsu_def_v9_to_v11(&out->def, &in->def);
    out->capacity = in->capacity;
    out->value2 = in->value2;
    out->used = in->used;
    out->value4 = in->value4;
    out->value5 = in->value5;
    out->version = 9;
}
