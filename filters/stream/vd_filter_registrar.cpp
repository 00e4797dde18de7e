// The registrar of stream filters, the reference list and the checks of a registration.
#include "filters/stream/vd_filter_registrar.h"

#include "utility/core/zr_array.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_hooks.h"
#include "utility/core/zr_log.h"

#include <cstring>
#include <strings.h>

namespace {

// Types 6 to 9 and 23 to 25 are not assigned.
constexpr vd_filter_reference_t reference_list[] = {
    {"none", 1},       {"null", 2},        {"unknown", 3},    {"random", 4},   {"playback", 5},
    {"tar", 10},       {"commvault", 11},  {"networker", 12}, {"tsm", 13},     {"hpdp", 14},
    {"rman2K", 15},    {"rman4K", 16},     {"rman8K", 17},    {"rman16K", 18}, {"rman32K", 19},
    {"cpio_newc", 20}, {"netappdump", 21}, {"mtf", 22},       {"luminex", 26},
};

// The one registrar, shared by all functions below without a lock. It exists from
// vd_filter_initialise to vd_filter_finalise, and a record's position is the order in which it was
// added.
zr_array_t *registrar = nullptr;

bool same_name(const char *a, const char *b) {
    return strlen(a) == strlen(b) && strcmp(a, b) == 0;
}

// Needs an existing registrar. The lookups below meet this because their loops are bounded by a
// count that is 0 without one.
const vd_filter_registration_t *at(uint32_t i) {
    return static_cast<const vd_filter_registration_t *>(zr_array_get(registrar, i));
}

} // namespace

const vd_filter_reference_t *vd_filter_reference_list(uint32_t *count) {
    *count = sizeof reference_list / sizeof reference_list[0];
    return reference_list;
}

// Decided by number alone, without asking the registrar: 0 to 5 answer false, and every higher
// type answers true, registered or not.
bool vd_filter_is_option(uint8_t type) {
    return type > VD_FILTER_TYPE_PLAYBACK;
}

void vd_filter_initialise() {
    if (registrar != nullptr) {
        // The existing registrar is kept with its registrations; creating another here would lose
        // the only pointer to it.
        ZR_ASSERT_FAIL("vd_filter_initialise: Registrar non-NULL!");
        return;
    }
    registrar = zr_array_create(sizeof(vd_filter_registration_t));
}

void vd_filter_finalise() {
    if (registrar == nullptr)
        return;
    zr_array_destroy(registrar);
    // Clearing the pointer lets a later vd_filter_initialise succeed and makes the count and the
    // lookups treat the registrar as empty.
    registrar = nullptr;
}

bool vd_filter_registrar_exists() {
    return registrar != nullptr;
}

uint32_t vd_filter_registrar_count() {
    return registrar != nullptr ? zr_array_count(registrar) : 0;
}

// Unlike the lookups, this and vd_filter_registrar_add use the registrar directly, so it must
// exist and the index must be below the count.
const vd_filter_registration_t *vd_filter_registrar_get(uint32_t index) {
    return at(index);
}

// Adds without any check. vd_filter_registration_check has to run before this: a record already in
// the registrar would be found as its own duplicate.
void vd_filter_registrar_add(const vd_filter_registration_t *registration) {
    zr_array_append(registrar, registration);
}

const vd_filter_registration_t *vd_filter_registrar_find_by_type(uint8_t type) {
    for (uint32_t i = 0; i < vd_filter_registrar_count(); ++i)
        if (at(i)->type == type)
            return at(i);
    return nullptr;
}

// Matches by type and not by address, so a copy of a registered record finds its index too. When
// nothing matches, *index stays unwritten.
bool vd_filter_registrar_index_of_type(const vd_filter_registration_t *registration,
                                       uint32_t *index) {
    for (uint32_t i = 0; i < vd_filter_registrar_count(); ++i) {
        if (at(i)->type == registration->type) {
            *index = i;
            return true;
        }
    }
    return false;
}

// Ignores case, while the uniqueness check compares exactly. "TAR" therefore finds "tar", and of
// two names that differ only in case the one registered first is found.
const vd_filter_registration_t *vd_filter_registrar_find_by_name(const char *name) {
    for (uint32_t i = 0; i < vd_filter_registrar_count(); ++i)
        if (strcasecmp(at(i)->name, name) == 0)
            return at(i);
    return nullptr;
}

bool vd_filter_registrar_name_registered(const char *name) {
    for (uint32_t i = 0; i < vd_filter_registrar_count(); ++i)
        if (same_name(at(i)->name, name))
            return true;
    return false;
}

bool vd_filter_registrar_type_registered(uint8_t type) {
    return vd_filter_registrar_find_by_type(type) != nullptr;
}

bool vd_filter_registrar_magic_registered(const uint8_t *magic, uint32_t length) {
    // An empty magic collides with nothing, so any number of filters may register without one.
    if (length == 0)
        return false;
    for (uint32_t i = 0; i < vd_filter_registrar_count(); ++i) {
        const vd_filter_registration_t *r = at(i);
        // Without this skip the comparison below would cover 0 bytes, which memcmp reports as
        // equal, and a filter without a magic would collide with every new one.
        if (r->magic_length == 0)
            continue;
        // With a registered magic of 6 bytes and a new one of 4, only the first 4 are compared. If
        // they agree, the shorter begins the longer and a find could not tell the two filters
        // apart.
        const uint32_t shorter = length < r->magic_length ? length : r->magic_length;
        if (memcmp(r->magic, magic, shorter) == 0)
            return true;
    }
    return false;
}

uint32_t vd_filter_registrar_largest_header_size() {
    uint32_t largest = 0;
    for (uint32_t i = 0; i < vd_filter_registrar_count(); ++i)
        if (at(i)->header_size > largest)
            largest = at(i)->header_size;
    return largest;
}

