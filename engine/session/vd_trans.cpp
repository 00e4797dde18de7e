// Conventions of the engine's named transactions: status channels, failures, the binary error
// stack, operation statistics, arrays, cluster lists, session parameters and versions.
#include "engine/session/vd_trans.h"

#include "engine/session/vd_trans_int.h"
#include "engine/settings/vd_bytes.h"
#include "engine/settings/vd_log.h"
#include "engine/settings/vd_param.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_char.h"
#include "utility/core/zr_mem.h"
#include "utility/core/zr_string.h"
#include "utility/core/zr_version.h"

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// A malformed message from the peer: the connection cannot go on.
zr_errstack_t *malformed(const char *format, ...) ZR_PRINTF(1, 2);
// Every form error goes through here: code VD_TRANS_NETWORK_FAILURE with the formatted text first,
// then the connection-lost line. Callers therefore see a badly formed message under the same code
// as a broken transport.
zr_errstack_t *malformed(const char *format, ...) {
    va_list args;
    va_start(args, format);
    zr_errstack_t *e = zr_errstack_create_v(VD_TRANS_NETWORK_FAILURE, format, args);
    va_end(args);
    zr_errstack_add(e, "Network connection lost.");
    return e;
}

// These four wrappers fix the byte order of the multi-byte numbers encoded or decoded by hand
// below: most significant byte first.
uint32_t get_be32(const uint8_t *p) {
    return vd_get_be32(p);
}
uint64_t get_be64(const uint8_t *p) {
    return vd_get_be64(p);
}
void put_be32(uint8_t *p, uint32_t v) {
    vd_put_be32(p, v);
}
void put_be64(uint8_t *p, uint64_t v) {
    vd_put_be64(p, v);
}

// n bytes into buffer (discarded when it is NULL); a short channel is an error.
zr_errstack_t *read_exactly(transact_t *t, uint16_t channel, void *buffer, uint32_t n) {
    // Returns before the channel is touched, so a caller may pass an empty remainder without first
    // testing for it.
    if (n == 0)
        return nullptr;
    bool complete = false;
    uint32_t count = 0;
    if (zr_errstack_t *e = transact_read_exact(t, channel, buffer, n, &complete, &count))
        return e;
    // The read itself worked but the channel ended early; count tells how many of the n bytes came
    // and goes into the message.
    if (!complete)
        return malformed("Channel %u ended after %u of %u bytes.", channel, count, n);
    return nullptr;
}

} // namespace

// Adds a text to an existing stack, as one entry up to 255 characters and otherwise split at its
// line breaks. The text travels as a "%s" argument, so percent signs in it are not taken as
// conversions.
void vd_trans_add_text(zr_errstack_t *error, const char *text) {
    std::string all(text);
    if (all.size() <= 255) {
        zr_errstack_add(error, "%s", text);
        return;
    }
    size_t start = 0;
    // start may equal the size, which happens after a trailing line break: that adds one empty
    // last entry, and then start moves past the size and the loop ends.
    while (start <= all.size()) {
        size_t end = all.find('\n', start);
        if (end == std::string::npos)
            end = all.size();
        zr_errstack_add(error, "%s", all.substr(start, end - start).c_str());
        start = end + 1;
    }
}

// Formats the whole text first, since its length decides the shape of the stack: up to 255
// characters make one entry, while a longer text gives its first line to the create call and each
// later line to an add call.
zr_errstack_t *vd_trans_error_v(uint32_t code, const char *format, va_list args) {
    // The measuring pass uses up the list it is given, so it runs on a copy and args stays valid
    // for the second pass.
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    // A negative result from the measuring pass counts as an empty text. The size leaves out the
    // terminator, which is why the next call passes size() + 1.
    std::string text(n > 0 ? size_t(n) : 0, '\0');
    std::vsnprintf(text.data(), text.size() + 1, format, args);
    if (text.size() <= 255)
        return zr_errstack_create(code, "%s", text.c_str());
    // Without a line break first is npos: substr then takes the whole text as the head and the
    // loop below does not run.
    size_t first = text.find('\n');
    std::string head = text.substr(0, first);
    zr_errstack_t *e = zr_errstack_create(code, "%s", head.c_str());
    while (first != std::string::npos) {
        size_t next = text.find('\n', first + 1);
        // On the last line next is npos, so the computed length is huge and substr cuts it at the
        // end of the text.
        zr_errstack_add(e, "%s", text.substr(first + 1, next - first - 1).c_str());
        first = next;
    }
    return e;
}

