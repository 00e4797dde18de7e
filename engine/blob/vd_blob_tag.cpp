// BLOB tags: guarded record, comparison, serial and text forms, and the pool's tag length check.
#include "engine/blob/vd_blob_tag.h"

#include "engine/settings/vd_settings.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"
#include "utility/core/zr_misc.h"

#include <cstring>

namespace {

// Keeps a tag as a fixed array plus a width, between two guard values that the functions taking a
// record check before most uses. Initialise sets the guards and finalise replaces them, while
// create and destroy add the heap memory around those two. Contents go in through one fill step
// that leaves the bytes past the width zero. The serial form is a width byte followed by the tag
// bytes, and the text form is two hex characters per byte.
bool valid(const vd_blob_tag_t *tag) {
    if (tag == nullptr) {
        ZR_ASSERT_FAIL("Tag is NULL.");
        return false;
    }
    if (tag->head_guard != VD_BLOB_TAG_HEAD) {
        ZR_ASSERT_FAIL("Incorrect starting magic number.");
        return false;
    }
    if (tag->tail_guard != VD_BLOB_TAG_TAIL) {
        ZR_ASSERT_FAIL("Incorrect end magic number.");
        return false;
    }
    return true;
}

// Copies width bytes (or zeroes) through a staging copy, so that a source inside the record
// itself survives the zeroing of the rest.
void fill(vd_blob_tag_t *tag, const void *bytes, uint32_t width) {
    // Starting from zeroes also covers a NULL source: the tag then gets the given width with all
    // bytes zero.
    uint8_t staged[VD_BLOB_TAG_MAX_WIDTH] = {};
    if (bytes != nullptr)
        memcpy(staged, bytes, width);
    memcpy(tag->data, staged, sizeof tag->data);
    tag->width = width;
}

} // namespace

void vd_blob_tag_check(const vd_blob_tag_t *tag, uint32_t) {
    valid(tag);
}

// Works on raw memory, so it sets the guards without checking the old ones. A width that is too
// large leaves a valid tag of width 0 rather than an unusable record.
void vd_blob_tag_initialise(vd_blob_tag_t *tag, const void *bytes, uint32_t width) {
    if (tag == nullptr) {
        ZR_ASSERT_FAIL("Tag is NULL.");
        return;
    }
    tag->head_guard = VD_BLOB_TAG_HEAD;
    tag->tail_guard = VD_BLOB_TAG_TAIL;
    if (width > VD_BLOB_TAG_MAX_WIDTH) {
        ZR_ASSERT_FAIL("BLOB tag larger than maximum BLOB tag width.");
        fill(tag, nullptr, 0);
        return;
    }
    fill(tag, bytes, width);
}

vd_blob_tag_t *vd_blob_tag_create(const void *bytes, uint32_t width) {
    auto *tag = static_cast<vd_blob_tag_t *>(zr_mem_alloc(sizeof(vd_blob_tag_t)));
    vd_blob_tag_initialise(tag, bytes, width);
    return tag;
}

// For records whose memory belongs to the caller. The dead guards make later calls on the record
// fail their check.
void vd_blob_tag_finalise(vd_blob_tag_t *tag) {
    if (!valid(tag))
        return;
    tag->head_guard = VD_BLOB_TAG_HEAD_DEAD;
    tag->tail_guard = VD_BLOB_TAG_TAIL_DEAD;
}

void vd_blob_tag_destroy(vd_blob_tag_t *tag) {
    if (!valid(tag))
        return;
    vd_blob_tag_finalise(tag);
    zr_mem_free(tag);
}

// The copy is a separate heap record, which the caller releases with vd_blob_tag_destroy.
vd_blob_tag_t *vd_blob_tag_duplicate(const vd_blob_tag_t *tag) {
    if (!valid(tag))
        return nullptr;
    return vd_blob_tag_create(tag->data, tag->width);
}

bool vd_blob_tag_is_equal(const vd_blob_tag_t *a, const vd_blob_tag_t *b) {
    if (!valid(a) || !valid(b))
        return false;
    // The widths must be compared too: 01 and 01 00 have the same padded arrays but are different
    // tags.
    return a->width == b->width && memcmp(a->data, b->data, a->width) == 0;
}

