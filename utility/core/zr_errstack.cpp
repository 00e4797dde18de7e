// Error stacks in fixed 256-byte frames. Frames come from a free list of frame numbers under the
// mutex "errstack"; the general allocator is touched only by the text cache.
#include "utility/core/zr_errstack.h"

#include "utility/core/zr_assert.h"
#include "utility/core/zr_hooks.h"
#include "utility/core/zr_mem.h"
#include "utility/core/zr_mutex.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

// The record itself lives in a frame taken from the same area as the lines, so it must fit in one.
static_assert(sizeof(zr_errstack_t) <= ZR_ERRSTACK_FRAME_SIZE);

constexpr uint32_t dead_head = 0x4406827F;
constexpr uint32_t dead_tail = 0x38D4E6C0;
// Indexed by layout 1 to 4; entry 0 only fills the place of the unused layout number.
const char *const separators[5] = {"", "\n", "\n-\n", " ", "\n"};

// The counts and the free list change under the mutex. The free list works as a stack: free_count
// is both the number of free frames and the index just past its top.
struct area_state {
    char *frames = nullptr;
    uint32_t frame_count = 0;
    uint32_t *free_list = nullptr; // frame numbers; the top free_count are free
    uint32_t free_count = 0;
    uint32_t touched = 0; // frames below this number have been handed out at some time
    uint32_t high_water = 0;
    zr_mutex_t mutex{};
    bool mutex_made = false;
};

area_state area;
std::atomic<bool> started{false};
std::atomic<bool> high_water_warned{false};
std::mutex start_lock; // only around starting and stopping the package

// The fallback: a record outside the area, its texts prepared once.
char fallback_line0[] = "Internal reference #5E7A0B13.";
char fallback_line1[] = "Error stack memory exhausted.";
// Shared by all threads and handed out whenever frames run out. Its lines are static arrays, not
// frames, so every function that changes or destroys a stack must leave this one alone.
zr_errstack_t fallback = {ZR_ERRSTACK_HEAD, 10008,           2, {fallback_line0, fallback_line1},
                          nullptr,          ZR_ERRSTACK_TAIL};
char fallback_texts[5][160]; // [0]: the report form, [1] to [4]: the layouts
std::once_flag fallback_once;

const char empty_text[] = "";
const char no_memory_text[] = "Error stack text unavailable: out of memory.";

void start_package(uint32_t frames);
uint32_t format_into(const zr_errstack_t *stack, char *buffer, uint32_t size, uint32_t layout);

// The acquire load pairs with the release store at the end of start_package, so a thread that sees
// true also sees the finished area. The second test, under the lock, keeps two threads that both
// saw false from starting the package twice.
void ensure_started() {
    if (!started.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(start_lock);
        if (!started.load(std::memory_order_relaxed))
            start_package(ZR_ERRSTACK_AREA_FRAMES);
    }
}

// One frame, or NULL when the area is exhausted.
char *take_frame() {
    ensure_started();
    zr_mutex_lock(&area.mutex);
    char *frame = nullptr;
    if (area.free_count > 0) {
        // Popping reads the entry just below free_count. touched only grows, so it bounds the part
        // of the area that may hold a record.
        uint32_t number = area.free_list[--area.free_count];
        frame = area.frames + static_cast<size_t>(number) * ZR_ERRSTACK_FRAME_SIZE;
        if (number >= area.touched)
            area.touched = number + 1;
    }
    uint32_t taken = area.frame_count - area.free_count;
    uint32_t mark = area.high_water;
    zr_mutex_unlock(&area.mutex);
    // The warning is given once per start, by the caller whose frame brings the count exactly to
    // the mark. It is logged after the mutex is released, so the event hook does not run while
    // other threads wait for a frame.
    if (frame != nullptr && taken == mark && !high_water_warned.exchange(true)) {
        zr_hooks_event_log(ZR_EVENT_LEVEL_WARNING, zr_hooks_program_text(ZR_PROGRAM_PRODUCT_NAME),
                           "Error stack high water mark hit: %u.", mark);
    }
    return frame;
}

