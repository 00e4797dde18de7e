// The records the backup host and the plugin share, laid out for LP64: our own definition, written
// from what the plugin reads and writes. Offsets are bytes from a record's start, integers are
// little-endian, texts are NUL-terminated within their arrays. Where the host's 32-bit layout
// holds a pointer, these records hold an 8-byte pointer; each such place says so.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/stspiKorvane/sts.h"

extern "C" {

// Handles the plugin hands to the host; their insides belong to the plugin.
struct stspi_server_s;
struct stspi_image_s;
struct stspi_image_list_s;
struct stspi_lsu_list_s;
struct stspi_evchannel_s;
struct stspi_async_op_s;

// ---------------------------------------------------------------------------------------------
// Host context, credential, LSU reference

// The host's message callback: user data, text (at most 254 characters), severity
// (1 INFO, 2 WARN, 3 DEBUG, 4 ERROR).
typedef void (*stspi_message_cb_t)(uint32_t user_data, const char *text, int32_t severity);

// The host's context record. The plugin reads only the user data and the callback.
typedef struct stspi_host_context {
    char host_private[0x204];
    uint32_t user_data;          // 0x204
    stspi_message_cb_t callback; // 0x208: 8-byte pointer (4 bytes in the 32-bit layout); NULL: none
} stspi_host_context_t;

// The host's credential: kind 0 holds the user name and the secret as two NUL-terminated texts
// one after the other in data.
typedef struct stspi_credential {
    uint32_t length; // 0
    uint32_t kind;   // 4
    char data[1024]; // 8
} stspi_credential_t;

// The host's reference to an LSU.
typedef struct stspi_lsu {
    struct stspi_server_s *sh; // 0: 8-byte pointer (4 bytes in the 32-bit layout)
    char lsu_name[1024];       // 8
} stspi_lsu_t;

// The host's modes of an image open.
inline constexpr int32_t STS_O_READ = 1;
inline constexpr int32_t STS_O_WRITE = 2;

// ---------------------------------------------------------------------------------------------
// Plugin-info record, filled by stspi_init

typedef struct stspi_prefix_entry {
    char prefix[32];
    char label[32];
} stspi_prefix_entry_t;

typedef struct stspi_plugin_info {
    uint64_t operating_version; // 0x000: the negotiated interface version
    // 0x008: the entry table of that version (stspi_entry_table_v9_t, _v10_t or _v11_t). An 8-byte
    // pointer over 0x008-0x00F, where the 32-bit layout has a 4-byte pointer and 4 host bytes.
    const void *entry_table;
    stspi_prefix_entry_t prefixes[8]; // 0x010: entry 0 is the plugin's, 1 to 7 stay the host's
    uint32_t npfx;                    // 0x210: prefix entries used
    uint32_t flags;                   // 0x214
    uint64_t major_build;             // 0x218
    uint64_t minor_build;             // 0x220
    uint64_t api_version;             // 0x228: version of the entry table returned
    char vendor_version[32];          // 0x230
} stspi_plugin_info_t;

// ---------------------------------------------------------------------------------------------
// Image records

// Version-9 image definition.
typedef struct stspi_image_def {
    char basename[1024];  // 0
    char img_date[32];    // 1024
    char short_text[32];  // 1056: the second short text
    char long_text[1024]; // 1088
    uint32_t word;        // 2112
    uint32_t img_flags;   // 2116
    char last_text[16];   // 2120
} stspi_image_def_t;

// Version-10 and version-11 image definition.
typedef struct stspi_image_def_v10 {
    uint64_t version;         // 0
    stspi_image_def_t def;    // 8: the seven version-9 fields, each at its own offset plus 8
    char reserved1[16];       // 2144
    char app_name[64];        // 2160: application name
    char app_text[32];        // 2224: application text
    char app_specific1[512];  // 2256: first application-specific text
    uint32_t app_words[6];    // 2768: six application-specific words
    char app_specific2[512];  // 2792: second application-specific text
    char app_specific3[1024]; // 3304: third application-specific text
    char reserved2[2024];     // 4328
} stspi_image_def_v10_t;

// Four host-side records of the image information; the plugin never fills them from the
// appliance.
typedef struct stspi_host_record {
    char bytes[1032];
} stspi_host_record_t;

// Version-9 image information.
typedef struct stspi_image_info {
    stspi_image_def_t def;               // 0
    char server_name[512];               // 2136
    char long_text[1024];                // 2648
    uint64_t value1;                     // 3672
    uint64_t value2;                     // 3680
    stspi_host_record_t host_records[4]; // 3688
    uint32_t flags;                      // 7816: bit 0x4, the image is complete
    uint32_t reserved;                   // 7820
} stspi_image_info_t;

// Version-10 and version-11 image information.
typedef struct stspi_image_info_v10 {
    uint64_t version;                    // 0
    stspi_image_def_v10_t def;           // 8
    char server_name[512];               // 6360
    char long_text[1024];                // 6872
    uint64_t value1;                     // 7896
    uint64_t value2;                     // 7904
    stspi_host_record_t host_records[4]; // 7912
    uint32_t flags;                      // 12040
    uint32_t reserved;                   // 12044
} stspi_image_info_v10_t;

// ---------------------------------------------------------------------------------------------
// LSU records

// Version-9 LSU definition.
typedef struct stspi_lsu_def {
    char lsu_name[1024]; // 0
    uint32_t word1;      // 1024
    uint32_t word2;      // 1028
    char text1[1024];    // 1032
    char text2[2048];    // 2056
    uint32_t word3;      // 4104
    uint32_t word4;      // 4108
    uint64_t value1;     // 4112
    uint64_t value2;     // 4120: 262144 whenever the record is filled from the appliance
    uint64_t value3;     // 4128
    char short_text[64]; // 4136
} stspi_lsu_def_t;

// Version-11 LSU definition.
typedef struct stspi_lsu_def_v11 {
    uint64_t version;    // 0
    stspi_lsu_def_t def; // 8: the version-9 fields, each at its own offset plus 8
    uint32_t word5;      // 4208
    uint32_t word6;      // 4212
} stspi_lsu_def_v11_t;

// Version-9 LSU properties.
typedef struct stspi_lsu_prop {
    char server_name[512]; // 0
    stspi_lsu_def_t def;   // 512
    uint64_t capacity;     // 4712
    uint64_t value2;       // 4720
    uint64_t used;         // 4728
    uint64_t value4;       // 4736
    uint64_t value5;       // 4744
} stspi_lsu_prop_t;

// Version-11 LSU properties.
typedef struct stspi_lsu_prop_v11 {
    uint64_t version;        // 0
    char server_name[512];   // 8
    stspi_lsu_def_v11_t def; // 520
    uint64_t capacity;       // 4736
    uint64_t value2;         // 4744
    uint64_t used;           // 4752
    uint64_t value4;         // 4760
    uint64_t value5;         // 4768
} stspi_lsu_prop_v11_t;

// One replication entry; the host's arrays of entries have this stride.
typedef struct stspi_lsu_repl_prop {
    char server_name[512]; // 0
    char lsu_name[1024];   // 512
} stspi_lsu_repl_prop_t;

// ---------------------------------------------------------------------------------------------
// Server properties, asynchronous operations, events

// The host's server-property record, at the offsets the host lays it out with.
typedef struct stspi_server_info {
    char server_name[512];     // 0x0000
    char reserved1[0x200];     // 0x0200
    uint32_t words[3];         // 0x0400: copied unchanged from the appliance
    uint32_t capabilities[65]; // 0x040C: bit b is bit b mod 32 of word b / 32
    char reserved2[0x4000];    // 0x0510
    uint32_t server_flags[8];  // 0x4510: 1 or 0
    char server_text[512];     // 0x4530
} stspi_server_info_t;

// The result of an asynchronous operation.
typedef struct stspi_async_result {
    uint64_t bytes_transferred; // 0
    int32_t error;              // 8: an STS number
    uint32_t reserved;          // 12: set to 0
} stspi_async_result_t;

// The image-set text of an asynchronous copy; the host passes it by value.
typedef struct stspi_imageset {
    char text[256];
} stspi_imageset_t;

// The host's event record.
typedef struct stspi_event {
    uint64_t event_id;       // 0
    uint64_t seqno;          // 8
    char server_name[512];   // 16
    uint64_t event_flags;    // 528: 1 detached, 2 inline
    uint64_t payload_length; // 536: for inline events the inline type in its low word
    uint32_t payload_type;   // 544: 1 for detached image-duplication events
    uint32_t value;          // 548: copied from the appliance
    char inline_data[2048];  // 552
} stspi_event_t;

// The head of a detached event's payload; stspi_image_info_v10_t records follow it, one per
// fragment, in a host buffer of the event's payload length.
typedef struct stspi_event_payload {
    char text[512];          // 0
    uint64_t fragment_count; // 512
    // 520: stspi_image_info_v10_t fragments[]
} stspi_event_payload_t;

// I/O-control commands.
inline constexpr int32_t STSPI_IOCTL_AUTOREP_REGISTER = 35435038;
inline constexpr int32_t STSPI_IOCTL_ADD_DETACHED_EVENT = 35435039;

// The argument record of STSPI_IOCTL_AUTOREP_REGISTER: five texts, handed on to the appliance.
typedef struct stspi_ioctl_autorep {
    const char *texts[5]; // 8-byte pointers (4 bytes in the 32-bit layout)
} stspi_ioctl_autorep_t;

// The argument record of STSPI_IOCTL_ADD_DETACHED_EVENT, three pointer-sized words. The payload
// is described in the message form of an image-duplication payload (its text, its count of
// image records and the address of the first); the detail is the event's payload type, NULL
// for a server-information event; the new event's id is stored through the third word.
struct ost_event_payload_t;
typedef struct stspi_ioctl_detached_event {
    const int32_t *event_detail;               // word 0
    const struct ost_event_payload_t *payload; // word 1
    uint64_t *event_id;                        // word 2
} stspi_ioctl_detached_event_t;

// ---------------------------------------------------------------------------------------------
// Entry points and the entry tables

typedef struct stspi_server_s stspi_server_t;
typedef struct stspi_image_s stspi_image_t;
typedef struct stspi_image_list_s stspi_image_list_t;
typedef struct stspi_lsu_list_s stspi_lsu_list_t;
typedef struct stspi_evchannel_s stspi_evchannel_t;
typedef struct stspi_async_op_s stspi_async_op_t;

typedef void (*stspi_empty_slot_t)(void); // a slot the plugin does not offer (always NULL)

typedef sts_t (*stspi_async_wait_fn)(const stspi_host_context_t *ctx, stspi_async_op_t *op,
                                     int32_t block, stspi_async_result_t *result);
typedef sts_t (*stspi_claim_fn)(const char *server_name);
typedef sts_t (*stspi_close_evchannel_fn)(stspi_evchannel_t **channel);
typedef sts_t (*stspi_close_image_fn)(stspi_image_t *image, int32_t complete);
typedef sts_t (*stspi_close_image_list_fn)(stspi_image_list_t *list);
typedef sts_t (*stspi_close_lsu_list_fn)(stspi_lsu_list_t *list);
typedef sts_t (*stspi_close_server_fn)(stspi_server_t *sh);
typedef sts_t (*stspi_copy_extent_fn)(stspi_image_t *to, uint64_t to_offset, stspi_image_t *from,
                                      uint64_t from_offset, uint64_t length, uint32_t flags,
                                      uint64_t *copied);
typedef sts_t (*stspi_create_image_v9_fn)(const stspi_lsu_t *lsu, const stspi_image_def_t *def,
                                          uint32_t flags, stspi_image_t **image);
typedef sts_t (*stspi_create_image_v10_fn)(const stspi_lsu_t *lsu, const stspi_image_def_v10_t *def,
                                           uint32_t flags, stspi_image_t **image);
typedef sts_t (*stspi_delete_event_fn)(stspi_server_t *sh, stspi_event_t *event);
typedef sts_t (*stspi_delete_image_v9_fn)(const stspi_lsu_t *lsu, const stspi_image_def_t *def);
typedef sts_t (*stspi_delete_image_v10_fn)(const stspi_lsu_t *lsu,
                                           const stspi_image_def_v10_t *def);
typedef sts_t (*stspi_get_event_fn)(stspi_evchannel_t *channel, stspi_event_t *event);
typedef sts_t (*stspi_get_image_prop_v9_fn)(stspi_image_t *image, stspi_image_info_t *info);
typedef sts_t (*stspi_get_image_prop_v10_fn)(stspi_image_t *image, stspi_image_info_v10_t *info);
typedef sts_t (*stspi_get_image_prop_byname_v9_fn)(const stspi_lsu_t *lsu,
                                                   const stspi_image_def_t *def,
                                                   stspi_image_info_t *info);
typedef sts_t (*stspi_get_image_prop_byname_v10_fn)(const stspi_lsu_t *lsu,
                                                    const stspi_image_def_v10_t *def,
                                                    stspi_image_info_v10_t *info);
typedef sts_t (*stspi_get_lsu_prop_byname_v9_fn)(const stspi_lsu_t *lsu, stspi_lsu_prop_t *prop);
typedef sts_t (*stspi_get_lsu_prop_byname_v11_fn)(const stspi_lsu_t *lsu,
                                                  stspi_lsu_prop_v11_t *prop);
typedef sts_t (*stspi_get_server_prop_fn)(stspi_server_t *sh, stspi_server_info_t *info);
typedef sts_t (*stspi_get_server_prop_byname_fn)(const stspi_host_context_t *ctx,
                                                 const char *server_name,
                                                 stspi_server_info_t *info);
typedef sts_t (*stspi_include_in_image_fn)(stspi_image_t *target, uint64_t target_offset,
                                           stspi_image_t *source, uint64_t source_offset,
                                           uint64_t length, uint64_t *included);
typedef sts_t (*stspi_iocontrol_fn)(stspi_server_t *sh, int32_t command, void *args);
typedef sts_t (*stspi_list_image_v9_fn)(stspi_image_list_t *list, stspi_image_def_t *def);
typedef sts_t (*stspi_list_image_v10_fn)(stspi_image_list_t *list, stspi_image_def_v10_t *def);
typedef sts_t (*stspi_list_lsu_fn)(stspi_lsu_list_t *list, char *lsu_name /* char[1024] */);
typedef sts_t (*stspi_open_evchannel_fn)(const stspi_host_context_t *ctx, const char *server_name,
                                         const stspi_credential_t *cred, const char *unused,
                                         uint32_t push_a, uint32_t push_b, uint32_t flags,
                                         uint64_t seqno, stspi_evchannel_t **channel);
typedef sts_t (*stspi_open_lsu_list_v9_fn)(stspi_server_t *sh, const stspi_lsu_def_t *def,
                                           stspi_lsu_list_t **list);
typedef sts_t (*stspi_open_lsu_list_v11_fn)(stspi_server_t *sh, const stspi_lsu_def_v11_t *def,
                                            stspi_lsu_list_t **list);
typedef sts_t (*stspi_open_server_fn)(const stspi_host_context_t *ctx, const char *server_name,
                                      const stspi_credential_t *cred, const char *unused,
                                      stspi_server_t **sh);
typedef sts_t (*stspi_open_target_server_fn)(stspi_server_t *source, const char *server_name,
                                             const stspi_credential_t *cred, const char *unused,
                                             stspi_server_t **sh);
typedef sts_t (*stspi_open_image_v9_fn)(const stspi_lsu_t *lsu, const stspi_image_def_t *def,
                                        int32_t mode, stspi_image_t **image);
typedef sts_t (*stspi_open_image_v10_fn)(const stspi_lsu_t *lsu, const stspi_image_def_v10_t *def,
                                         int32_t mode, stspi_image_t **image);
typedef sts_t (*stspi_open_image_list_fn)(const stspi_lsu_t *lsu, uint32_t flags,
                                          stspi_image_list_t **list);
typedef sts_t (*stspi_read_image_fn)(stspi_image_t *image, void *buf, uint64_t length,
                                     uint64_t offset, uint64_t *count);
typedef sts_t (*stspi_terminate_fn)(void);
typedef sts_t (*stspi_write_image_fn)(stspi_image_t *image, void *unused, const void *buf,
                                      uint64_t length, uint64_t offset, uint64_t *count);
typedef sts_t (*stspi_label_lsu_fn)(const stspi_lsu_t *lsu, const char *label);
typedef sts_t (*stspi_async_cancel_fn)(const stspi_host_context_t *ctx, stspi_async_op_t *op);
typedef sts_t (*stspi_async_copy_image_fn)(const stspi_lsu_t *to_lsu,
                                           const stspi_image_def_v10_t *to_def,
                                           const stspi_lsu_t *from_lsu,
                                           const stspi_image_def_v10_t *from_def,
                                           stspi_async_op_t **op, stspi_imageset_t imageset,
                                           uint32_t event_flags);
typedef sts_t (*stspi_get_event_payload_fn)(stspi_server_t *sh, const stspi_event_t *event,
                                            stspi_event_payload_t *payload);
typedef sts_t (*stspi_get_lsu_replication_prop_fn)(const stspi_lsu_t *lsu, uint32_t count_a,
                                                   stspi_lsu_repl_prop_t *entries_a,
                                                   uint32_t count_b,
                                                   stspi_lsu_repl_prop_t *entries_b);

// Slot counts of the three tables.
inline constexpr size_t STSPI_SLOTS_V9 = 42;
inline constexpr size_t STSPI_SLOTS_V10 = 42;
inline constexpr size_t STSPI_SLOTS_V11 = 60;

// The slots of versions 9 and 10 in the host's order (slot number in the comment); version 10
// differs from version 9 only in the image-definition forms and in offering include_in_image.
#define STSPI_TABLE_COMMON_SLOTS(CREATE, DELETE, PROP, PROP_BYNAME, LIST_IMAGE, OPEN_IMAGE,        \
                                 LSU_PROP, OPEN_LSU_LIST)                                          \
    stspi_empty_slot_t slot_00;                             /* 0 */                                \
    stspi_empty_slot_t slot_01;                             /* 1 */                                \
    stspi_async_wait_fn async_wait;                         /* 2 */                                \
    stspi_empty_slot_t slot_03;                             /* 3 */                                \
    stspi_claim_fn claim;                                   /* 4 */                                \
    stspi_close_evchannel_fn close_evchannel;               /* 5 */                                \
    stspi_close_image_fn close_image;                       /* 6 */                                \
    stspi_close_image_list_fn close_image_list;             /* 7 */                                \
    stspi_close_lsu_list_fn close_lsu_list;                 /* 8 */                                \
    stspi_close_server_fn close_server;                     /* 9 */                                \
    stspi_copy_extent_fn copy_extent;                       /* 10 */                               \
    CREATE create_image;                                    /* 11 */                               \
    stspi_delete_event_fn delete_event;                     /* 12 */                               \
    stspi_empty_slot_t slot_13;                             /* 13 */                               \
    DELETE delete_image;                                    /* 14 */                               \
    stspi_get_event_fn get_event;                           /* 15 */                               \
    stspi_empty_slot_t slot_16;                             /* 16 */                               \
    stspi_empty_slot_t slot_17;                             /* 17 */                               \
    PROP get_image_prop;                                    /* 18 */                               \
    PROP_BYNAME get_image_prop_byname;                      /* 19 */                               \
    LSU_PROP get_lsu_prop_byname;                           /* 20 */                               \
    stspi_get_server_prop_fn get_server_prop;               /* 21 */                               \
    stspi_get_server_prop_byname_fn get_server_prop_byname; /* 22 */                               \
    stspi_include_in_image_fn include_in_image;             /* 23 */                               \
    stspi_iocontrol_fn iocontrol;                           /* 24 */                               \
    LIST_IMAGE list_image;                                  /* 25 */                               \
    stspi_list_lsu_fn list_lsu;                             /* 26 */                               \
    stspi_open_evchannel_fn open_evchannel;                 /* 27 */                               \
    OPEN_LSU_LIST open_lsu_list;                            /* 28 */                               \
    stspi_open_server_fn open_server;                       /* 29 */                               \
    stspi_open_target_server_fn open_target_server;         /* 30 */                               \
    OPEN_IMAGE open_image;                                  /* 31 */                               \
    stspi_empty_slot_t slot_32;                             /* 32 */                               \
    stspi_open_image_list_fn open_image_list;               /* 33 */                               \
    stspi_read_image_fn read_image;                         /* 34 */                               \
    stspi_terminate_fn terminate;                           /* 35 */                               \
    stspi_write_image_fn write_image;                       /* 36 */                               \
    stspi_empty_slot_t slot_37;                             /* 37 */                               \
    stspi_label_lsu_fn label_lsu;                           /* 38 */                               \
    stspi_read_image_fn read_image_meta;                    /* 39 */                               \
    stspi_write_image_fn write_image_meta;                  /* 40 */                               \
    stspi_async_cancel_fn async_cancel;                     /* 41 */

