// Reading a BLOB's blocklets: the page holding a stored number loaded through the store handle,
// numbers in offset order mapped for "Non-linear" BLOBs, offsets found from the cached blocklet
// on, and whole-BLOB walks.
#include "engine/blob/vd_blob.h"

#include "utility/core/zr_assert.h"

#include <algorithm>

// Finds and reads blocklets by number or byte offset through two page buffers kept on the blob. A
// number in offset order first goes through map_number, which for a non-linear BLOB builds the map
// on first need and turns it into a stored number. load_page then makes the page with that stored
// number current, writing out a modified page before it is replaced. Since a load can swap the two
// pages, an index into blob->page holds only until the next one. The offset searches also leave
// cursors on the blob, so even reads change it. A nullptr result means success.
zr_errstack_t *vd_blob_flush_page(vd_blob_t *blob, zr_log_t *log);

namespace {

// A list written by a faulty version: an MD5 protects its bytes, not their logic.
zr_errstack_t *inconsistent(const char *text) {
    return zr_errstack_create(VD_ERROR_CORRUPT, "%s", text);
}

uint64_t count_of(const vd_blob_t *blob) {
    return vd_blob_header_get_blocklet_count(blob->header);
}

// This flag decides whether numbers need the map; the one tested in supports_non_linear decides
// whether lengths come from the blocklets' own span lengths or from the distance between offsets.
bool non_linear(const vd_blob_t *blob) {
    return vd_blob_header_test_flag(blob->header, VD_BLOB_FLAG_NON_LINEAR);
}

bool supports_non_linear(const vd_blob_t *blob) {
    return vd_blob_header_test_flag(blob->header, VD_BLOB_FLAG_SUPPORT_NON_LINEAR);
}

// Half-open: base 100 with 50 blocklets holds 100 to 149. A page with count 0 holds nothing,
// whatever its base.
bool page_holds(const vd_blob_blocklet_list_t *page, uint64_t base, uint64_t n) {
    return n >= base && n < base + vd_blob_blocklet_list_get_count(page);
}

// Reads go into the spare page, which then becomes the current one, so that the page read before
// stays at hand for a read that crosses back over the boundary.
zr_errstack_t *load_page(vd_blob_t *blob, uint64_t n, zr_log_t *log) {
    if (page_holds(blob->page, blob->page_base, n))
        return nullptr;
    // Must happen before the swap below: as the spare page, the modified one would be overwritten
    // by a later read.
    if (blob->page_modified) {
        if (zr_errstack_t *error = vd_blob_flush_page(blob, log))
            return error;
        // The flush wrote blocklets out, so the record gets a new generation, and the blob notes
        // that value as the one it has seen.
        if (blob->on_disk && blob->record != nullptr)
            blob->generation_seen = vd_blob_space_record_bump_generation(blob->record);
    }
    if (blob->page_modified)
        ZR_ASSERT_FAIL("Modified blocklets should be flushed first.");
    // Without a store handle only numbers in the current page can be served, as the spare page is
    // looked at after this.
    if (blob->store == nullptr)
        return zr_errstack_create(VD_ERROR_INTERNAL,
                                  "Attempt to read blocklets from non-open BLOB.");
    // If the spare page already holds the number, the swap alone is enough and nothing is read.
    if (!page_holds(blob->spare_page, blob->spare_base, n)) {
        uint64_t first = 0;
        zr_errstack_t *error =
            vd_blob_store_read_page(blob->store, n, &first, log, blob->spare_page);
        // Callers index the page with n - page_base, so a page that does not contain n must not
        // become current.
        if (error == nullptr && !page_holds(blob->spare_page, first, n))
            error = zr_errstack_create(VD_ERROR_CORRUPT,
                                       "Attempt to read past the end of available BLOB blocklets.");
        if (error != nullptr) {
            // The spare buffer may have been partly filled while spare_base is still the old one.
            // Count 0 keeps page_holds from matching it later; the current page is untouched.
            vd_blob_blocklet_list_set_count(blob->spare_page, 0);
            return error;
        }
        blob->spare_base = first;
    }
    // A page and its base must move together, or stored numbers would be looked up at wrong
    // indexes.
    std::swap(blob->page, blob->spare_page);
    std::swap(blob->page_base, blob->spare_base);
    return nullptr;
}

// Takes a stored number, not a position in offset order. On failure the blocklet is cleared, so no
// earlier content remains in it.
zr_errstack_t *read_blocklet(vd_blob_t *blob, uint64_t n, zr_log_t *log,
                             vd_blob_blocklet_t *blocklet) {
    if (zr_errstack_t *error = load_page(blob, n, log)) {
        vd_blob_blocklet_clear(blocklet);
        return error;
    }
    vd_blob_blocklet_list_get(blob->page, static_cast<uint32_t>(n - blob->page_base), blocklet);
    return nullptr;
}

zr_errstack_t *stored_offset(vd_blob_t *blob, uint64_t n, zr_log_t *log, uint64_t *offset) {
    // One past the last blocklet counts as an offset at the BLOB's end, which lets the last
    // blocklet's length be computed like the others.
    if (n == count_of(blob)) {
        *offset = vd_blob_header_get_length(blob->header);
        return nullptr;
    }
    if (zr_errstack_t *error = load_page(blob, n, log))
        return error;
    *offset =
        vd_blob_blocklet_list_get_offset(blob->page, static_cast<uint32_t>(n - blob->page_base));
    return nullptr;
}

zr_errstack_t *stored_length(vd_blob_t *blob, uint64_t n, zr_log_t *log, uint32_t *length) {
    if (n >= count_of(blob)) {
        ZR_ASSERT_FAIL("Blocklet number out of bounds.");
        return zr_errstack_create(VD_ERROR_PROGRAM, "Blocklet number out of bounds.");
    }
    // Stored neighbours need not be neighbours in bytes here, so the blocklet's own span length is
    // used.
    if (supports_non_linear(blob)) {
        if (zr_errstack_t *error = load_page(blob, n, log))
            return error;
        *length = vd_blob_blocklet_list_get_span_length(blob->page,
                                                        static_cast<uint32_t>(n - blob->page_base));
        return nullptr;
    }
    // The length is the distance to the next offset: 1000 followed by 1500 gives 500. The two
    // offsets may lie on different pages, so each is fetched with its own load.
    uint64_t start = 0, next = 0;
    if (zr_errstack_t *error = stored_offset(blob, n, log, &start))
        return error;
    if (zr_errstack_t *error = stored_offset(blob, n + 1, log, &next))
        return error;
    // Checked before subtracting, because an unsigned difference would wrap to a huge length.
    if (next < start)
        return inconsistent("Bad offset fields.");
    // The result is 32 bits wide; a longer distance would be cut off without notice.
    if (next - start >= (uint64_t{1} << 32))
        return inconsistent("Blocklet length too long.");
    *length = static_cast<uint32_t>(next - start);
    return nullptr;
}

// The blocklet's offset and length with one page load while both lie in the page.
zr_errstack_t *offset_and_length(vd_blob_t *blob, uint64_t n, bool spans, zr_log_t *log,
                                 uint64_t *start, uint32_t *length) {
    if (zr_errstack_t *error = load_page(blob, n, log))
        return error;
    // The index and the start offset are taken now, since fetching the next offset may make
    // another page current.
    const auto i = static_cast<uint32_t>(n - blob->page_base);
    *start = vd_blob_blocklet_list_get_offset(blob->page, i);
    if (spans) {
        *length = vd_blob_blocklet_list_get_span_length(blob->page, i);
        return nullptr;
    }
    uint64_t next = 0;
    // At the page's last entry stored_offset takes over, loading the next page or, after the last
    // blocklet, giving the BLOB length.
    if (i + 1 < vd_blob_blocklet_list_get_count(blob->page))
        next = vd_blob_blocklet_list_get_offset(blob->page, i + 1);
    else if (zr_errstack_t *error = stored_offset(blob, n + 1, log, &next))
        return error;
    if (next < *start)
        return inconsistent("Bad offset fields.");
    if (next - *start >= (uint64_t{1} << 32))
        return inconsistent("Blocklet length too long.");
    *length = static_cast<uint32_t>(next - *start);
    return nullptr;
}

// Walks the blocklets in stored order and gathers neighbours that also follow each other in bytes
// into runs. Stored blocklets at 0, 100, 500 and 200 with lengths 100, 100, 100 and 300 give the
// runs 0-1, 2 and 3. Sorted by offset these are 0-1, 3, 2, so position 2 is stored number 3.
zr_errstack_t *build_map(vd_blob_t *blob, zr_log_t *log) {
    vd_blob_map_clear(blob->map);
    vd_blob_blocklet_t *b = vd_blob_blocklet_list_create_blocklet(blob->page);
    zr_errstack_t *error = nullptr;
    bool open = false;
    uint64_t first = 0, last = 0, offset = 0, length = 0;
    for (uint64_t n = 0; n < count_of(blob) && error == nullptr; ++n) {
        error = read_blocklet(blob, n, log, b);
        if (error != nullptr)
            break;
        const uint64_t o = vd_blob_blocklet_get_offset(b);
        // Metadata covers no BLOB bytes, so a blocklet that follows at the same offset still
        // continues the run.
        const uint64_t span = vd_blob_blocklet_test_flag(b, VD_BLOB_BLOCKLET_META_DATA)
                                  ? 0
                                  : vd_blob_blocklet_get_span_length(b);
        if (open && o == offset + length) {
            last = n;
            length += span;
            continue;
        }
        // A jump in either direction ends the run; it goes to the map before the variables are
        // reused.
        if (open)
            vd_blob_map_add_range(blob->map, first, last, offset, length);
        open = true;
        first = last = n;
        offset = o;
        length = span;
    }
    vd_blob_blocklet_destroy(b);
    // A half-built map is emptied and stays incomplete, so the next lookup builds it anew.
    if (error != nullptr) {
        vd_blob_map_clear(blob->map);
        return error;
    }
    // No later blocklet closes the last run. An empty BLOB has none open and gets a complete map
    // without ranges.
    if (open)
        vd_blob_map_add_range(blob->map, first, last, offset, length);
    vd_blob_map_complete(blob->map);
    return nullptr;
}

zr_errstack_t *map_number(vd_blob_t *blob, uint64_t number, zr_log_t *log, uint64_t *stored) {
    *stored = number;
    // For a linear BLOB the position is the stored number, so neither the map nor a page is
    // touched.
    if (!non_linear(blob))
        return nullptr;
    if (!vd_blob_map_is_complete(blob->map))
        if (zr_errstack_t *error = build_map(blob, log))
            return error;
    *stored = vd_blob_map_get_blocklet_number(blob->map, number);
    return nullptr;
}

} // namespace