// Takes a line or a whole record, as both begin at a frame boundary: an offset of 768 bytes is
// frame 3. Once the package is finalised there is no list to return to, and the frame is ignored.
void return_frame(void *frame) {
    if (frame == nullptr || area.frames == nullptr)
        return;
    auto offset = static_cast<size_t>(static_cast<char *>(frame) - area.frames);
    zr_mutex_lock(&area.mutex);
    area.free_list[area.free_count++] = static_cast<uint32_t>(offset / ZR_ERRSTACK_FRAME_SIZE);
    zr_mutex_unlock(&area.mutex);
}

// Reports the first fault found and tells the caller whether the record may be used. The depth is
// tested because the other functions index lines by it.
bool check(const zr_errstack_t *stack) {
    if (stack == nullptr) {
        ZR_ASSERT_FAIL("Error stack is NULL.");
        return false;
    }
    if (stack->head_guard != ZR_ERRSTACK_HEAD) {
        ZR_ASSERT_FAIL("Error stack magic1.");
        return false;
    }
    if (stack->tail_guard != ZR_ERRSTACK_TAIL) {
        ZR_ASSERT_FAIL("Error stack magic2.");
        return false;
    }
    if (stack->depth > ZR_ERRSTACK_MAX_LINES) {
        ZR_ASSERT_FAIL("Error stack too deep.");
        return false;
    }
    return true;
}

// Formats one line into a new frame: cut at 255 characters (a cut line ends in "..."), every
// run of carriage returns and line feeds one blank. NULL when no frame is left.
char *format_line(const char *format, va_list args) {
    char *frame = take_frame();
    if (frame == nullptr)
        return nullptr;
    int length = vsnprintf(frame, ZR_ERRSTACK_FRAME_SIZE, format, args);
    if (length < -1)
        ZR_ASSERT_FAIL("Printf return error.");
    // vsnprintf returns the length the whole text would have had, so 256 or more means it was cut.
    // The dots fill bytes 252 to 254 and the terminator byte 255.
    if (length < 0 || length >= static_cast<int>(ZR_ERRSTACK_FRAME_SIZE)) {
        memcpy(frame + 252, "...", 3);
        frame[255] = '\0';
    }
    // Rewrites the text within the same frame. out can never pass in, because a run of one or more
    // line-end characters yields one blank: "a\r\nb" becomes "a b".
    char *out = frame;
    for (const char *in = frame; *in != '\0';) {
        if (*in == '\r' || *in == '\n') {
            while (*in == '\r' || *in == '\n')
                ++in;
            *out++ = ' ';
        } else {
            *out++ = *in++;
        }
    }
    *out = '\0';
    return frame;
}

char *format_line_args(const char *format, ...) ZR_PRINTF(1, 2);
char *format_line_args(const char *format, ...) {
    va_list args;
    va_start(args, format);
    char *line = format_line(format, args);
    va_end(args);
    return line;
}

// Takes over first_line. The caller has already taken that frame, so it goes back when none is
// left for the record. The result is never NULL, but may be the fallback.
zr_errstack_t *new_stack(uint32_t code, char *first_line) {
    if (first_line == nullptr)
        return &fallback;
    auto *stack = reinterpret_cast<zr_errstack_t *>(take_frame());
    if (stack == nullptr) {
        return_frame(first_line);
        return &fallback;
    }
    // Clearing the record also sets the cached text to NULL, which the text functions and
    // zr_errstack_destroy rely on.
    memset(static_cast<void *>(stack), 0, sizeof *stack);
    stack->head_guard = ZR_ERRSTACK_HEAD;
    stack->code = code;
    stack->depth = 1;
    stack->lines[0] = first_line;
    stack->tail_guard = ZR_ERRSTACK_TAIL;
    return stack;
}

// Adds a formatted line; a stack that is full or the fallback keeps its lines.
const char *add_line(zr_errstack_t *stack, char *line) {
    if (line == nullptr)
        return empty_text;
    if (stack == &fallback || stack->depth >= ZR_ERRSTACK_MAX_LINES) {
        return_frame(line);
        return empty_text;
    }
    stack->lines[stack->depth++] = line;
    return line;
}