// memcmp promises just the sign of its result, so it is reduced to -1, 0 or 1. Bytes compare as
// unsigned, which puts 7F before 80.
int vd_blob_tag_compare_bytes(const void *a, const void *b, uint32_t n) {
    int c = memcmp(a, b, n);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

bool vd_blob_tag_bytes_equal(const void *a, const void *b, uint32_t n) {
    return vd_blob_tag_compare_bytes(a, b, n) == 0;
}

// Points into the record, so it is good as long as the tag is, and a write through it changes the
// tag but not its width.
uint8_t *vd_blob_tag_get_data(vd_blob_tag_t *tag) {
    return valid(tag) ? tag->data : nullptr;
}

const uint8_t *vd_blob_tag_get_data(const vd_blob_tag_t *tag) {
    return valid(tag) ? tag->data : nullptr;
}

uint32_t vd_blob_tag_get_width(const vd_blob_tag_t *tag) {
    return valid(tag) ? tag->width : 0;
}

// Unlike initialise, it needs a tag that is already valid, and a width that is too large leaves
// the old contents alone.
void vd_blob_tag_set(vd_blob_tag_t *tag, const void *bytes, uint32_t width) {
    if (!valid(tag))
        return;
    if (width > VD_BLOB_TAG_MAX_WIDTH) {
        ZR_ASSERT_FAIL("BLOB tag width larger than the maximum tag width.");
        return;
    }
    // The staging copy leaves every byte past the new width zero, the old width's included.
    fill(tag, bytes, width);
}

// A 20-byte tag takes 21 bytes and an empty one takes 1, so 0 stands for an invalid tag.
uint32_t vd_blob_tag_get_serialised_length(const vd_blob_tag_t *tag) {
    return valid(tag) ? tag->width + 1 : 0;
}

// On failure the written count stays 0 and the output is untouched.
void vd_blob_tag_serialise(const vd_blob_tag_t *tag, uint8_t *output, uint32_t expected,
                           uint32_t *written) {
    *written = 0;
    if (!valid(tag))
        return;
    // Checked before writing: the expected length is all the room the caller reserved.
    if (tag->width + 1 != expected) {
        ZR_ASSERT_FAIL("Unexpected serialised length.");
        return;
    }
    output[0] = static_cast<uint8_t>(tag->width);
    memcpy(output + 1, tag->data, tag->width);
    *written = tag->width + 1;
}

// The tag must have been initialised before, as its guards are checked first. On an error, both
// the tag and the consumed count keep their old values.
zr_errstack_t *vd_blob_tag_deserialise(vd_blob_tag_t *tag, const uint8_t *input, uint32_t available,
                                       uint32_t *consumed) {
    if (!valid(tag))
        return zr_errstack_create(ZR_ERRSTACK_NO_CODE, "Tag is NULL.");
    if (available == 0) {
        zr_errstack_t *error =
            zr_errstack_create(ZR_ERRSTACK_NO_CODE, "Internal reference #0BF1BD20");
        zr_errstack_add(error, "Buffer length is too small.");
        return error;
    }
    uint32_t width = input[0];
    if (width > VD_BLOB_TAG_MAX_WIDTH) {
        zr_errstack_t *error =
            zr_errstack_create(ZR_ERRSTACK_NO_CODE, "Internal reference #0BF1BD21");
        zr_errstack_add(error, "Serialised BLOB tag width %u is larger than the maximum of %u.",
                        width, VD_BLOB_TAG_MAX_WIDTH);
        return error;
    }
    // A width byte of 20 needs 21 bytes available. Extra input is fine: the consumed count tells
    // the caller where the next item starts.
    if (available < width + 1) {
        zr_errstack_t *error =
            zr_errstack_create(ZR_ERRSTACK_NO_CODE, "Internal reference #0BF1BD20");
        zr_errstack_add(error, "Buffer length is too small.");
        return error;
    }
    vd_blob_tag_initialise(tag, input + 1, width);
    *consumed = width + 1;
    return nullptr;
}

// The text buffer needs 2 * n + 1 characters. The conversion is given room for the digits alone,
// so the terminator is added here.
void vd_blob_tag_data_to_ascii(const void *bytes, uint32_t n, char *text) {
    misc_bintohex(bytes, n, text, 2 * n);
    text[2 * n] = '\0';
}

void vd_blob_tag_to_ascii(const vd_blob_tag_t *tag, char *text) {
    if (!valid(tag)) {
        text[0] = '\0';
        return;
    }
    vd_blob_tag_data_to_ascii(tag->data, tag->width, text);
}

// Takes untyped pointers so that it can serve as a generic callback; the argument must really
// point to a vd_blob_tag_t.
void vd_blob_tag_text_hook(const void *tag, char *text) {
    vd_blob_tag_to_ascii(static_cast<const vd_blob_tag_t *>(tag), text);
}

zr_errstack_t *vd_blob_tag_check_length(const vd_blob_tag_t *tag, const vd_settings_t *settings) {
    uint32_t expected = vd_settings_get_blob_tag_length(settings);
    if (tag->width == expected)
        return nullptr;
    // Widths are doubled because the message counts hex characters: a 16-byte tag where 20 bytes
    // are expected reads as expecting 40, got 32.
    zr_errstack_t *error = zr_errstack_create(
        10000, "The tag argument is not the correct length.\nExpecting %u characters, got %u.",
        2 * expected, 2 * tag->width);
    zr_errstack_add(error, "The tag argument contained an error.");
    return error;
}