// Checks the bound first, so that map_number only sees positions from 0 to the blocklet count
// minus 1.
zr_errstack_t *vd_blob_map_checked(vd_blob_t *blob, uint64_t number, zr_log_t *log,
                                   uint64_t *stored) {
    vd_blob_check(blob);
    if (number >= count_of(blob)) {
        ZR_ASSERT_FAIL("Blocklet number out of bounds.");
        return zr_errstack_create(VD_ERROR_PROGRAM, "Blocklet number out of bounds.");
    }
    return map_number(blob, number, log, stored);
}

zr_errstack_t *vd_blob_get_blocklet(vd_blob_t *blob, uint64_t number, zr_log_t *log,
                                    vd_blob_blocklet_t *blocklet) {
    vd_blob_check(blob);
    if (blocklet == nullptr)
        ZR_ASSERT_FAIL("Blocklet pointer is NULL.");
    uint64_t stored = 0;
    if (zr_errstack_t *error = vd_blob_map_checked(blob, number, log, &stored)) {
        vd_blob_blocklet_clear(blocklet);
        return error;
    }
    return read_blocklet(blob, stored, log, blocklet);
}

zr_errstack_t *vd_blob_get_blocklet_length(vd_blob_t *blob, uint64_t number, zr_log_t *log,
                                           uint32_t *length) {
    vd_blob_check(blob);
    uint64_t stored = number;
    // Without this support the number is used as the stored one, and stored_length works from
    // neighbouring offsets.
    if (supports_non_linear(blob))
        if (zr_errstack_t *error = map_number(blob, number, log, &stored))
            return error;
    return stored_length(blob, stored, log, length);
}