// Runs under start_lock, with started still false. Nothing called from here may go through
// ensure_started, which would try to take the same lock again.
void start_package(uint32_t frames) {
    if (frames == 0)
        frames = 1;
    // Frames are written before they are handed out and the leak dump reads only frames that
    // were, so the area is not cleared up front (it stays out of the resident set until used).
    area.frames = static_cast<char *>(zr_mem_alloc(frames * ZR_ERRSTACK_FRAME_SIZE));
    area.free_list = static_cast<uint32_t *>(zr_mem_alloc(frames * sizeof(uint32_t)));
    // Frames are handed out from the lowest address up.
    for (uint32_t i = 0; i < frames; ++i)
        area.free_list[i] = frames - 1 - i;
    area.frame_count = frames;
    area.free_count = frames;
    area.touched = 0;
    // Nine tenths of the area, rounded down. 0.9f lies slightly below 0.9, so 10 frames give a
    // mark of 8, not 9.
    area.high_water = static_cast<uint32_t>(frames * static_cast<double>(0.9f));
    if (!area.mutex_made) {
        zr_mutex_initialise(&area.mutex, "errstack", ZR_MUTEX_RANK_DEFAULT);
        area.mutex_made = true;
    }
    high_water_warned.store(false);
    // The texts are made in advance so that reporting exhausted memory needs no memory. They do
    // not depend on the area, so they outlast a stop and a new start of the package.
    std::call_once(fallback_once, [] {
        for (uint32_t layout = 1; layout <= 4; ++layout)
            format_into(&fallback, fallback_texts[layout], sizeof fallback_texts[0], layout);
        // The report form carries the severe mark, as zr_errstack_get_report would choose for code
        // 10008.
        memcpy(fallback_texts[0], "S: ", 3);
        format_into(&fallback, fallback_texts[0] + 3, sizeof fallback_texts[0] - 3, 1);
    });
    started.store(true, std::memory_order_release);
}

// Always keeps one byte for the terminator: with size 4 at most three characters go in. full is
// set only when a character had to be left out, not when the text fits exactly.
void append(char *buffer, uint32_t size, uint32_t *at, const char *text, bool *full) {
    for (const char *p = text; *p != '\0'; ++p) {
        if (*at + 1 >= size) {
            *full = true;
            return;
        }
        buffer[(*at)++] = *p;
    }
}

} // namespace

// Must come before the first use of error stacks if the default size is not wanted, because that
// first use starts the package by itself.
void zr_errstack_initialise_frames(uint32_t frames) {
    std::lock_guard<std::mutex> lock(start_lock);
    if (started.load()) {
        ZR_ASSERT_FAIL("errstack package already initialised.");
        return;
    }
    start_package(frames);
}

void zr_errstack_initialise() {
    zr_errstack_initialise_frames(ZR_ERRSTACK_AREA_FRAMES);
}

bool zr_errstack_is_initialised() {
    return started.load(std::memory_order_acquire);
}

void zr_errstack_finalise() {
    std::lock_guard<std::mutex> lock(start_lock);
    if (!started.load())
        return;
    // The dump reads the frames and locks the area mutex, so it comes before both are released.
    // started is still true here, so an error stack made by the event hook does not try to take
    // start_lock a second time.
    es_leak_dump();
    zr_mem_free(area.free_list);
    zr_mem_free(area.frames);
    // With frames NULL, a stray return_frame does nothing. After started is cleared, the next
    // stack created starts the package afresh with the default size.
    area.frames = nullptr;
    area.free_list = nullptr;
    area.frame_count = area.free_count = area.high_water = area.touched = 0;
    if (area.mutex_made) {
        zr_mutex_finalise(&area.mutex);
        area.mutex_made = false;
    }
    started.store(false);
}

uint32_t zr_errstack_frames_taken() {
    ensure_started();
    zr_mutex_lock(&area.mutex);
    uint32_t taken = area.frame_count - area.free_count;
    zr_mutex_unlock(&area.mutex);
    return taken;
}

