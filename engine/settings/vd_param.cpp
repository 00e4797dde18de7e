// Program parameters, version texts, reports and the shared small checks.
#include "engine/settings/vd_param.h"

#include "engine/blob/vd_blob_tag.h"
#include "engine/settings/vd_log.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_hooks.h"
#include "utility/core/zr_service_hooks.h"
#include "utility/core/zr_mem.h"
#include "utility/core/zr_miscsys.h"
#include "utility/core/zr_o_stream.h"
#include "utility/core/zr_version.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

// Keeps one process-wide copy of the program parameters and builds version texts, banners and
// reports from it, beside some stateless checks and range helpers. A caller fills a record,
// usually from vd_param_fill_defaults, and gives it to vd_param_apply, which copies the texts into
// strings it owns and installs program_text as the utility library's source of names. Formatters
// and printers then read the copy through vd_param_current. The quiet level is separate from the
// parameters and can change at any time.
std::atomic<uint32_t> vd_quiet_level{0};

namespace {

constexpr uint32_t DEFAULT_NUMBER = 10;
constexpr uint32_t DEFAULT_LIMIT = 2000;
constexpr uint32_t LEAST_LIMIT = 80;
// 198919 is 0x030907, one byte for each part of the version.
constexpr uint32_t DEFAULT_VERSION = 198919;               // V3.9.7
constexpr zr_datetime_t DEFAULT_RELEASE_DATE = 0xB1EA0000; // 21 August 2014
constexpr int64_t BLOCK_UNIT = 512;
constexpr int64_t BLOCK_LIMIT = 262144;

// The process-wide copy. Its texts live as long as the process: they are read by every
// message the library writes, up to the last one.
struct applied_t {
    std::mutex lock;
    // Set after the rest is filled, with release order, so a thread that reads true with acquire
    // order sees complete parameters.
    std::atomic<bool> applied{false};
    vd_param_t param{};
    // Owns the characters that the pointers in param refer to, one slot for each text field.
    std::string texts[9];
    // The second byte stays 0, so the single character reads as a C string.
    char separator[2] = {0, 0};
};

// Allocated once and never deleted, so no destructor at exit can free the texts under a late
// message.
applied_t &applied() {
    static auto *a = new applied_t;
    return *a;
}

// Returns a pointer into the slot, so each field needs a slot of its own: assigning one again
// could invalidate the pointer given out before. Null takes the fallback, while an empty text
// stays empty.
const char *keep(applied_t &a, int slot, const char *text, const char *fallback) {
    a.texts[slot] = text != nullptr ? text : fallback;
    return a.texts[slot].c_str();
}

// Answers the utility library's requests for names and never returns null. Before the parameters
// are applied the pointers in param are still null, hence the built-in answers.
const char *program_text(zr_program_text which) {
    applied_t &a = applied();
    if (!a.applied.load(std::memory_order_acquire))
        return which == ZR_PROGRAM_PRODUCT_NAME || which == ZR_PROGRAM_SHORT_NAME ? "Vollerand"
                                                                                  : "";
    switch (which) {
    case ZR_PROGRAM_PRODUCT_NAME:
        return a.param.product_name;
    case ZR_PROGRAM_SHORT_NAME:
        return a.param.short_name;
    case ZR_PROGRAM_SERVER_WORD:
        return a.param.server_word;
    case ZR_PROGRAM_NAME:
        // The first part of quarantine directory names: the product's name.
        return a.param.product_name;
    case ZR_PROGRAM_VERSION_SEPARATOR:
        return a.separator;
    }
    return "";
}

// Relaxed order is enough, as the level guards no other data.
bool quiet() {
    return vd_quiet_level.load(std::memory_order_relaxed) != 0;
}

} // namespace

vd_param_t *vd_param_initialise(vd_param_t *param) {
    if (param == nullptr)
        return nullptr;
    // Must come before the guards are written; it also leaves the texts that are not set below
    // null.
    memset(static_cast<void *>(param), 0, sizeof *param);
    param->head_guard = VD_PARAM_HEAD;
    param->number = DEFAULT_NUMBER;
    param->limit = DEFAULT_LIMIT;
    param->bom_name = "0tamberly.bom";
    param->tail_guard = VD_PARAM_TAIL;
    return param;
}