// Takes a stored number and does no mapping. The blocklet count itself is accepted and gives the
// BLOB length.
zr_errstack_t *vd_blob_get_blocklet_offset(vd_blob_t *blob, uint64_t stored, zr_log_t *log,
                                           uint64_t *offset) {
    vd_blob_check(blob);
    return stored_offset(blob, stored, log, offset);
}

// Appends page by page to the list. When a later page fails, the blocklets appended before stay in
// the list; a count of 0 succeeds and leaves it alone.
zr_errstack_t *vd_blob_get_blocklet_range(vd_blob_t *blob, uint64_t first, uint64_t count,
                                          zr_log_t *log, vd_blob_blocklet_list_t *list) {
    vd_blob_check(blob);
    for (uint64_t done = 0; done < count;) {
        uint64_t stored = 0;
        if (zr_errstack_t *error = vd_blob_map_checked(blob, first + done, log, &stored))
            return error;
        if (zr_errstack_t *error = load_page(blob, stored, log))
            return error;
        // What the page still has from stored on: base 100 with 50 blocklets and stored 130 leaves
        // 20, so a request for 60 takes 20 in this round.
        const uint64_t room =
            blob->page_base + vd_blob_blocklet_list_get_count(blob->page) - stored;
        const auto take = static_cast<uint32_t>(std::min(room, count - done));
        vd_blob_blocklet_list_append_range(list, blob->page,
                                           static_cast<uint32_t>(stored - blob->page_base), take);
        done += take;
    }
    return nullptr;
}