uint32_t zr_errstack_high_water_mark() {
    ensure_started();
    return area.high_water;
}

zr_errstack_t *zr_errstack_fallback() {
    ensure_started();
    return &fallback;
}

zr_errstack_t *zr_errstack_create_v(uint32_t code, const char *format, va_list args) {
    return new_stack(code, format_line(format, args));
}

zr_errstack_t *zr_errstack_create(uint32_t code, const char *format, ...) {
    va_list args;
    va_start(args, format);
    zr_errstack_t *stack = zr_errstack_create_v(code, format, args);
    va_end(args);
    return stack;
}

// The code counts only when a new stack is made; adding to an existing one keeps that stack's
// code.
zr_errstack_t *zr_errstack_push(zr_errstack_t *stack, uint32_t code, const char *format, ...) {
    va_list args;
    va_start(args, format);
    if (stack == nullptr)
        stack = zr_errstack_create_v(code, format, args);
    else
        zr_errstack_add_v(stack, format, args);
    va_end(args);
    return stack;
}

const char *zr_errstack_add_v(zr_errstack_t *stack, const char *format, va_list args) {
    if (!check(stack))
        return empty_text;
    // Tested before formatting, so that no frame is taken for a line that would be thrown away.
    if (stack == &fallback || stack->depth >= ZR_ERRSTACK_MAX_LINES)
        return empty_text;
    return add_line(stack, format_line(format, args));
}

const char *zr_errstack_add(zr_errstack_t *stack, const char *format, ...) {
    va_list args;
    va_start(args, format);
    const char *line = zr_errstack_add_v(stack, format, args);
    va_end(args);
    return line;
}

// The system's message becomes the oldest line and the caller's text is put on top. If the second
// line finds no frame, the stack is returned with the system message alone.
zr_errstack_t *zr_errstack_create_os_v(int os_error, const char *format, va_list args) {
    zr_errstack_t *stack = new_stack(zr_os_error_to_code(os_error),
                                     format_line_args("%s", zr_os_error_text(os_error)));
    if (stack != &fallback)
        add_line(stack, format_line(format, args));
    return stack;
}

zr_errstack_t *zr_errstack_create_os(int os_error, const char *format, ...) {
    va_list args;
    va_start(args, format);
    zr_errstack_t *stack = zr_errstack_create_os_v(os_error, format, args);
    va_end(args);
    return stack;
}

zr_errstack_t *zr_errstack_create_last_error(const char *format, ...) {
    // errno is read before anything else, because formatting, locking or starting the package may
    // change it.
    int os_error = errno;
    va_list args;
    va_start(args, format);
    zr_errstack_t *stack = zr_errstack_create_os_v(os_error, format, args);
    va_end(args);
    return stack;
}

zr_errstack_t *zr_errstack_create_socket_error(const char *format, ...) {
    int os_error = errno;
    va_list args;
    va_start(args, format);
    zr_errstack_t *stack = zr_errstack_create_os_v(os_error, format, args);
    va_end(args);
    return stack;
}

// Here the reference is the oldest line and the system's message follows it, the reverse of
// zr_errstack_create_os_v.
zr_errstack_t *zr_errstack_create_os_reference(const char *reference) {
    int os_error = errno;
    zr_errstack_t *stack = new_stack(zr_os_error_to_code(os_error),
                                     format_line_args("Internal reference %s.", reference));
    if (stack != &fallback)
        add_line(stack, format_line_args("%s", zr_os_error_text(os_error)));
    return stack;
}

void zr_errstack_destroy(zr_errstack_t *stack) {
    if (!check(stack) || stack == &fallback)
        return;
    // The record stays in the frame after its return, so the guards are overwritten: a second
    // destroy then fails the check until the frame is reused, and the leak dump passes over it.
    // The record's own frame goes back last, as its line pointers are read until then.
    stack->head_guard = dead_head;
    for (uint32_t i = 0; i < stack->depth; ++i)
        return_frame(stack->lines[i]);
    zr_mem_free(stack->text);
    stack->text = nullptr;
    stack->tail_guard = dead_tail;
    return_frame(stack);
}