// Guards, number and limit come from vd_param_initialise, while bom_name is replaced. build_name
// stays null, which vd_param_apply turns into an empty text.
vd_param_t *vd_param_fill_defaults(vd_param_t *param) {
    if (param == nullptr) {
        ZR_ASSERT_FAIL("p_param is NULL.");
        return nullptr;
    }
    vd_param_initialise(param);
    param->extra_file_name = "0vollerand.vxf";
    param->product_name = "Vollerand";
    param->short_name = "Vollerand";
    param->server_word = "server";
    param->server_word_capitalised = "Server";
    param->version = DEFAULT_VERSION;
    param->revision = "51088";
    param->release_date = DEFAULT_RELEASE_DATE;
    param->edition = "Developer";
    param->version_separator = '.';
    param->bom_name = "0vollerand.bom";
    return param;
}

void vd_param_apply(const vd_param_t *param) {
    if (param == nullptr || param->head_guard != VD_PARAM_HEAD ||
        param->tail_guard != VD_PARAM_TAIL)
        return;
    applied_t &a = applied();
    std::lock_guard<std::mutex> hold(a.lock);
    // Tested under the lock, so of two racing callers one fills the copy. A second fill would
    // replace strings that readers may still be using.
    if (a.applied.load())
        return;
    vd_param_t &p = a.param;
    // This also copies the caller's text pointers, so each must be replaced through keep below; a
    // new text field needs a line and a slot there.
    p = *param;
    p.flag = param->flag != 0 ? 1 : 0;
    p.number = param->number != 0 ? param->number : DEFAULT_NUMBER;
    p.extra_file_name = keep(a, 0, param->extra_file_name, "0vollerand.vxf");
    p.product_name = keep(a, 1, param->product_name, "");
    p.short_name = keep(a, 2, param->short_name, "");
    p.server_word = keep(a, 3, param->server_word, "server");
    p.server_word_capitalised = keep(a, 4, param->server_word_capitalised, "Server");
    p.revision = keep(a, 5, param->revision, "");
    p.build_name = keep(a, 6, param->build_name, "");
    p.edition = keep(a, 7, param->edition, "");
    p.bom_name = keep(a, 8, param->bom_name, "");
    // A limit of 50, or of 0, becomes 80; 0 does not select the default here as it does for
    // number.
    if (param->limit != DEFAULT_LIMIT && param->limit < LEAST_LIMIT)
        p.limit = LEAST_LIMIT;
    // Keeps the low byte, since separator has room for one character.
    p.version_separator = param->version_separator & 0xFF;
    a.separator[0] = static_cast<char>(p.version_separator);
    // Comes before the hook is installed, so program_text finds the copy ready when the library
    // calls it.
    a.applied.store(true, std::memory_order_release);
    zr_hooks_set_program_text(program_text);
    // Error texts of the utility library name BLOBs by their tag's hex form.
    zr_hooks_set_blob_tag_text(vd_blob_tag_text_hook);
}

bool vd_param_is_applied() {
    return applied().applied.load(std::memory_order_acquire);
}

const vd_param_t *vd_param_current() {
    return &applied().param;
}

void vd_param_check() {
    const vd_param_t *p = vd_param_current();
    if (!zr_version_is_valid(p->version))
        ZR_ASSERT_FAIL("Bad version number.");
    if (!zr_datetime_is_valid(p->release_date))
        ZR_ASSERT_FAIL("Bad date of release.");
}

const char *vd_format_program_version(char *buffer) {
    if (quiet()) {
        snprintf(buffer, VD_PARAM_TEXT_SIZE, " ");
        return buffer;
    }
    const vd_param_t *p = vd_param_current();
    char version[ZR_VERSION_TEXT_SIZE];
    // Starts empty, so an invalid date gives "()" and not leftover bytes.
    char date[40] = "";
    zr_version_format(p->version, version);
    if (zr_datetime_is_valid(p->release_date))
        zr_datetime_format_date(p->release_date, date);
    // The pointer is null until parameters are applied. With the built-in defaults the text ends
    // in " r51088".
    const char *revision = p->revision != nullptr ? p->revision : "";
    if (revision[0] == '\0')
        snprintf(buffer, VD_PARAM_TEXT_SIZE, "%s (%s)", version, date);
    else
        snprintf(buffer, VD_PARAM_TEXT_SIZE, "%s (%s) r%s", version, date, revision);
    return buffer;
}

