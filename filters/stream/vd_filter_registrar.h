// Stream filters describe themselves with a registration record of six operations; the one
// registrar of the process keeps the registrations in order, and every registration is checked
// against the others and against the reference list of the filter names the engine knows.
#pragma once

#include <cstdint>

struct zr_log_t;

// Result codes of the filter operations and the verdicts of process header.
inline constexpr uint32_t VD_FILTER_HEADER = 0x0BF68050;
inline constexpr uint32_t VD_FILTER_NO_HEADER = 0x092F4D50;
inline constexpr uint32_t VD_FILTER_PARTIAL_HEADER = 0x096D8889;
inline constexpr uint32_t VD_FILTER_PASS = 0x03B910A9;
inline constexpr uint32_t VD_FILTER_ERROR = 0x03E4CAB2;

// Marker types: one extra run of meta-data or one extra cut position.
inline constexpr uint32_t VD_FILTER_MARKER_NONE = 0x0C6F0C38;
inline constexpr uint32_t VD_FILTER_MARKER_BOUNDARY = 0x0B5604B6;
inline constexpr uint32_t VD_FILTER_MARKER_META_DATA = 0x0AEC17CE;
inline constexpr uint32_t VD_FILTER_MARKER_FILLER = 0x0C9F3E94;
inline constexpr uint32_t VD_FILTER_MARKER_INVALID = 0x0267E4D3;

// Filter types with a fixed meaning.
inline constexpr uint8_t VD_FILTER_TYPE_NONE = 1;
inline constexpr uint8_t VD_FILTER_TYPE_NULL = 2;
inline constexpr uint8_t VD_FILTER_TYPE_UNKNOWN = 3; // automatic detection
inline constexpr uint8_t VD_FILTER_TYPE_RANDOM = 4;
inline constexpr uint8_t VD_FILTER_TYPE_PLAYBACK = 5;

inline constexpr uint32_t VD_FILTER_NAME_SIZE = 256;
inline constexpr uint32_t VD_FILTER_VERSION_SIZE = 256;
inline constexpr uint32_t VD_FILTER_MAGIC_SIZE = 256;

struct vd_filter_marker_t {
    uint32_t type;
    int64_t offset; // relative to the start of the current piece
    uint32_t length;
};

// The verdict that process header fills. Offsets are relative to the start of the current piece.
struct vd_filter_context_t {
    uint32_t code;
    uint32_t length; // meta-data bytes from the header's position, for VD_FILTER_HEADER
    int64_t next_offset;
    uint32_t boundary_flag;
    int64_t boundary_offset; // a zero-length cut position
    vd_filter_marker_t marker;
};

// The filter object's option text: both zero when there is none.
struct vd_filter_option_text_t {
    const char *text;
    uint32_t length;
};

// The user slot is a 32-bit slot of the filter object that no built-in filter uses; the state is
// what create made (absent for filters without state).
using vd_filter_create_t = uint32_t (*)(zr_log_t *log, const vd_filter_option_text_t *options,
                                        uint32_t *user, void **state);
using vd_filter_process_header_t = uint32_t (*)(void *state, zr_log_t *log,
                                                vd_filter_context_t *context, uint32_t *user,
                                                int64_t position, const uint8_t *bytes,
                                                uint32_t count);
using vd_filter_additional_information_t = uint32_t (*)(void *state, zr_log_t *log, uint32_t *user,
                                                        uint32_t start, uint32_t end,
                                                        vd_filter_marker_t *marker);
using vd_filter_advance_offsets_t = uint32_t (*)(void *state, zr_log_t *log, uint32_t *user,
                                                 uint32_t length);
// The offset of the found magic inside its header; negative when the find is not usable.
using vd_filter_get_magic_offset_t = int64_t (*)(void *state, zr_log_t *log, uint32_t *user,
                                                 uint64_t position, const uint8_t *bytes,
                                                 uint32_t length);
using vd_filter_destroy_t = void (*)(void *state, zr_log_t *log, uint32_t *user);

struct vd_filter_registration_t {
    char name[VD_FILTER_NAME_SIZE]; // 1 to 255 characters, unique (case-sensitive)
    uint8_t type;                   // unique
    char version[VD_FILTER_VERSION_SIZE];
    uint8_t flag; // copied into every location the filter produces
    uint8_t magic[VD_FILTER_MAGIC_SIZE];
    uint8_t magic_length; // 0: no magic
    uint32_t header_size; // the most bytes of one header the filter needs at once
    vd_filter_create_t create;
    vd_filter_process_header_t process_header;
    vd_filter_additional_information_t additional_information;
    vd_filter_advance_offsets_t advance_offsets;
    vd_filter_get_magic_offset_t get_magic_offset;
    vd_filter_destroy_t destroy;
};

// One row of the reference list: a filter the engine knows by name and type.
struct vd_filter_reference_t {
    const char *name;
    uint8_t type;
};

const vd_filter_reference_t *vd_filter_reference_list(uint32_t *count);
// Whether the type names a real filter that may be enabled or disabled ("playback", "random",
// "unknown", "null" and "none" do not).
bool vd_filter_is_option(uint8_t type);

// The one registrar. Initialise asserts when it exists; finalise does nothing without it.
void vd_filter_initialise();
void vd_filter_finalise();
bool vd_filter_registrar_exists();
uint32_t vd_filter_registrar_count();
const vd_filter_registration_t *vd_filter_registrar_get(uint32_t index);
void vd_filter_registrar_add(const vd_filter_registration_t *registration);
const vd_filter_registration_t *vd_filter_registrar_find_by_type(uint8_t type);
bool vd_filter_registrar_index_of_type(const vd_filter_registration_t *registration,
                                       uint32_t *index);
const vd_filter_registration_t *vd_filter_registrar_find_by_name(const char *name);
bool vd_filter_registrar_name_registered(const char *name);
bool vd_filter_registrar_type_registered(uint8_t type);
// True when a registered magic and this one agree over the shorter length (a magic that begins
// another collides with it).
bool vd_filter_registrar_magic_registered(const uint8_t *magic, uint32_t length);
// The largest header size of all registrations (0 without any).
uint32_t vd_filter_registrar_largest_header_size();

// Assert every invariant of a new registration; answer 0 and 1.
uint32_t vd_filter_registration_check(const vd_filter_registration_t *registration);
uint32_t vd_filter_registration_check_type(const vd_filter_registration_t *registration);
uint32_t vd_filter_reference_list_check();

// "unfiltered" for type 1, the registered name, else "unknown".
const char *vd_filter_type_name(uint8_t type);

const char *vd_filter_build_version();
const char *vd_filter_unknown_version();
const char *vd_filter_dll_version();