zr_errstack_t *vd_trans_error(uint32_t code, const char *format, ...) {
    va_list args;
    va_start(args, format);
    zr_errstack_t *e = vd_trans_error_v(code, format, args);
    va_end(args);
    return e;
}

// The code is sent even on success, as 0, while the text channel gets bytes only with an error.
// Both channels are then ended, because vd_trans_receive_status waits for both before it looks at
// either. The first failure skips the remaining steps and is returned; the error passed in is only
// read, so it still belongs to the caller.
zr_errstack_t *vd_trans_send_status(transact_t *t, zr_errstack_t *error, uint16_t code_channel,
                                    uint16_t text_channel) {
    uint32_t code = error != nullptr ? zr_errstack_get_code(error) : 0;
    zr_errstack_t *e = transact_write_u32(t, code_channel, code);
    if (e == nullptr && error != nullptr)
        e = transact_write_text_nothrow(t, text_channel,
                                        zr_errstack_get_text(error, ZR_ERRSTACK_LAYOUT_WIRE));
    if (e == nullptr)
        e = transact_end_channel_nothrow(t, code_channel);
    if (e == nullptr)
        e = transact_end_channel_nothrow(t, text_channel);
    return e;
}

// Counterpart of vd_trans_send_status. A null result means the peer reported success; otherwise
// the stack is either the peer's own error or a malformed-message error made here, and only the
// code tells them apart.
zr_errstack_t *vd_trans_receive_status(transact_t *t, uint16_t code_channel,
                                       uint16_t text_channel) {
    transact_wait_channel(t, code_channel);
    transact_wait_channel(t, text_channel);
    // The code channel must hold exactly one 32-bit number; an empty channel or extra bytes are
    // refused before anything is read.
    if (transact_available(t, code_channel) != 4)
        return malformed("Malformed error code returned by server.");
    uint8_t bytes[4];
    transact_read(t, code_channel, bytes, 4);
    uint32_t code = get_be32(bytes);
    if (code == 0)
        return nullptr;
    uint32_t n = transact_available(t, text_channel);
    // A nonzero code must come with a text, and the bound is checked before the string is
    // allocated from a size the peer chose.
    if (n == 0 || n > VD_TRANS_ERROR_TEXT_MAX)
        return malformed("Malformed error stack returned by server.");
    std::string text(n, '\0');
    transact_read(t, text_channel, text.data(), n);
    zr_errstack_t *e = zr_errstack_from_text(ZR_ERRSTACK_LAYOUT_WIRE, text.c_str());
    // The code from its own channel is set last, so it wins over whatever code parsing the text
    // produced.
    zr_errstack_set_code(e, code);
    return e;
}

// Works on a copy of the transaction's stored error, so that one keeps its code and lines and the
// caller owns the result. The code becomes VD_TRANS_NETWORK_FAILURE whatever the stored error
// carried.
zr_errstack_t *vd_trans_exception_error(transact_t *t) {
    zr_errstack_t *sticky = transact_get_error(t);
    zr_errstack_t *e =
        sticky != nullptr
            ? zr_errstack_copy(sticky)
            : zr_errstack_create(VD_TRANS_NETWORK_FAILURE, "Network transaction exception error.");
    zr_errstack_set_code(e, VD_TRANS_NETWORK_FAILURE);
    zr_errstack_add(e, "Network connection lost.");
    return e;
}

// Changes the caller's stack in place, unlike vd_trans_exception_error, and makes one when there
// is none, so *error is set afterwards in either case.
void vd_trans_network_error(zr_errstack_t **error) {
    if (*error == nullptr)
        *error = zr_errstack_create(VD_TRANS_NETWORK_FAILURE, "Network transaction error.");
    zr_errstack_set_code(*error, VD_TRANS_NETWORK_FAILURE);
    zr_errstack_add(*error, "Network connection lost.");
}

