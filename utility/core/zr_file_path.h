// A path held in place up to 1023 characters, moving to the heap beyond, that appends
// components with single "/" separators.
#pragma once

#include <cstdint>

inline constexpr uint32_t ZR_FILE_PATH_HEAD = 0x575E9E52;
inline constexpr uint32_t ZR_FILE_PATH_TAIL = 0x9CC1CDE9;
inline constexpr uint32_t ZR_FILE_PATH_IN_PLACE = 1024;
inline constexpr uint32_t ZR_FILE_PATH_GROWTH = 512;

struct zr_file_path_t {
    uint32_t head_guard;
    uint32_t length;
    char in_place[ZR_FILE_PATH_IN_PLACE];
    char *heap;        // NULL while the text fits in place
    uint32_t capacity; // 0 in place; on the heap a multiple of 512
    uint32_t tail_guard;
};

void zr_file_path_initialise(zr_file_path_t *path, const char *text);
void zr_file_path_finalise(zr_file_path_t *path);
void zr_file_path_set(zr_file_path_t *path, const char *text);
// Empties the text; a heap buffer is kept.
void zr_file_path_clear(zr_file_path_t *path);
const char *zr_file_path_string(const zr_file_path_t *path);
uint32_t zr_file_path_length(const zr_file_path_t *path);
void zr_file_path_check(const zr_file_path_t *path, uint32_t strength);
void zr_file_path_append_text(zr_file_path_t *path, const char *text);
// A "/" between the path and the component unless one of them has it.
void zr_file_path_append(zr_file_path_t *path, const char *component);
void zr_file_path_append_directory(zr_file_path_t *path, const char *component);
// Moves the last component (a trailing "/" stays with it) into last, or drops it (last NULL).
void zr_file_path_split_last(zr_file_path_t *path, zr_file_path_t *last);
void zr_file_path_build(zr_file_path_t *path, const char *directory, const char *name,
                        const char *extension);
bool zr_file_path_equal(const zr_file_path_t *a, const zr_file_path_t *b);
bool zr_file_path_is_printable_name(const char *text);