// Checks the fields first, then the record against the registrar, then against the reference list.
// Apart from NULL no failure returns here, so one call can report several faults if the assertion
// itself returns.
uint32_t vd_filter_registration_check(const vd_filter_registration_t *r) {
    if (r == nullptr) {
        ZR_ASSERT_FAIL("Filter registration is NULL.");
        return 0;
    }
    // strnlen answers 256 when the field holds no terminator, so 255 characters is the longest
    // name that passes. The later name comparisons depend on this result, since they use strlen
    // and would read past an unterminated field.
    const size_t name_length = strnlen(r->name, VD_FILTER_NAME_SIZE);
    if (name_length >= VD_FILTER_NAME_SIZE)
        ZR_ASSERT_FAIL("Filter registration name exceeds allocated size.");
    else if (name_length == 0)
        ZR_ASSERT_FAIL("Filter registration name must have at least 1 character.");
    if (strnlen(r->version, VD_FILTER_VERSION_SIZE) >= VD_FILTER_VERSION_SIZE)
        ZR_ASSERT_FAIL("Filter registration version information exceeds allocated size.");
    if (r->create == nullptr)
        ZR_ASSERT_FAIL("Filter registration create function is NULL.");
    if (r->destroy == nullptr)
        ZR_ASSERT_FAIL("Filter registration destroy function is NULL.");
    if (r->process_header == nullptr)
        ZR_ASSERT_FAIL("Filter registration process header function is NULL.");
    if (r->additional_information == nullptr)
        ZR_ASSERT_FAIL("Filter registration additional information function is NULL.");
    if (r->advance_offsets == nullptr)
        ZR_ASSERT_FAIL("Filter registration advance offsets function is NULL.");
    if (r->get_magic_offset == nullptr)
        ZR_ASSERT_FAIL("Filter registration get magic offset function is NULL.");
    // The name is only compared when it is terminated inside its field.
    if (name_length < VD_FILTER_NAME_SIZE && vd_filter_registrar_name_registered(r->name))
        ZR_ASSERT_FAIL("Filter registration name already registered. Filter registration names "
                       "must be unique.");
    if (vd_filter_registrar_type_registered(r->type))
        ZR_ASSERT_FAIL("Filter registration type %u already registered. Filter registration "
                       "types must be unique.",
                       r->type);
    // The length goes along because a magic is raw bytes and may contain zeros; a length of 0
    // passes.
    if (vd_filter_registrar_magic_registered(r->magic, r->magic_length))
        ZR_ASSERT_FAIL("Filter registration magic already registered. Filter registration "
                       "magics must be unique.");
    if (name_length < VD_FILTER_NAME_SIZE && vd_filter_registration_check_type(r) == 0)
        ZR_ASSERT_FAIL("Filter registration type does not match internal type for that name.");
    return 0;
}

// Tests name and type against each row in both directions. "tar" with type 11 fails twice: its own
// row says 10, and the "commvault" row reserves 11. A new name with type 30 matches no row and is
// only logged. The name must be terminated.
uint32_t vd_filter_registration_check_type(const vd_filter_registration_t *r) {
    bool known = false;
    for (const vd_filter_reference_t &row : reference_list) {
        const bool name_matches = same_name(row.name, r->name);
        if (name_matches && row.type != r->type)
            ZR_ASSERT_FAIL("Filter %s has registered with incorrect type %u. The known type for "
                           "this filter is %u",
                           row.name, r->type, row.type);
        else if (!name_matches && row.type == r->type)
            ZR_ASSERT_FAIL("Filter %s has registered with incorrect type %u. This type is "
                           "reserved for the %s filter",
                           r->name, r->type, row.name);
        // A known name counts even when its type was wrong, so the log entry below is left to
        // names that no row has.
        known = known || name_matches;
    }
    if (!known)
        zr_low_log_event(ZR_LOG_DEBUG, zr_hooks_program_text(ZR_PROGRAM_PRODUCT_NAME),
                         "Unrecognized filter %s registered", r->name);
    return 1;
}

// Compares each pair of rows once, since j starts after i: 171 pairs for 19 rows. It reads only
// the constant list, so it needs no registrar.
uint32_t vd_filter_reference_list_check() {
    const uint32_t n = sizeof reference_list / sizeof reference_list[0];
    for (uint32_t i = 0; i < n; ++i) {
        for (uint32_t j = i + 1; j < n; ++j) {
            if (same_name(reference_list[i].name, reference_list[j].name))
                ZR_ASSERT_FAIL("Filter name %s appears more than once in the reference list\n",
                               reference_list[i].name);
            if (reference_list[i].type == reference_list[j].type)
                ZR_ASSERT_FAIL(
                    "Filter type for filter %s appears more than once in the reference list\n",
                    reference_list[i].name);
        }
    }
    return 1;
}

const char *vd_filter_type_name(uint8_t type) {
    // Answered before the lookup, so type 1 gives "unfiltered" even if a filter is registered
    // under it or no registrar exists.
    if (type == VD_FILTER_TYPE_NONE)
        return "unfiltered";
    const vd_filter_registration_t *r = vd_filter_registrar_find_by_type(type);
    // A registered name points into the registrar's record, so it must not be used after
    // vd_filter_finalise; the two fixed texts have no such limit.
    return r != nullptr ? r->name : "unknown";
}

// This and the next two functions answer string literals, which callers must not free and may keep
// for the life of the process.
const char *vd_filter_build_version() {
    return "<non DLL build>";
}

const char *vd_filter_unknown_version() {
    return "<unknown version>";
}

const char *vd_filter_dll_version() {
    return "VFST filter DLL <unknown version>";
}