// Works from its arguments alone and ignores the quiet level. The revision is left off when it or
// the version is 0.
const char *vd_format_version(uint32_t version, zr_datetime_t release_date, uint32_t revision,
                              char *buffer) {
    char text[ZR_VERSION_TEXT_SIZE];
    char date[40] = "";
    zr_version_format(version, text);
    if (zr_datetime_is_valid(release_date))
        zr_datetime_format_date(release_date, date);
    if (version == 0 || revision == 0)
        snprintf(buffer, VD_PARAM_TEXT_SIZE, "%s (%.24s)", text, date);
    else
        snprintf(buffer, VD_PARAM_TEXT_SIZE, "%s (%.24s) r%" PRIu32, text, date, revision);
    return buffer;
}

// Takes the first run of digits: "r51088M" gives 51088 and "12.5" gives 12. No digits, or a number
// beyond 32 bits, gives 0.
uint32_t vd_get_program_revision() {
    const char *text = vd_param_current()->revision;
    if (text == nullptr)
        return 0;
    while (*text != '\0' && (*text < '0' || *text > '9'))
        ++text;
    if (*text == '\0')
        return 0;
    uint64_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        value = value * 10 + static_cast<uint64_t>(*text - '0');
        // Testing after each digit keeps value within 32 bits before the next multiplication, so
        // the 64-bit sum cannot overflow.
        if (value > UINT32_MAX)
            return 0;
    }
    return static_cast<uint32_t>(value);
}

void vd_print_version_banner(zr_o_stream_t *stream, bool underline) {
    if (quiet())
        return;
    const vd_param_t *p = vd_param_current();
    char version[VD_PARAM_TEXT_SIZE];
    std::string line = std::string(p->product_name != nullptr ? p->product_name : "") + " " +
                       (p->edition != nullptr ? p->edition : "") + " " +
                       vd_format_program_version(version);
    zr_o_stream_write_text(stream, line.c_str());
    // Without the underline no newline is written, so the caller has to end the line.
    if (underline) {
        zr_o_stream_write_text(stream, "\n");
        zr_o_stream_write_text(stream, std::string(line.size(), '-').c_str());
        zr_o_stream_write_text(stream, "\n");
    }
}

void vd_run_timer_start(vd_run_timer_t *timer) {
    zr_dt_tv_now(&timer->start);
    timer->counter = zr_time_microseconds();
}

void vd_print_run_time_report(zr_o_stream_t *stream, uint32_t *warnings,
                              const vd_run_timer_t *timer) {
    if (quiet())
        return;
    uint64_t counter = zr_time_microseconds();
    zr_dt_tv_t end;
    zr_dt_tv_now(&end);
    bool skew = false;
    // A counter that ran backwards would wrap the unsigned subtraction to a huge time; this
    // reports 0.00 seconds and a skew.
    if (counter < timer->counter) {
        skew = true;
        counter = timer->counter;
    }
    double seconds = static_cast<double>(counter - timer->counter) / 1e6;
    char started[40] = "<unknown>", ended[40] = "<unknown>";
    bool dates = zr_datetime_is_valid(timer->start.dt) && zr_datetime_is_valid(end.dt);
    if (dates) {
        zr_datetime_format(timer->start.dt, started);
        zr_datetime_format(end.dt, ended);
    }
    zr_o_stream_printf(stream, "\nStarted at %s\nEnded   at %s\nRunning time was %.2f seconds.\n",
                       started, ended, seconds);
    if (dates) {
        long double wall = zr_dt_tv_difference(&timer->start, &end);
        long double gap = wall - static_cast<long double>(seconds);
        // Compares the wall clock with the counter: 65 seconds against 60 leaves a gap of 5, over
        // the one second allowed either way.
        if (gap > 1 || gap < -1)
            skew = true;
    }
    if (skew) {
        zr_o_stream_write_text(stream, "W: Clock skew detected.\n");
        if (warnings != nullptr)
            ++*warnings;
    }
}