typedef struct stspi_entry_table_v9 {
    STSPI_TABLE_COMMON_SLOTS(stspi_create_image_v9_fn, stspi_delete_image_v9_fn,
                             stspi_get_image_prop_v9_fn, stspi_get_image_prop_byname_v9_fn,
                             stspi_list_image_v9_fn, stspi_open_image_v9_fn,
                             stspi_get_lsu_prop_byname_v9_fn, stspi_open_lsu_list_v9_fn)
} stspi_entry_table_v9_t;

typedef struct stspi_entry_table_v10 {
    STSPI_TABLE_COMMON_SLOTS(stspi_create_image_v10_fn, stspi_delete_image_v10_fn,
                             stspi_get_image_prop_v10_fn, stspi_get_image_prop_byname_v10_fn,
                             stspi_list_image_v10_fn, stspi_open_image_v10_fn,
                             stspi_get_lsu_prop_byname_v9_fn, stspi_open_lsu_list_v9_fn)
} stspi_entry_table_v10_t;

typedef struct stspi_entry_table_v11 {
    STSPI_TABLE_COMMON_SLOTS(stspi_create_image_v10_fn, stspi_delete_image_v10_fn,
                             stspi_get_image_prop_v10_fn, stspi_get_image_prop_byname_v10_fn,
                             stspi_list_image_v10_fn, stspi_open_image_v10_fn,
                             stspi_get_lsu_prop_byname_v11_fn, stspi_open_lsu_list_v11_fn)
    stspi_async_copy_image_fn async_copy_image;                 // 42
    stspi_empty_slot_t slot_43;                                 // 43
    stspi_get_event_payload_fn get_event_payload;               // 44
    stspi_empty_slot_t slot_45_54[10];                          // 45 to 54
    stspi_get_lsu_replication_prop_fn get_lsu_replication_prop; // 55
    stspi_empty_slot_t slot_56_59[4];                           // 56 to 59
} stspi_entry_table_v11_t;