void vd_trans_log_error(zr_log_t *log, zr_errstack_t *error) {
    if (error == nullptr) {
        ZR_ASSERT_FAIL("NULL error stack passed.");
        return;
    }
    // The code picks the level: 7 (not supported) is logged as an error, 10021 (network failure)
    // as severe.
    uint32_t level = zr_errstack_get_code(error) < 10000 ? ZR_LOG_ERROR : ZR_LOG_SEVERE;
    VD_LOG(log, level, "%s", zr_errstack_get_text(error, ZR_ERRSTACK_LAYOUT_LOG));
}

zr_errstack_t *vd_trans_read_channel_text(transact_t *t, uint16_t channel, uint32_t limit,
                                          zr_rope_t *text) {
    transact_wait_channel(t, channel);
    uint32_t n = transact_available(t, channel);
    if (n > limit)
        return malformed("Malformed message: channel %u holds %u bytes, more than its limit of %u.",
                         channel, n, limit);
    // The rope gets its final length first because the bytes are read straight into its buffer.
    zr_rope_set_length(text, n);
    transact_read(t, channel, zr_rope_text(text), n);
    return nullptr;
}

zr_errstack_t *vd_trans_read_string(transact_t *t, uint16_t channel, uint32_t limit,
                                    std::string *text) {
    vd_rope_ptr rope = vd_rope_new();
    zr_errstack_t *e = vd_trans_read_channel_text(t, channel, limit, rope.get());
    // Assigned with an explicit length, so zero bytes inside the text are kept. It also runs after
    // a refusal, when nothing was read, so *text does not keep its earlier content.
    text->assign(zr_rope_text(rope.get()), zr_rope_length(rope.get()));
    return e;
}

// Sends the text as the entire content of the channel: the channel is ended at once, so nothing
// more can follow on it.
void vd_trans_send(transact_t *t, uint16_t channel, const char *text) {
    transact_write_text(t, channel, text);
    transact_end_channel(t, channel);
}

// Gives the value of the length word that vd_trans_write_error_stack sends, which does not count
// the word itself. A 10-byte text gives 4 (code) + 4 (text length) + 10 = 18, so the form takes 22
// bytes on the channel. The two functions must stay in step.
uint32_t vd_trans_error_stack_length(zr_errstack_t *error) {
    if (error == nullptr)
        return 4;
    size_t n = std::strlen(zr_errstack_get_text(error, ZR_ERRSTACK_LAYOUT_WIRE));
    return n == 0 ? 4 : uint32_t(8 + n);
}

// The form is a length word, the code, and then, only for a non-empty text, the text length and
// the text. No error goes out as the two words 4 and 0. The channel is left open, so the form can
// sit inside a longer message.
zr_errstack_t *vd_trans_write_error_stack(transact_t *t, uint16_t channel, zr_errstack_t *error) {
    std::string text = error != nullptr ? zr_errstack_get_text(error, ZR_ERRSTACK_LAYOUT_WIRE) : "";
    uint32_t code = error != nullptr ? zr_errstack_get_code(error) : 0;
    zr_errstack_t *e = transact_write_u32(t, channel, text.empty() ? 4 : uint32_t(8 + text.size()));
    if (e == nullptr)
        e = transact_write_u32(t, channel, code);
    if (e == nullptr && !text.empty()) {
        e = transact_write_u32(t, channel, uint32_t(text.size()));
        if (e == nullptr)
            e = transact_write_nothrow(t, channel, text.data(), uint32_t(text.size()));
    }
    return e;
}

zr_errstack_t *vd_trans_read_error_stack(transact_t *t, uint16_t channel, zr_errstack_t **error) {
    // UINT64_MAX stands for no surrounding message, so only the form's own lengths bound the read.
    return vd_trans_read_error_stack_within(t, channel, UINT64_MAX, error);
}

