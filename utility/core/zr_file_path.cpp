// File path objects.
#include "utility/core/zr_file_path.h"

#include "utility/core/zr_assert.h"
#include "utility/core/zr_check.h"
#include "utility/core/zr_mem.h"

#include <cstring>

namespace {

// Differ from the live guards, so a check of a finalised path fails.
constexpr uint32_t DEAD_HEAD = 0xA8A161AD;
constexpr uint32_t DEAD_TAIL = 0x633E3216;

// The heap buffer wins once there is one. Fetch this pointer again after reserve, which may move
// the text.
char *text_of(zr_file_path_t *path) {
    return path->heap != nullptr ? path->heap : path->in_place;
}

// Makes room for a text of n characters and its NUL.
void reserve(zr_file_path_t *path, uint32_t n) {
    // A text of 1023 characters and its NUL just fill the in-place array. Once on the heap, the
    // path stays there even if its text becomes short.
    if (n < ZR_FILE_PATH_IN_PLACE && path->heap == nullptr)
        return;
    if (path->heap != nullptr && n < path->capacity)
        return;
    // Counted in 64 bits so that a size past 32 bits is seen below instead of wrapping. For n =
    // 1024, need is 1025 and capacity rounds up to 1536, three steps of 512.
    uint64_t need = static_cast<uint64_t>(n) + 1;
    uint64_t capacity =
        (need + ZR_FILE_PATH_GROWTH - 1) / ZR_FILE_PATH_GROWTH * ZR_FILE_PATH_GROWTH;
    if (capacity > UINT32_MAX) {
        ZR_ASSERT_FAIL("Integer overflow");
        return;
    }
    if (path->heap == nullptr) {
        auto *heap = static_cast<char *>(zr_mem_alloc(static_cast<uint32_t>(capacity)));
        // The extra byte carries the NUL along.
        memcpy(heap, path->in_place, path->length + 1);
        path->heap = heap;
    } else {
        void *block = path->heap;
        zr_mem_realloc(&block, static_cast<uint32_t>(capacity));
        path->heap = static_cast<char *>(block);
    }
    path->capacity = static_cast<uint32_t>(capacity);
}

// The bytes must not lie in the path's own text: reserve may move or free the buffer they point
// into.
void append_bytes(zr_file_path_t *path, const char *bytes, uint32_t n) {
    uint32_t length = path->length + n;
    // An unsigned sum that wrapped is smaller than what it started from.
    if (length < path->length) {
        ZR_ASSERT_FAIL("Integer overflow");
        return;
    }
    reserve(path, length);
    char *text = text_of(path);
    memcpy(text + path->length, bytes, n);
    text[length] = '\0';
    path->length = length;
}

bool ends_with_separator(zr_file_path_t *path) {
    return path->length > 0 && text_of(path)[path->length - 1] == '/';
}

bool present(const char *text) {
    return text != nullptr && text[0] != '\0';
}

} // namespace

// Does not look at the old contents, so a path that owns a heap buffer must be finalised first.
// The fields are set before the append because it relies on them; NULL or "" gives an empty path.
void zr_file_path_initialise(zr_file_path_t *path, const char *text) {
    path->head_guard = ZR_FILE_PATH_HEAD;
    path->length = 0;
    path->in_place[0] = '\0';
    path->heap = nullptr;
    path->capacity = 0;
    path->tail_guard = ZR_FILE_PATH_TAIL;
    zr_file_path_append_text(path, text);
}

void zr_file_path_finalise(zr_file_path_t *path) {
    zr_file_path_check(path, ZR_CHECK_GUARDS);
    zr_mem_free(path->heap);
    path->heap = nullptr;
    path->capacity = 0;
    path->head_guard = DEAD_HEAD;
    path->tail_guard = DEAD_TAIL;
}

// The text must not come from this same path, since its buffer is released before the text is
// read. The path starts again in place.
void zr_file_path_set(zr_file_path_t *path, const char *text) {
    zr_file_path_finalise(path);
    zr_file_path_initialise(path, text);
}

void zr_file_path_clear(zr_file_path_t *path) {
    zr_file_path_check(path, ZR_CHECK_GUARDS);
    path->length = 0;
    text_of(path)[0] = '\0';
}

// The pointer holds until the path is next changed, as growth may move the text.
const char *zr_file_path_string(const zr_file_path_t *path) {
    return path->heap != nullptr ? path->heap : path->in_place;
}

uint32_t zr_file_path_length(const zr_file_path_t *path) {
    return path->length;
}