// The plugin's exports: the data word the host reads before it calls stspi_init (1), and
// stspi_init itself.
typedef sts_t (*stspi_init_fn)(uint64_t master_version, const char *install_path,
                               stspi_plugin_info_t *info);

} // extern "C"

// ---------------------------------------------------------------------------------------------
// Layout checks: these offsets are what the host relies on.

#define STSPI_AT(type, field, offset)                                                              \
    static_assert(offsetof(type, field) == (offset), #type "." #field)

STSPI_AT(stspi_host_context_t, user_data, 0x204);
STSPI_AT(stspi_host_context_t, callback, 0x208);
static_assert(sizeof(stspi_host_context_t) == 0x210);
STSPI_AT(stspi_credential_t, kind, 4);
STSPI_AT(stspi_credential_t, data, 8);
static_assert(sizeof(stspi_credential_t) == 1032);
STSPI_AT(stspi_lsu_t, lsu_name, 8);
static_assert(sizeof(stspi_lsu_t) == 1032);

STSPI_AT(stspi_plugin_info_t, entry_table, 0x008);
STSPI_AT(stspi_plugin_info_t, prefixes, 0x010);
STSPI_AT(stspi_plugin_info_t, prefixes[0].label, 0x030);
STSPI_AT(stspi_plugin_info_t, prefixes[1], 0x050);
STSPI_AT(stspi_plugin_info_t, npfx, 0x210);
STSPI_AT(stspi_plugin_info_t, flags, 0x214);
STSPI_AT(stspi_plugin_info_t, major_build, 0x218);
STSPI_AT(stspi_plugin_info_t, minor_build, 0x220);
STSPI_AT(stspi_plugin_info_t, api_version, 0x228);
STSPI_AT(stspi_plugin_info_t, vendor_version, 0x230);
static_assert(sizeof(stspi_plugin_info_t) == 0x250);

STSPI_AT(stspi_image_def_t, img_date, 1024);
STSPI_AT(stspi_image_def_t, short_text, 1056);
STSPI_AT(stspi_image_def_t, long_text, 1088);
STSPI_AT(stspi_image_def_t, word, 2112);
STSPI_AT(stspi_image_def_t, img_flags, 2116);
STSPI_AT(stspi_image_def_t, last_text, 2120);
static_assert(sizeof(stspi_image_def_t) == 2136);

STSPI_AT(stspi_image_def_v10_t, def, 8);
STSPI_AT(stspi_image_def_v10_t, def.last_text, 2128);
STSPI_AT(stspi_image_def_v10_t, reserved1, 2144);
STSPI_AT(stspi_image_def_v10_t, app_name, 2160);
STSPI_AT(stspi_image_def_v10_t, app_text, 2224);
STSPI_AT(stspi_image_def_v10_t, app_specific1, 2256);
STSPI_AT(stspi_image_def_v10_t, app_words, 2768);
STSPI_AT(stspi_image_def_v10_t, app_specific2, 2792);
STSPI_AT(stspi_image_def_v10_t, app_specific3, 3304);
STSPI_AT(stspi_image_def_v10_t, reserved2, 4328);
static_assert(sizeof(stspi_image_def_v10_t) == 6352);

STSPI_AT(stspi_image_info_t, server_name, 2136);
STSPI_AT(stspi_image_info_t, long_text, 2648);
STSPI_AT(stspi_image_info_t, value1, 3672);
STSPI_AT(stspi_image_info_t, value2, 3680);
STSPI_AT(stspi_image_info_t, host_records, 3688);
STSPI_AT(stspi_image_info_t, flags, 7816);
static_assert(sizeof(stspi_image_info_t) == 7824);

STSPI_AT(stspi_image_info_v10_t, def, 8);
STSPI_AT(stspi_image_info_v10_t, server_name, 6360);
STSPI_AT(stspi_image_info_v10_t, long_text, 6872);
STSPI_AT(stspi_image_info_v10_t, value1, 7896);
STSPI_AT(stspi_image_info_v10_t, value2, 7904);
STSPI_AT(stspi_image_info_v10_t, host_records, 7912);
STSPI_AT(stspi_image_info_v10_t, flags, 12040);
static_assert(sizeof(stspi_image_info_v10_t) == 12048);

STSPI_AT(stspi_lsu_def_t, word1, 1024);
STSPI_AT(stspi_lsu_def_t, word2, 1028);
STSPI_AT(stspi_lsu_def_t, text1, 1032);
STSPI_AT(stspi_lsu_def_t, text2, 2056);
STSPI_AT(stspi_lsu_def_t, word3, 4104);
STSPI_AT(stspi_lsu_def_t, word4, 4108);
STSPI_AT(stspi_lsu_def_t, value1, 4112);
STSPI_AT(stspi_lsu_def_t, value2, 4120);
STSPI_AT(stspi_lsu_def_t, value3, 4128);
STSPI_AT(stspi_lsu_def_t, short_text, 4136);
static_assert(sizeof(stspi_lsu_def_t) == 4200);

STSPI_AT(stspi_lsu_def_v11_t, def, 8);
STSPI_AT(stspi_lsu_def_v11_t, def.short_text, 4144);
STSPI_AT(stspi_lsu_def_v11_t, word5, 4208);
STSPI_AT(stspi_lsu_def_v11_t, word6, 4212);
static_assert(sizeof(stspi_lsu_def_v11_t) == 4216);

STSPI_AT(stspi_lsu_prop_t, def, 512);
STSPI_AT(stspi_lsu_prop_t, capacity, 4712);
STSPI_AT(stspi_lsu_prop_t, used, 4728);
STSPI_AT(stspi_lsu_prop_t, value5, 4744);
static_assert(sizeof(stspi_lsu_prop_t) == 4752);

STSPI_AT(stspi_lsu_prop_v11_t, server_name, 8);
STSPI_AT(stspi_lsu_prop_v11_t, def, 520);
STSPI_AT(stspi_lsu_prop_v11_t, capacity, 4736);
STSPI_AT(stspi_lsu_prop_v11_t, value5, 4768);
static_assert(sizeof(stspi_lsu_prop_v11_t) == 4776);

STSPI_AT(stspi_lsu_repl_prop_t, lsu_name, 512);
static_assert(sizeof(stspi_lsu_repl_prop_t) == 1536);

STSPI_AT(stspi_server_info_t, words, 0x0400);
STSPI_AT(stspi_server_info_t, capabilities, 0x040C);
STSPI_AT(stspi_server_info_t, server_flags, 0x4510);
STSPI_AT(stspi_server_info_t, server_text, 0x4530);
static_assert(sizeof(stspi_server_info_t) == 0x4730);

STSPI_AT(stspi_async_result_t, error, 8);
static_assert(sizeof(stspi_async_result_t) == 16);

STSPI_AT(stspi_event_t, server_name, 16);
STSPI_AT(stspi_event_t, event_flags, 528);
STSPI_AT(stspi_event_t, payload_length, 536);
STSPI_AT(stspi_event_t, payload_type, 544);
STSPI_AT(stspi_event_t, value, 548);
STSPI_AT(stspi_event_t, inline_data, 552);
static_assert(sizeof(stspi_event_t) == 2600);
STSPI_AT(stspi_ioctl_detached_event_t, payload, 8);
STSPI_AT(stspi_ioctl_detached_event_t, event_id, 16);
STSPI_AT(stspi_ioctl_autorep_t, texts[4], 32);
STSPI_AT(stspi_event_payload_t, fragment_count, 512);
static_assert(sizeof(stspi_event_payload_t) == 520);

// Every slot is 8 bytes, at slot number times 8.
#define STSPI_SLOT(table, field, n) STSPI_AT(table, field, (n)*8)
STSPI_SLOT(stspi_entry_table_v9_t, async_wait, 2);
STSPI_SLOT(stspi_entry_table_v9_t, claim, 4);
STSPI_SLOT(stspi_entry_table_v9_t, create_image, 11);
STSPI_SLOT(stspi_entry_table_v9_t, get_server_prop_byname, 22);
STSPI_SLOT(stspi_entry_table_v9_t, open_server, 29);
STSPI_SLOT(stspi_entry_table_v9_t, terminate, 35);
STSPI_SLOT(stspi_entry_table_v9_t, label_lsu, 38);
STSPI_SLOT(stspi_entry_table_v9_t, async_cancel, 41);
static_assert(sizeof(stspi_entry_table_v9_t) == STSPI_SLOTS_V9 * 8);
static_assert(sizeof(stspi_entry_table_v10_t) == STSPI_SLOTS_V10 * 8);
STSPI_SLOT(stspi_entry_table_v11_t, async_copy_image, 42);
STSPI_SLOT(stspi_entry_table_v11_t, get_event_payload, 44);
STSPI_SLOT(stspi_entry_table_v11_t, get_lsu_replication_prop, 55);
static_assert(sizeof(stspi_entry_table_v11_t) == STSPI_SLOTS_V11 * 8);