// Two results are kept apart: the return value tells that the form could not be read, while *error
// is the error it carried, or null. A caller must check the return value first.
zr_errstack_t *vd_trans_read_error_stack_within(transact_t *t, uint16_t channel, uint64_t limit,
                                                zr_errstack_t **error) {
    *error = nullptr;
    uint32_t length = 0;
    uint32_t code = 0;
    // The smallest form is the length word and the code, 8 bytes. This check also keeps limit - 4
    // below from wrapping.
    if (limit < 8)
        return malformed("Malformed error stack: %llu bytes cannot hold one.",
                         static_cast<unsigned long long>(limit));
    if (zr_errstack_t *e = transact_read_u32(t, channel, &length))
        return e;
    if (length < 4)
        return malformed("Malformed error stack: its length of %u bytes is below 4.", length);
    // The sum is made in 64 bits; in 32 bits a length of 0xFFFFFFFC plus 4 would wrap to 0 and
    // pass.
    if (uint64_t{length} + 4 > limit)
        return malformed("Malformed error stack: its length of %u bytes runs past the %llu "
                         "bytes left.",
                         length, static_cast<unsigned long long>(limit - 4));
    if (zr_errstack_t *e = transact_read_u32(t, channel, &code))
        return e;
    // From here left counts the bytes of the form not yet read. For a length of 18 it is 14, then
    // 10 after the text length word, and a 10-byte text brings it to 0.
    uint32_t left = length - 4;
    std::string text;
    if (left > 0) {
        uint32_t n = 0;
        if (left < 4)
            return malformed("Malformed error stack: %u bytes cannot hold its text length.", left);
        if (zr_errstack_t *e = transact_read_u32(t, channel, &n))
            return e;
        left -= 4;
        // Both bounds come before the resize: the text must fit in the form, and a form that
        // claims to be huge must not cause a huge allocation.
        if (n > left || n > VD_TRANS_ERROR_TEXT_MAX)
            return malformed("Malformed error stack: a text of %u bytes runs past its length "
                             "of %u bytes.",
                             n, length);
        text.resize(n);
        if (zr_errstack_t *e = read_exactly(t, channel, text.data(), n))
            return e;
        left -= n;
    }
    // Bytes after the text are read and dropped, so the channel stands at the start of whatever
    // follows the form.
    if (zr_errstack_t *e = read_exactly(t, channel, nullptr, left))
        return e;
    // An error is made only when a nonzero code and a text both came; otherwise *error stays null.
    if (code != 0 && !text.empty()) {
        *error = zr_errstack_from_text(ZR_ERRSTACK_LAYOUT_WIRE, text.c_str());
        zr_errstack_set_code(*error, code);
    }
    return nullptr;
}

zr_errstack_t *vd_trans_write_operation_statistics(transact_t *t, uint16_t channel,
                                                   const vd_operation_statistics_t *s) {
    // Layout: three 64-bit numbers at offsets 0, 8 and 16, then one byte at 24 for the valid flag,
    // reduced to 0 or 1.
    uint8_t bytes[25];
    put_be64(bytes, s->input_bytes);
    put_be64(bytes + 8, s->unique_bytes_before);
    put_be64(bytes + 16, s->unique_bytes_after);
    bytes[24] = s->valid != 0 ? 1 : 0;
    return transact_write_nothrow(t, channel, bytes, sizeof bytes);
}

zr_errstack_t *vd_trans_read_operation_statistics(transact_t *t, uint16_t channel,
                                                  vd_operation_statistics_t *s) {
    if (zr_errstack_t *e = transact_wait_channel_nothrow(t, channel))
        return e;
    uint32_t n = transact_available(t, channel);
    // 24 bytes are accepted as well as 25: the three numbers without the flag byte.
    if (n < 24)
        return zr_errstack_create(
            10026, "Not all of the operation statistics have been supplied by the server.");
    uint8_t bytes[25] = {};
    // Takes at most 25 bytes; anything beyond them stays on the channel.
    transact_read(t, channel, bytes, n < 25 ? 24 : 25);
    vd_operation_statistics_set(s, get_be64(bytes), get_be64(bytes + 8), get_be64(bytes + 16));
    // Without a flag byte the numbers count as valid; with one, only its lowest bit matters. This
    // comes after the set call, so the message has the last word on the flag.
    s->valid = n < 25 ? 1 : bytes[24] & 1;
    return nullptr;
}