uint32_t zr_errstack_get_code(const zr_errstack_t *stack) {
    return check(stack) ? stack->code : ZR_ERRSTACK_NO_CODE;
}

// Returns the code now in force: the fallback keeps its own, because a change would show up in
// every thread that holds it.
uint32_t zr_errstack_set_code(zr_errstack_t *stack, uint32_t code) {
    if (!check(stack))
        return code;
    if (stack == &fallback)
        return fallback.code;
    stack->code = code;
    return code;
}

uint32_t zr_errstack_get_depth(const zr_errstack_t *stack) {
    return check(stack) ? stack->depth : 0;
}

const char *zr_errstack_get_line(const zr_errstack_t *stack, uint32_t i) {
    if (!check(stack) || i >= stack->depth)
        return empty_text;
    return stack->lines[i];
}

// Takes over both stacks and returns the one that the caller still owns. The comparison matters
// when both are the same stack, which would otherwise be destroyed and then returned.
zr_errstack_t *zr_errstack_keep_first(zr_errstack_t *first, zr_errstack_t *second) {
    if (first == nullptr)
        return second;
    if (second != nullptr && second != first)
        zr_errstack_destroy(second);
    return first;
}

// As zr_errstack_keep_first, except that a first stack carrying the given code gives way to a
// second with a different one. The same stack passed twice cannot meet that test, so it is not
// destroyed.
zr_errstack_t *zr_errstack_keep_first_except(zr_errstack_t *first, zr_errstack_t *second,
                                             uint32_t code) {
    if (first == nullptr)
        return second;
    if (second == nullptr)
        return first;
    if (zr_errstack_get_code(first) == code && zr_errstack_get_code(second) != code) {
        zr_errstack_destroy(first);
        return second;
    }
    if (second != first)
        zr_errstack_destroy(second);
    return first;
}

void zr_errstack_format_text(const zr_errstack_t *stack, char *buffer, uint32_t size,
                             uint32_t *length, uint32_t layout) {
    if (length == nullptr) {
        ZR_ASSERT_FAIL("NULL stored pointer.");
        return;
    }
    if (buffer == nullptr) {
        ZR_ASSERT_FAIL("NULL buffer.");
        *length = 0;
        return;
    }
    *length = format_into(stack, buffer, size, layout);
}

namespace {

// Returns the length without the terminator. With a size of at least 1 the buffer ends up
// terminated, also for a bad stack or layout; with size 0 it is not touched.
uint32_t format_into(const zr_errstack_t *stack, char *buffer, uint32_t size, uint32_t layout) {
    uint32_t at = 0;
    if (size == 0)
        return 0;
    buffer[0] = '\0';
    if (!check(stack) || layout < 1 || layout > 4)
        return 0;
    bool newest_first = layout != ZR_ERRSTACK_LAYOUT_WIRE;
    bool indented = layout == ZR_ERRSTACK_LAYOUT_PEOPLE || layout == ZR_ERRSTACK_LAYOUT_PEOPLE_BARE;
    bool full = false;
    const char *separator = separators[layout];
    size_t separator_length = strlen(separator);
    for (uint32_t k = 0; k < stack->depth && !full; ++k) {
        const char *line = stack->lines[newest_first ? stack->depth - 1 - k : k];
        if (k > 0) {
            // A separator goes in whole or not at all, so a cut text does not end in half of one.
            if (at + separator_length + 1 > size)
                break;
            append(buffer, size, &at, separator, &full);
            if (indented)
                for (uint32_t b = 0; b < 3 + 2 * k && !full; ++b)
                    append(buffer, size, &at, " ", &full);
        }
        for (const char *p = line; *p != '\0' && !full; ++p) {
            if (*p == '\n') {
                ZR_ASSERT_FAIL("Newline character found in error stack entry.");
                continue;
            }
            char c[2] = {*p, '\0'};
            append(buffer, size, &at, c, &full);
        }
    }
    // The closing line end is added only if it and the terminator both fit.
    if (layout == ZR_ERRSTACK_LAYOUT_PEOPLE && !full && at + 2 <= size)
        buffer[at++] = '\n';
    buffer[at] = '\0';
    return at;
}

} // namespace

