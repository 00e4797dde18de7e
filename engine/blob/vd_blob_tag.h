// BLOB tags: the name of one stored BLOB, at most 32 bytes, in a small guarded record that is
// copied by value, with its one-byte-width serial form and its hexadecimal text form.
#pragma once

#include "utility/core/zr_errstack.h"

#include <cstdint>

struct vd_settings_t;

inline constexpr uint32_t VD_BLOB_TAG_MAX_WIDTH = 32;
// Two hexadecimal digits a byte and the NUL.
inline constexpr uint32_t VD_BLOB_TAG_TEXT_SIZE = 2 * VD_BLOB_TAG_MAX_WIDTH + 1;

inline constexpr uint32_t VD_BLOB_TAG_HEAD = 0xD5247490;
inline constexpr uint32_t VD_BLOB_TAG_TAIL = 0xE7EA8144;
inline constexpr uint32_t VD_BLOB_TAG_HEAD_DEAD = 0x2ADB8B6F;
inline constexpr uint32_t VD_BLOB_TAG_TAIL_DEAD = 0x18157EBB;

struct vd_blob_tag_t {
    uint32_t head_guard;
    uint8_t data[VD_BLOB_TAG_MAX_WIDTH]; // only the first width bytes mean anything
    uint32_t width;
    uint32_t tail_guard;
};

// Widths above 32 assert. A NULL source gives width zero bytes; the source may overlap.
vd_blob_tag_t *vd_blob_tag_create(const void *bytes, uint32_t width);
void vd_blob_tag_initialise(vd_blob_tag_t *tag, const void *bytes, uint32_t width);
void vd_blob_tag_check(const vd_blob_tag_t *tag, uint32_t strength);
void vd_blob_tag_finalise(vd_blob_tag_t *tag);
void vd_blob_tag_destroy(vd_blob_tag_t *tag);
vd_blob_tag_t *vd_blob_tag_duplicate(const vd_blob_tag_t *tag);

bool vd_blob_tag_is_equal(const vd_blob_tag_t *a, const vd_blob_tag_t *b);
// Unsigned bytes, the first difference deciding: -1, 0 or 1.
int vd_blob_tag_compare_bytes(const void *a, const void *b, uint32_t n);
bool vd_blob_tag_bytes_equal(const void *a, const void *b, uint32_t n);

uint8_t *vd_blob_tag_get_data(vd_blob_tag_t *tag);
const uint8_t *vd_blob_tag_get_data(const vd_blob_tag_t *tag);
uint32_t vd_blob_tag_get_width(const vd_blob_tag_t *tag);
// A narrower tag reads zero between its new and its old width.
void vd_blob_tag_set(vd_blob_tag_t *tag, const void *bytes, uint32_t width);

// The serial form: the width as one byte, then the tag bytes.
uint32_t vd_blob_tag_get_serialised_length(const vd_blob_tag_t *tag);
// The caller reserves the expected length; any other length is a program error.
void vd_blob_tag_serialise(const vd_blob_tag_t *tag, uint8_t *output, uint32_t expected,
                           uint32_t *written);
// Outside input: an input too short for its width, or a width the record cannot hold, is an
// error stack (code -1) and leaves record and consumed length untouched.
zr_errstack_t *vd_blob_tag_deserialise(vd_blob_tag_t *tag, const uint8_t *input, uint32_t available,
                                       uint32_t *consumed);

// Upper-case hexadecimal, high nibble first, and a NUL: 2n + 1 bytes of output.
void vd_blob_tag_to_ascii(const vd_blob_tag_t *tag, char *text);
void vd_blob_tag_data_to_ascii(const void *bytes, uint32_t n, char *text);
// The form the utility library's error reporters call (zr_hooks_set_blob_tag_text); the engine
// library start registers it.
void vd_blob_tag_text_hook(const void *tag, char *text);

// Code 10000 when the tag's width is not the pool's tag length.
zr_errstack_t *vd_blob_tag_check_length(const vd_blob_tag_t *tag, const vd_settings_t *settings);