namespace {

// Builds the count word and the elements in one buffer, so the array goes out in a single write.
// Three 32-bit elements make 4 + 12 = 16 bytes, three 64-bit ones 4 + 24 = 28. The element size
// picks the encoding at compile time.
template <typename T>
zr_errstack_t *write_array(transact_t *t, uint16_t channel, uint32_t count, const T *elements) {
    std::vector<uint8_t> bytes(4 + size_t(count) * sizeof(T));
    put_be32(bytes.data(), count);
    for (uint32_t i = 0; i < count; i++) {
        uint8_t *p = bytes.data() + 4 + size_t(i) * sizeof(T);
        if constexpr (sizeof(T) == 8)
            put_be64(p, elements[i]);
        else
            put_be32(p, elements[i]);
    }
    return transact_write_nothrow(t, channel, bytes.data(), uint32_t(bytes.size()));
}

template <typename T> T get_element(const uint8_t *p) {
    if constexpr (sizeof(T) == 8)
        return get_be64(p);
    else
        return get_be32(p);
}

// count elements from the channel into buffer; they must all be there.
template <typename T>
int read_elements(transact_t *t, uint16_t channel, uint32_t count, T *buffer) {
    // The size is computed in 64 bits because count comes from the peer, and the test before the
    // loop means a short channel leaves buffer unchanged. There is no wait call here, only a look
    // at what is available.
    uint64_t bytes = uint64_t(count) * sizeof(T);
    if (transact_available(t, channel) < bytes)
        return 0;
    uint8_t element[sizeof(T)];
    for (uint32_t i = 0; i < count; i++) {
        transact_read(t, channel, element, sizeof(T));
        buffer[i] = get_element<T>(element);
    }
    return 1;
}

// On false nothing is consumed and *count keeps its value.
bool read_count(transact_t *t, uint16_t channel, uint32_t *count) {
    if (transact_available(t, channel) < 4)
        return false;
    uint8_t bytes[4];
    transact_read(t, channel, bytes, 4);
    *count = get_be32(bytes);
    return true;
}

} // namespace

zr_errstack_t *vd_trans_write_u32_array(transact_t *t, uint16_t channel, uint32_t count,
                                        const uint32_t *elements) {
    return write_array(t, channel, count, elements);
}

zr_errstack_t *vd_trans_write_u64_array(transact_t *t, uint16_t channel, uint32_t count,
                                        const uint64_t *elements) {
    return write_array(t, channel, count, elements);
}

// *count goes in as the room in buffer and comes back as the number of elements read. A larger
// array is refused, not cut; on a 0 result *count is unchanged, though the count word may already
// be consumed.
int vd_trans_read_u32_array(transact_t *t, uint16_t channel, uint32_t *count, uint32_t *buffer) {
    uint32_t sent = 0;
    if (!read_count(t, channel, &sent) || sent > *count)
        return 0;
    if (!read_elements(t, channel, sent, buffer))
        return 0;
    *count = sent;
    return 1;
}

// For arrays whose size both sides know: the peer's count must match exactly, so there is no count
// to hand back.
int vd_trans_read_u64_array(transact_t *t, uint16_t channel, uint32_t count, uint64_t *buffer) {
    uint32_t sent = 0;
    if (!read_count(t, channel, &sent) || sent != count)
        return 0;
    return read_elements(t, channel, sent, buffer);
}

// Tolerates a peer that sends more or fewer elements than expected. With room for 3 and 5 sent, it
// reads 3, skips 2 * 8 = 16 bytes and sets *count to 3; with 2 sent, the third element stays 0.
int vd_trans_read_u64_array_upto(transact_t *t, uint16_t channel, uint32_t room, uint64_t *buffer,
                                 uint32_t *count) {
    uint32_t sent = 0;
    if (!read_count(t, channel, &sent))
        return 0;
    uint32_t taken = sent < room ? sent : room;
    std::memset(buffer, 0, size_t(room) * 8);
    if (!read_elements(t, channel, taken, buffer))
        return 0;
    // The product of a peer's count and 8 can pass 32 bits, so it is made in 64 bits and capped at
    // what the skip call can take.
    transact_skip(t, channel, uint32_t(std::min<uint64_t>(uint64_t(sent - taken) * 8, UINT32_MAX)));
    *count = taken;
    return 1;
}