// The stack holds a single text buffer, shared with zr_errstack_get_report. A later call of either
// overwrites the text returned before, and destroying the stack frees it.
const char *zr_errstack_get_text(zr_errstack_t *stack, uint32_t layout) {
    if (!check(stack) || layout < 1 || layout > 4)
        return empty_text;
    if (stack == &fallback)
        return fallback_texts[layout];
    if (stack->text == nullptr) {
        stack->text = static_cast<char *>(zr_mem_try_alloc(ZR_ERRSTACK_TEXT_SIZE));
        if (stack->text == nullptr)
            return no_memory_text;
    }
    format_into(stack, stack->text, ZR_ERRSTACK_TEXT_SIZE, layout);
    return stack->text;
}

// Splits at "\n-\n", so "a\n-\nb" gives the lines "a" and "b", oldest first. Pieces beyond
// ZR_ERRSTACK_MAX_LINES are dropped, and a NULL text gives one empty line. The text carries no
// code, so the stack gets ZR_ERRSTACK_NO_CODE.
zr_errstack_t *zr_errstack_from_text(uint32_t layout, const char *text) {
    if (layout < 1 || layout > 4) {
        ZR_ASSERT_FAIL("Unknown error stack text format.");
        return nullptr;
    }
    if (layout != ZR_ERRSTACK_LAYOUT_WIRE) {
        ZR_ASSERT_FAIL("Unimplemented deserialisation.");
        return nullptr;
    }
    if (text == nullptr)
        text = "";
    zr_errstack_t *stack = nullptr;
    const char *piece = text;
    for (uint32_t count = 0; count < ZR_ERRSTACK_MAX_LINES; ++count) {
        const char *end = strstr(piece, "\n-\n");
        size_t n = end != nullptr ? static_cast<size_t>(end - piece) : strlen(piece);
        // The precision of "%.*s" is an int, so a longer piece is limited first; format_line cuts
        // it to one frame anyway.
        int precision = n > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(n);
        char *line = format_line_args("%.*s", precision, piece);
        if (stack == nullptr) {
            stack = new_stack(ZR_ERRSTACK_NO_CODE, line);
            if (stack == &fallback)
                break;
        } else {
            add_line(stack, line);
        }
        if (end == nullptr)
            break;
        piece = end + 3;
    }
    return stack;
}

// The codes that zr_os_error_to_code gives for a nonzero system error start at 50000, so those
// stacks all count as severe.
bool zr_errstack_is_severe(const zr_errstack_t *stack) {
    return zr_errstack_get_code(stack) >= 10000;
}

const char *zr_errstack_get_report(zr_errstack_t *stack) {
    if (!check(stack))
        return empty_text;
    if (stack == &fallback)
        return fallback_texts[0];
    if (stack->text == nullptr)
        stack->text = static_cast<char *>(zr_mem_try_alloc(ZR_ERRSTACK_TEXT_SIZE));
    if (stack->text == nullptr)
        return no_memory_text;
    // Copies the three mark characters without a terminator; format_into writes directly behind
    // them and ends the string.
    memcpy(stack->text, zr_errstack_is_severe(stack) ? "S: " : "E: ", 3);
    format_into(stack, stack->text + 3, ZR_ERRSTACK_TEXT_SIZE - 3, ZR_ERRSTACK_LAYOUT_PEOPLE);
    return stack->text;
}

void zr_errstack_print(zr_errstack_t *stack) {
    fputs(zr_errstack_get_text(stack, ZR_ERRSTACK_LAYOUT_PEOPLE), stderr);
}

// Compares code, depth and line texts. The cached text is left out, so reading a stack does not
// change the result.
bool zr_errstack_equal(const zr_errstack_t *a, const zr_errstack_t *b) {
    if (!check(a) || !check(b))
        return false;
    if (a->code != b->code || a->depth != b->depth)
        return false;
    for (uint32_t i = 0; i < a->depth; ++i)
        if (strcmp(a->lines[i], b->lines[i]) != 0)
            return false;
    return true;
}