// Walks forward in offset order to the blocklet that covers the offset and returns its number and
// the distance into it. With lengths 100 and 200, offset 250 gives number 1 and position 150. The
// BLOB length itself is allowed: offset 300 gives number 2, the blocklet count, and position 0.
zr_errstack_t *vd_blob_find_offset(vd_blob_t *blob, uint64_t offset, zr_log_t *log,
                                   uint64_t *number, uint64_t *position) {
    vd_blob_check(blob);
    if (offset > vd_blob_header_get_length(blob->header)) {
        ZR_ASSERT_FAIL("Offset not in BLOB.");
        return zr_errstack_create(VD_ERROR_PROGRAM, "Offset not in BLOB.");
    }
    uint64_t n = 0, at = 0;
    // Resumes where the last search ended, which keeps a forward walk cheap. An earlier offset, or
    // a cached number beyond the present count, starts again from 0.
    if (offset >= blob->cached_offset && blob->cached_number <= count_of(blob)) {
        n = blob->cached_number;
        at = blob->cached_offset;
    }
    const uint64_t count = count_of(blob);
    const bool spans = supports_non_linear(blob), mapped = spans && non_linear(blob);
    bool found = false;
    for (; n < count; ++n) {
        uint64_t stored = n;
        if (mapped)
            if (zr_errstack_t *error = map_number(blob, n, log, &stored))
                return error;
        uint32_t length = 0;
        uint64_t start = 0;
        if (zr_errstack_t *error = offset_and_length(blob, stored, spans, log, &start, &length))
            return error;
        at = start;
        // Blocklets come in offset order, so if this one already starts later, no blocklet covers
        // the offset.
        if (start > offset)
            return inconsistent("Requested offset is in a hole.");
        // An empty blocklet can match only by its exact start, as the length comparison fails for
        // it.
        if ((length == 0 && start == offset) || (offset >= start && offset - start < length)) {
            found = true;
            break;
        }
        at = start + length;
    }
    // Running out of blocklets is fine only when the last one ended exactly at the offset.
    if (!found && !(n == count && at == offset))
        return inconsistent("Offset not in BLOB [2].");
    // Stored only on success, so a failed search leaves the earlier cursor in place. The number is
    // a position in offset order, not a stored number.
    blob->cached_number = n;
    blob->cached_offset = at;
    *number = n;
    *position = offset - at;
    return nullptr;
}