// The same form read from memory, with one difference from vd_trans_read_u64_array_upto: *count
// becomes the number the form announces, which may exceed room. A loop over buffer must therefore
// stop at room as well.
int vd_parse_u64_array(const void *bytes, uint32_t length, uint32_t room, uint64_t *buffer,
                       uint32_t *count) {
    // Cleared before any check, so buffer holds zeros even when the form is refused.
    std::memset(buffer, 0, size_t(room) * 8);
    if (length < 4)
        return 0;
    auto *p = static_cast<const uint8_t *>(bytes);
    uint32_t sent = get_be32(p);
    uint32_t taken = sent < room ? sent : room;
    // Only the elements taken must be present. With 28 bytes, 5 announced and room for 3, the 24
    // bytes after the count are just enough. The subtraction cannot wrap, since length is at least
    // 4 here.
    if (length - 4 < uint64_t(taken) * 8)
        return 0;
    for (uint32_t i = 0; i < taken; i++)
        buffer[i] = get_be64(p + 4 + size_t(i) * 8);
    *count = sent;
    return 1;
}

// Appends to what text already holds; an empty list adds nothing.
void vd_cluster_list_to_text(const zr_array_t *clusters, zr_rope_t *text) {
    for (uint32_t i = 0; i < zr_array_count(clusters); i++) {
        if (i > 0)
            zr_rope_append_char(text, ',');
        zr_rope_append_printf(text, "%u",
                              *static_cast<const uint32_t *>(zr_array_get(clusters, i)));
    }
}

// Goes through the whole list even after a bad piece and reports only the first one. A bad piece
// is stored as 0, so later numbers keep their positions: "4,x,6" gives 4, 0, 6 and an error about
// "x". The array is filled in either case, so a caller has to look at the result.
zr_errstack_t *vd_cluster_list_parse(zr_array_t *clusters, const char *text) {
    zr_errstack_t *first = nullptr;
    std::string all(text);
    size_t start = 0;
    // The comparison lets an empty piece through, so an empty text or one ending in a comma yields
    // one more piece to parse.
    while (start <= all.size()) {
        size_t end = all.find(',', start);
        if (end == std::string::npos)
            end = all.size();
        std::string piece = all.substr(start, end - start);
        uint32_t value = 0;
        if (const char *reason = zr_string_to_uint32(piece.c_str(), &value)) {
            // Set again because a failed conversion may have left something in value.
            value = 0;
            if (first == nullptr) {
                first = zr_errstack_create(8, "%s", reason);
                zr_errstack_add(first, "Error parsing received cluster number \"%s\".",
                                piece.c_str());
            }
        }
        zr_array_append(clusters, &value);
        start = end + 1;
    }
    return first;
}

// buffer must have room for VD_TRANS_SESSION_PARAMETERS_SIZE bytes. Two ten-digit numbers make 44
// characters, well within it.
void vd_trans_format_session_parameters(char *buffer, uint32_t channels, uint32_t connection) {
    int n = std::snprintf(buffer, VD_TRANS_SESSION_PARAMETERS_SIZE, "%s=%u,%s=%u", "CHANNELS",
                          channels, "CONNECTION_ID", connection);
    ZR_ASSERT(n >= 0 && n < int(VD_TRANS_SESSION_PARAMETERS_SIZE), "Buffer to small.");
}

namespace {

zr_errstack_t *invalid_value(const std::string &name, const std::string &value,
                             const char *reason) {
    return zr_errstack_create(VD_TRANS_NETWORK_FAILURE,
                              "Invalid '%s' value '%s' conversion returned error %s", name.c_str(),
                              value.c_str(), reason);
}

} // namespace