zr_errstack_t *zr_errstack_copy(const zr_errstack_t *stack) {
    if (!check(stack))
        return &fallback;
    // The lines pass through "%s", so a percent sign in them is not taken as a format. When frames
    // run out, the copy is the fallback or lacks some lines. The source's cached text is not
    // copied.
    zr_errstack_t *copy = new_stack(stack->code, format_line_args("%s", stack->lines[0]));
    for (uint32_t i = 1; i < stack->depth && copy != &fallback; ++i)
        add_line(copy, format_line_args("%s", stack->lines[i]));
    return copy;
}

void zr_errstack_check(const zr_errstack_t *stack) {
    check(stack);
}

void zr_errstack_ot_check(const void *stack, char *) {
    check(static_cast<const zr_errstack_t *>(stack));
}

// Finds leaks by looking for both live guards in every frame handed out so far. Line frames hold
// text and destroyed records hold dead guards, so neither is taken for a live stack.
bool es_leak_dump() {
    if (area.frames == nullptr)
        return false;
    bool found = false;
    zr_mutex_lock(&area.mutex);
    uint32_t touched = area.touched;
    zr_mutex_unlock(&area.mutex);
    for (uint32_t i = 0; i < touched; ++i) {
        char *frame = area.frames + static_cast<size_t>(i) * ZR_ERRSTACK_FRAME_SIZE;
        uint32_t head, tail;
        // Copied as bytes, because it is not yet known whether this frame holds a record or a line
        // of text.
        memcpy(&head, frame, sizeof head);
        memcpy(&tail, frame + offsetof(zr_errstack_t, tail_guard), sizeof tail);
        if (head != ZR_ERRSTACK_HEAD || tail != ZR_ERRSTACK_TAIL)
            continue;
        auto *stack = reinterpret_cast<zr_errstack_t *>(frame);
        // A local buffer, so that the dump neither allocates memory nor changes the stack it
        // reports.
        char text[ZR_ERRSTACK_TEXT_SIZE];
        format_into(stack, text, sizeof text, ZR_ERRSTACK_LAYOUT_PEOPLE);
        zr_hooks_event_log(ZR_EVENT_LEVEL_WARNING, zr_hooks_program_text(ZR_PROGRAM_SHORT_NAME),
                           "AN ERROR STACK LEAK HAS OCCURRED\n================================\n"
                           "es_leak_dump: Dumping errstack\n%s",
                           text);
        found = true;
    }
    return found;
}

// Related causes share a code: a missing file and a path part that is no directory give 50005, a
// full disk and a used-up quota 50007. Anything not listed falls to 50000.
uint32_t zr_os_error_to_code(int os_error) {
    switch (os_error) {
    case 0:
        return 0;
    case ENOENT:
    case ENOTDIR:
        return 50005;
    case EEXIST:
        return 50006;
    case ENOSPC:
    case EDQUOT:
        return 50007;
    default:
        return 50000;
    }
}

// The text is the calling thread's own and holds until that thread's next call; callers here copy
// it into a frame at once.
const char *zr_os_error_text(int os_error) {
    thread_local char text[256];
    if (os_error == 50009)
        return "Failure point triggered";
    const char *message = strerror_r(os_error, text, sizeof text);
    if (message == nullptr)
        return "<<OS did not provide an error message>>";
    if (message[0] == '\0')
        return "<<OS returned an empty error message>>";
    // The GNU strerror_r may return a string of its own and leave the buffer unused, so the
    // message is copied to where the caller expects it.
    if (message != text) {
        snprintf(text, sizeof text, "%s", message);
    }
    return text;
}

void zr_os_clear_error() {
    errno = 0;
}

// Socket calls report through errno as well, so this clears the same variable that
// zr_errstack_create_socket_error reads.
void zr_socket_clear_error() {
    errno = 0;
}