// Returns the blocklets at one offset one by one: request 1 asks for the first, 2 for the next,
// and so on. It searches stored numbers directly, without the map. With metadata as stored number
// 7 at offset 500 and data as 8 at 500 to 600, request 1 can return 7 with *more set, and request
// 2 then returns 8 with *more false.
zr_errstack_t *vd_blob_get_blocklet_at_offset(vd_blob_t *blob, uint64_t offset, uint64_t request,
                                              zr_log_t *log, bool *more,
                                              vd_blob_blocklet_t *blocklet) {
    vd_blob_check(blob);
    if (!supports_non_linear(blob))
        ZR_ASSERT_FAIL("Only non linear blobs are supported by this function.");
    if (blocklet == nullptr)
        ZR_ASSERT_FAIL("Blocklet is NULL.");
    if (offset > vd_blob_header_get_length(blob->header) || request < 1) {
        ZR_ASSERT_FAIL(request < 1 ? "Blocklet at offset must be greater than 0."
                                   : "Offset not in BLOB.");
        return zr_errstack_create(VD_ERROR_PROGRAM, "Offset not in BLOB.");
    }
    *more = false;
    if (offset == blob->request_offset && blob->last_offset_request != 0) {
        // Asking anew for the same offset has to rewind, as the cursor already stands behind the
        // blocklet returned last. For a different offset the search goes on from the cursor.
        if (request == 1)
            blob->request_number = 0;
        else if (request != blob->last_offset_request + 1)
            ZR_ASSERT_FAIL("Out of order blocklet at offset request not supported [2].");
    } else if (request != 1) {
        ZR_ASSERT_FAIL("Out of order blocklet at offset request not supported [1].");
    }
    const uint64_t count = count_of(blob);
    if (count == 0)
        return inconsistent("Offset not found.");
    // The modulo keeps the cursor inside the BLOB if it lies beyond the present count; the empty
    // BLOB was turned away above.
    const uint64_t cursor = blob->request_number % count;
    uint64_t n = cursor;
    // Goes once around all stored numbers, wrapping at the end, and gives up on reaching the
    // cursor again.
    do {
        if (zr_errstack_t *error = read_blocklet(blob, n, log, blocklet))
            return error;
        const uint64_t start = vd_blob_blocklet_get_offset(blocklet);
        const uint64_t length = vd_blob_blocklet_test_flag(blocklet, VD_BLOB_BLOCKLET_META_DATA)
                                    ? 0
                                    : vd_blob_blocklet_get_span_length(blocklet);
        if (start == offset || (offset > start && offset - start < length)) {
            blob->request_offset = offset;
            blob->last_offset_request = request;
            // Moves past the match so the next request finds the one after it. *more is set only
            // after a match that covers no bytes, and not when the cursor has wrapped to 0.
            blob->request_number = n + 1 == count ? 0 : n + 1;
            *more = length == 0 && blob->request_number != 0;
            return nullptr;
        }
        n = n + 1 == count ? 0 : n + 1;
    } while (n != cursor);
    vd_blob_blocklet_clear(blocklet);
    return inconsistent("Offset not found.");
}

// Finds the nearest run of metadata blocklets at or before a number, walking backwards. From
// number 9, with metadata at 5 and 6, it skips 9 to 7, counts 6 and 5 and stops at 4, giving first
// 5 and count 2. Without such a run, or without the filtered flag, both outputs are 0.
zr_errstack_t *vd_blob_find_meta_data_blocklets(vd_blob_t *blob, uint64_t number, zr_log_t *log,
                                                uint64_t *first, uint64_t *count) {
    vd_blob_check(blob);
    *first = *count = 0;
    if (!vd_blob_header_test_flag(blob->header, VD_BLOB_FLAG_FILTERED))
        return nullptr;
    vd_blob_blocklet_t *b = vd_blob_blocklet_list_create_blocklet(blob->page);
    zr_errstack_t *error = nullptr;
    bool in_run = false;
    // The decrement inside the test lets the unsigned counter reach blocklet 0 and still end the
    // loop.
    for (uint64_t n = number + 1; n-- > 0;) {
        if ((error = read_blocklet(blob, n, log, b)) != nullptr)
            break;
        const bool meta = vd_blob_blocklet_test_flag(b, VD_BLOB_BLOCKLET_META_DATA);
        if (meta) {
            in_run = true;
            *first = n;
            ++*count;
        } else if (in_run) {
            break;
        }
    }
    vd_blob_blocklet_destroy(b);
    // The outputs may hold part of a run by now, so they are reset.
    if (error != nullptr)
        *first = *count = 0;
    return error;
}