void zr_file_path_check(const zr_file_path_t *path, uint32_t strength) {
    if (path == nullptr) {
        ZR_ASSERT_FAIL("File path is NULL");
        return;
    }
    if (path->head_guard != ZR_FILE_PATH_HEAD || path->tail_guard != ZR_FILE_PATH_TAIL) {
        ZR_ASSERT_FAIL("File path magic number mismatch.");
        return;
    }
    if (path->heap != nullptr) {
        if (path->capacity < ZR_FILE_PATH_GROWTH)
            ZR_ASSERT_FAIL("File path dynamic, but allocated chars too small.");
        else if (path->capacity % ZR_FILE_PATH_GROWTH != 0)
            ZR_ASSERT_FAIL("File path dynamic, but allocated chars not multiple of growth.");
    } else if (path->capacity != 0) {
        ZR_ASSERT_FAIL("File path static, but dynamic count is not zero.");
    }
    // Measuring the text costs time in proportion to its length, so only the full strength does
    // it.
    if (strength == ZR_CHECK_FULL && strlen(zr_file_path_string(path)) != path->length)
        ZR_ASSERT_FAIL("File path stored length disagrees with reality.");
}

void zr_file_path_append_text(zr_file_path_t *path, const char *text) {
    if (path == nullptr) {
        ZR_ASSERT_FAIL("File path is NULL.");
        return;
    }
    if (present(text))
        append_bytes(path, text, static_cast<uint32_t>(strlen(text)));
}

// "a" and "b" give "a/b", while an empty path and "b" give just "b". A NULL or empty component
// after "a" still adds the separator and gives "a/".
void zr_file_path_append(zr_file_path_t *path, const char *component) {
    zr_file_path_check(path, ZR_CHECK_GUARDS);
    if (path->length > 0 && !ends_with_separator(path) &&
        (component == nullptr || component[0] != '/'))
        append_bytes(path, "/", 1);
    zr_file_path_append_text(path, component);
}

void zr_file_path_append_directory(zr_file_path_t *path, const char *component) {
    zr_file_path_append(path, component);
    if (path->length > 0 && !ends_with_separator(path))
        append_bytes(path, "/", 1);
}

// "a/b/c" leaves "a/b/" and gives "c"; "a/b/" leaves "a/" and gives "b/". The two paths must be
// different objects, because last is emptied before path is read.
void zr_file_path_split_last(zr_file_path_t *path, zr_file_path_t *last) {
    zr_file_path_check(path, ZR_CHECK_GUARDS);
    if (last != nullptr)
        zr_file_path_clear(last);
    if (path->length == 0)
        return;
    char *text = text_of(path);
    // The search starts before the last character, so a trailing "/" stays with the component.
    int64_t at = -1;
    // The index is signed: for a path of one character it starts at -1 and the loop does not run.
    for (int64_t i = static_cast<int64_t>(path->length) - 2; i >= 0; --i)
        if (text[i] == '/') {
            at = i;
            break;
        }
    // A separator at the very start does not split, so "/a" moves over whole and leaves the path
    // empty.
    uint32_t keep = at > 0 ? static_cast<uint32_t>(at) + 1 : 0;
    if (last != nullptr)
        append_bytes(last, text + keep, path->length - keep);
    path->length = keep;
    text[keep] = '\0';
}

// "/var", "log" and "txt" give "/var/log.txt", and so does the extension ".txt". The parts must
// not point into path, which is cleared before they are read.
void zr_file_path_build(zr_file_path_t *path, const char *directory, const char *name,
                        const char *extension) {
    zr_file_path_clear(path);
    if (!present(directory) && !present(name) && !present(extension)) {
        ZR_ASSERT_FAIL("All path components are NULL or empty strings. This is certainly wrong.");
        return;
    }
    if (present(directory)) {
        zr_file_path_append_text(path, directory);
        if (!ends_with_separator(path))
            append_bytes(path, "/", 1);
    }
    zr_file_path_append_text(path, name);
    if (present(extension)) {
        if (extension[0] != '.')
            append_bytes(path, ".", 1);
        zr_file_path_append_text(path, extension);
    }
}

// Compares text, not files: "a/b" and "a//b" are different.
bool zr_file_path_equal(const zr_file_path_t *a, const zr_file_path_t *b) {
    return a == b || strcmp(zr_file_path_string(a), zr_file_path_string(b)) == 0;
}

bool zr_file_path_is_printable_name(const char *text) {
    if (text == nullptr) {
        ZR_ASSERT_FAIL("NULL path supplied.");
        return false;
    }
    size_t length = strlen(text);
    // The length is tested first, so the last character exists when it is looked at. The rule on a
    // final dot also refuses "." and "..".
    if (length == 0 || text[0] == ' ' || text[0] == '-' || text[length - 1] == '.')
        return false;
    for (size_t i = 0; i < length; ++i) {
        // Makes the range test below independent of whether char is signed.
        auto c = static_cast<unsigned char>(text[i]);
        if (c <= 31 || c >= 128)
            return false;
    }
    return true;
}