// Applies the items one by one, so those before a bad item have already taken effect when an error
// is returned. Names match in either case, empty items are skipped and unknown names are ignored,
// so a peer may send parameters this side does not know.
zr_errstack_t *vd_trans_parse_session_parameters(zr_log_t *log, const char *text,
                                                 uint32_t peer_version, transact_t *t,
                                                 bool client_side) {
    bool channels_taken = false;
    std::string all(text);
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find(',', start);
        if (end == std::string::npos)
            end = all.size();
        std::string item = all.substr(start, end - start);
        start = end + 1;
        if (item.empty())
            continue;
        size_t equals = item.find('=');
        if (equals == std::string::npos)
            return invalid_value(item, "", "No value.");
        std::string name = item.substr(0, equals);
        std::string value = item.substr(equals + 1);
        if (zr_string_equal(name.c_str(), "CHANNELS", ZR_CASE_INSENSITIVE)) {
            uint32_t n = 0;
            if (const char *reason = zr_string_to_uint32(value.c_str(), &n))
                return invalid_value(name, value, reason);
            if (n == 0)
                return invalid_value(name, value, "Less than or equal to zero.");
            if (n < VD_TRANS_CHANNELS_LEAST)
                return invalid_value(name, value,
                                     "Fewer than the 8 channels the session's transactions use.");
            // A client refuses a count above its own TRANSACT_CHANNELS. The server side passes
            // such a count on and does not compare what was actually set, which is why the
            // assertion below is for clients only.
            if (client_side && n > TRANSACT_CHANNELS)
                return zr_errstack_create(
                    VD_TRANS_NETWORK_FAILURE,
                    "The session parameter of %u transaction channels exceeds the clients "
                    "requested channel count of %u.",
                    n, TRANSACT_CHANNELS);
            uint32_t set = transact_set_channel_count(t, n);
            if (client_side)
                ZR_ASSERT(set == n, "Failed to set supported channels, requested %u, set %u.", n,
                          set);
            channels_taken = true;
        } else if (zr_string_equal(name.c_str(), "CONNECTION_ID", ZR_CASE_INSENSITIVE)) {
            // A bad connection identifier is not worth losing the session: it is logged without
            // its content and the transaction keeps the identifier it had.
            if (zr_string_is_printable(value.c_str()) && value.find('\0') == std::string::npos)
                transact_set_connection_id(t, value.c_str());
            else
                VD_LOG(log, ZR_LOG_INFORMATION, "Unprintable connection identifier received.");
        }
    }
    // A peer at or above this packed version that named no channel count gets TRANSACT_CHANNELS;
    // for an older one the transaction's count is left alone.
    if (!channels_taken && zr_version_at_least(peer_version, 0xFF0302FF)) {
        uint32_t set = transact_set_channel_count(t, TRANSACT_CHANNELS);
        ZR_ASSERT(set == TRANSACT_CHANNELS,
                  "Failed to set supported channels, requested %d, set %d.", int(TRANSACT_CHANNELS),
                  int(set));
    }
    return nullptr;
}

zr_errstack_t *vd_trans_parse_version(const char *banner, uint32_t *version) {
    const char *at = banner;
    // The digit test skips a "V" that merely starts a word: in "Vollerand V3" the search stops at
    // the second one. Looking at at[1] stays inside the text, since at[0] is not the terminator,
    // and the cast is needed because isdigit does not accept negative values.
    while (*at != 0 && !(at[0] == 'V' && std::isdigit(static_cast<unsigned char>(at[1]))))
        at++;
    // A null reason means success, from zr_version_parse; both failures share the error below,
    // which quotes the whole banner.
    const char *reason = *at == 0 ? "Version not found." : zr_version_parse(at, version);
    if (reason == nullptr)
        return nullptr;
    return zr_errstack_create(VD_TRANS_PROTOCOL_MISMATCH,
                              "The client version could not be determined from the version "
                              "string \"%s\", error \"%s\".",
                              banner, reason);
}

// Prints straight into the channel's stream and does not end the channel, unlike vd_trans_send;
// that is left to the caller.
void vd_trans_write_banner(transact_t *t, uint16_t channel) {
    vd_print_version_banner(transact_get_stream(t, channel), false);
}