void vd_print_memory_report(zr_o_stream_t *stream) {
    if (quiet())
        return;
    // The division rounds down, so a peak of 2047 prints as 1K.
    uint64_t peak = zr_mem_bank_get_peak(zr_mem_base_bank()) / 1024;
    zr_o_stream_printf(stream, "Total memory malloced was %" PRIu64 "K.\n", peak);
}

void vd_print_index_cache_mode(zr_o_stream_t *stream, uint32_t mode) {
    const char *line = nullptr;
    switch (mode) {
    case VD_INDEX_CACHE_DISK:
        line = "Accessing index directly on disk.";
        break;
    // A known mode without a line; lacking its own case it would reach the assertion below.
    case VD_INDEX_CACHE_HYBRID:
        break;
    case VD_INDEX_CACHE_MEMORY:
    case VD_INDEX_CACHE_COMPACT:
        line = "Loading entire index into memory.";
        break;
    case VD_INDEX_CACHE_EXTENDED:
        line = "Accessing index directly on ramdisk.";
        break;
    default:
        ZR_ASSERT_FAIL("Unknown index cache mode.");
        return;
    }
    if (line != nullptr && !quiet())
        zr_o_stream_write_line(stream, line);
}

zr_errstack_t *vd_check_cancel(zr_log_t *) {
    // Polls first, so the error read next reflects a request that has just arrived.
    zr_miscsys_poll_cancel();
    zr_errstack_t *error = zr_miscsys_cancel_error();
    if (error != nullptr)
        zr_errstack_set_code(error, 10017);
    return error;
}

zr_errstack_t *vd_check_block_size(int64_t value) {
    if (value >= BLOCK_UNIT && value <= BLOCK_LIMIT && value % BLOCK_UNIT == 0)
        return nullptr;
    return zr_errstack_create(
        8, "The value %" PRId64 " is not a multiple of %d between %" PRIu64 " and %s.", value,
        static_cast<int>(BLOCK_UNIT), static_cast<uint64_t>(BLOCK_UNIT), "256K");
}

// Changes whole words, so with length 5 the last byte stays as it was. A second call with 65536
// minus the value restores the buffer. memcpy lets the buffer start at an odd address.
void vd_munge_buffer(void *buffer, uint32_t length, uint16_t value) {
    if (value == 0)
        return;
    auto *bytes = static_cast<uint8_t *>(buffer);
    for (uint32_t i = 0; i + 1 < length; i += 2) {
        uint16_t word;
        memcpy(&word, bytes + i, 2);
        word = static_cast<uint16_t>(word + value);
        memcpy(bytes + i, &word, 2);
    }
}

// With gap 5, start 0 length 10 and start 15 length 5 merge into start 0 length 20; with gap 4
// they stay apart. Each start plus length must fit in 64 bits.
int vd_range_merge(vd_range_t a, vd_range_t b, uint64_t gap, vd_range_t *merged) {
    const vd_range_t &first = a.start <= b.start ? a : b;
    const vd_range_t &second = a.start <= b.start ? b : a;
    uint64_t first_end = first.start + first.length;
    uint64_t second_end = second.start + second.length;
    // The first comparison guards the subtraction, which would wrap for overlapping ranges.
    if (second.start > first_end && second.start - first_end > gap) {
        *merged = a;
        return 0;
    }
    merged->start = first.start;
    // Uses the larger end, because the second range may lie wholly inside the first.
    merged->length = (second_end > first_end ? second_end : first_end) - first.start;
    return 1;
}

const uint8_t *vd_pointer_add_clamped(const uint8_t *base, uint64_t offset, const uint8_t *end) {
    // Compares the offset with the room left, so no pointer beyond end is ever formed.
    if (end < base || offset > static_cast<uint64_t>(end - base))
        return end;
    return base + offset;
}

int vd_compare_u32(const void *a, const void *b) {
    uint32_t x, y;
    memcpy(&x, a, sizeof x);
    memcpy(&y, b, sizeof y);
    // Compares instead of subtracting, as the difference of two unsigned 32-bit values may not fit
    // an int.
    return x < y ? -1 : (x > y ? 1 : 0);
}