// Compares the headers first and reads blocklets only if those are equal. Blocklets are compared
// pairwise in stored order, stopping at the first difference. *equal is an answer only when
// nullptr is returned, as a failed read leaves it true.
zr_errstack_t *vd_blob_compare(vd_blob_t *a, vd_blob_t *b, zr_log_t *log, bool *equal) {
    vd_blob_check(a);
    vd_blob_check(b);
    *equal = vd_blob_header_is_equal(a->header, b->header);
    if (!*equal)
        return nullptr;
    if (count_of(a) != count_of(b))
        ZR_ASSERT_FAIL("BLOBs should have same blocklet count here.");
    vd_blob_blocklet_t *x = vd_blob_blocklet_list_create_blocklet(a->page);
    vd_blob_blocklet_t *y = vd_blob_blocklet_list_create_blocklet(b->page);
    zr_errstack_t *error = nullptr;
    for (uint64_t n = 0; n < count_of(a) && *equal; ++n) {
        if ((error = read_blocklet(a, n, log, x)) != nullptr ||
            (error = read_blocklet(b, n, log, y)) != nullptr)
            break;
        *equal = vd_blob_blocklet_is_same(x, y);
    }
    vd_blob_blocklet_destroy(x);
    vd_blob_blocklet_destroy(y);
    return error;
}

// Order does not matter for counting, so stored numbers are read without the map. On an error
// *count holds what was found up to then.
zr_errstack_t *vd_blob_count_new_blocklets(vd_blob_t *blob, zr_log_t *log, uint64_t *count) {
    vd_blob_check(blob);
    *count = 0;
    vd_blob_blocklet_t *b = vd_blob_blocklet_list_create_blocklet(blob->page);
    zr_errstack_t *error = nullptr;
    for (uint64_t n = 0; n < count_of(blob); ++n) {
        if ((error = read_blocklet(blob, n, log, b)) != nullptr)
            break;
        if (vd_blob_blocklet_test_flag(b, VD_BLOB_BLOCKLET_NEW))
            ++*count;
    }
    vd_blob_blocklet_destroy(b);
    return error;
}

// Gathers the clusters used by blocklets that are not patterns, along with the lowest and highest.
// The set stops growing at VD_BLOB_HEADER_MAX_CLUSTERS entries, while the two bounds still take in
// every later blocklet. After a read error the outputs cover only the blocklets read before it.
zr_errstack_t *vd_blob_collect_clusters(vd_blob_t *blob, zr_log_t *log, uint32_t *lowest,
                                        uint32_t *highest, std::unordered_set<uint32_t> *clusters) {
    vd_blob_check(blob);
    if (lowest == nullptr || highest == nullptr || clusters == nullptr) {
        ZR_ASSERT_FAIL("Parameter is NULL.");
        return zr_errstack_create(VD_ERROR_PROGRAM, "Parameter is NULL.");
    }
    clusters->clear();
    // Starting from the opposite extremes lets the first cluster set both bounds.
    uint32_t low = 0xFFFFFFFF, high = 0;
    bool any = false;
    vd_blob_blocklet_t *b = vd_blob_blocklet_list_create_blocklet(blob->page);
    zr_errstack_t *error = nullptr;
    for (uint64_t n = 0; n < count_of(blob) && error == nullptr; ++n) {
        if ((error = read_blocklet(blob, n, log, b)) != nullptr)
            break;
        if (vd_blob_blocklet_test_flag(b, VD_BLOB_BLOCKLET_PATTERN))
            continue;
        const uint32_t cluster = vd_blob_blocklet_get_cluster(b);
        // Tells a BLOB without clusters apart, so that *lowest becomes 0 and not the starting
        // maximum.
        any = true;
        low = std::min(low, cluster);
        high = std::max(high, cluster);
        if (clusters->size() < VD_BLOB_HEADER_MAX_CLUSTERS)
            clusters->insert(cluster);
    }
    vd_blob_blocklet_destroy(b);
    *lowest = any ? low : 0;
    *highest = high;
    return error;
}
