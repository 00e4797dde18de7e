// The host entry tables of interface versions 9, 10 and 11 and the entry routines in their slots:
// each tests the host's arguments, converts version forms, and calls its body.
#pragma once

#include "lib/stspiKorvane/host_interface.h"

// Work on the host side runs through handles: an open routine hands one back through its last
// pointer argument, later routines take it, and a matching close routine ends its use. Status
// comes back as the return value, so every other result travels through a pointer. Where a record
// has more than one form, the routine's suffix tells which form it takes, as with
// stspi_image_def_t in v9 and stspi_image_def_v10_t in v10. The extern matters because a const
// object at namespace scope would otherwise have internal linkage in C++, and each source file
// would look for its own table.
extern const stspi_entry_table_v9_t pgn_entry_table_v9;
extern const stspi_entry_table_v10_t pgn_entry_table_v10;
extern const stspi_entry_table_v11_t pgn_entry_table_v11;

// The entry routines. The host calls them through the tables only.
extern "C" {
// C linkage leaves parameter types out of the symbol, so two forms of one routine cannot be
// overloads; the version suffix is what keeps their names apart.
sts_t stspi_claim_v9(const char *server_name);
sts_t stspi_terminate_entry_v9(void);
// The unused parameter holds its place in the argument list: dropping it would shift sh for a host
// that calls through a function pointer.
sts_t stspi_open_server_v9(const stspi_host_context_t *ctx, const char *server_name,
                           const stspi_credential_t *cred, const char *unused, stspi_server_t **sh);
// Takes an already open server handle where stspi_open_server_v9 takes the host context; the
// remaining arguments keep the same order.
sts_t stspi_open_target_server_v9(stspi_server_t *source, const char *server_name,
                                  const stspi_credential_t *cred, const char *unused,
                                  stspi_server_t **sh);
sts_t stspi_close_server_v9(stspi_server_t *sh);
sts_t stspi_get_server_prop_v9(stspi_server_t *sh, stspi_server_info_t *info);
sts_t stspi_get_server_prop_byname_v9(const stspi_host_context_t *ctx, const char *server_name,
                                      stspi_server_info_t *info);
sts_t stspi_open_lsu_list_v9(stspi_server_t *sh, const stspi_lsu_def_t *def,
                             stspi_lsu_list_t **list);
// Differs from the v9 routine only in the form of the definition; both yield the same list type,
// so one close routine and one list routine serve either.
sts_t stspi_open_lsu_list_v11(stspi_server_t *sh, const stspi_lsu_def_v11_t *def,
                              stspi_lsu_list_t **list);
sts_t stspi_close_lsu_list_v9(stspi_lsu_list_t *list);
// No length comes with lsu_name, so its size is a matter of agreement with the host and cannot be
// checked from the arguments.
sts_t stspi_list_lsu_v9(stspi_lsu_list_t *list, char *lsu_name);
sts_t stspi_label_lsu_v9(const stspi_lsu_t *lsu, const char *label);
sts_t stspi_get_lsu_prop_byname_v9(const stspi_lsu_t *lsu, stspi_lsu_prop_t *prop);
sts_t stspi_get_lsu_prop_byname_v11(const stspi_lsu_t *lsu, stspi_lsu_prop_v11_t *prop);
sts_t stspi_create_image_v9(const stspi_lsu_t *lsu, const stspi_image_def_t *def, uint32_t flags,
                            stspi_image_t **image);
// The image handle has the same type as in v9, so the form of the definition matters when the
// image is created or opened, not when it is read, written or closed.
sts_t stspi_create_image_v10(const stspi_lsu_t *lsu, const stspi_image_def_v10_t *def,
                             uint32_t flags, stspi_image_t **image);
sts_t stspi_delete_image_v9(const stspi_lsu_t *lsu, const stspi_image_def_t *def);
sts_t stspi_delete_image_v10(const stspi_lsu_t *lsu, const stspi_image_def_v10_t *def);
sts_t stspi_open_image_v9(const stspi_lsu_t *lsu, const stspi_image_def_t *def, int32_t mode,
                          stspi_image_t **image);
sts_t stspi_open_image_v10(const stspi_lsu_t *lsu, const stspi_image_def_v10_t *def, int32_t mode,
                           stspi_image_t **image);
sts_t stspi_close_image_v9(stspi_image_t *image, int32_t complete);
sts_t stspi_open_image_list_v9(const stspi_lsu_t *lsu, uint32_t flags, stspi_image_list_t **list);
sts_t stspi_close_image_list_v9(stspi_image_list_t *list);
// The list handle carries the position and def receives one record; the v10 routine takes the same
// handle type and differs in the record it fills.
sts_t stspi_list_image_v9(stspi_image_list_t *list, stspi_image_def_t *def);
sts_t stspi_list_image_v10(stspi_image_list_t *list, stspi_image_def_v10_t *def);
sts_t stspi_get_image_prop_v9(stspi_image_t *image, stspi_image_info_t *info);
sts_t stspi_get_image_prop_v10(stspi_image_t *image, stspi_image_info_v10_t *info);
sts_t stspi_get_image_prop_byname_v9(const stspi_lsu_t *lsu, const stspi_image_def_t *def,
                                     stspi_image_info_t *info);
sts_t stspi_get_image_prop_byname_v10(const stspi_lsu_t *lsu, const stspi_image_def_v10_t *def,
                                      stspi_image_info_v10_t *info);
// Length and offset are 64-bit and the byte count has its own out pointer, which leaves the return
// value free for the status.
sts_t stspi_read_image_v9(stspi_image_t *image, void *buf, uint64_t length, uint64_t offset,
                          uint64_t *count);
// The second parameter sits between the handle and the buffer, so the arguments do not line up
// with those of stspi_read_image_v9.
sts_t stspi_write_image_v9(stspi_image_t *image, void *unused, const void *buf, uint64_t length,
                           uint64_t offset, uint64_t *count);
// The destination comes before the source, as in stspi_include_in_image_v10 and
// stspi_async_copy_image_v11; both handles have the same type, so the compiler will not notice a
// swap.
sts_t stspi_copy_extent_v9(stspi_image_t *to, uint64_t to_offset, stspi_image_t *from,
                           uint64_t from_offset, uint64_t length, uint32_t flags, uint64_t *copied);
sts_t stspi_include_in_image_v10(stspi_image_t *target, uint64_t target_offset,
                                 stspi_image_t *source, uint64_t source_offset, uint64_t length,
                                 uint64_t *included);
// Two separate arrays, each preceded by its own element count.
sts_t stspi_get_lsu_replication_prop_v11(const stspi_lsu_t *lsu, uint32_t count_a,
                                         stspi_lsu_repl_prop_t *entries_a, uint32_t count_b,
                                         stspi_lsu_repl_prop_t *entries_b);
// The operation handle handed back through op is what the cancel and wait routines below take,
// along with a host context.
sts_t stspi_async_copy_image_v11(const stspi_lsu_t *to_lsu, const stspi_image_def_v10_t *to_def,
                                 const stspi_lsu_t *from_lsu, const stspi_image_def_v10_t *from_def,
                                 stspi_async_op_t **op, stspi_imageset_t imageset,
                                 uint32_t event_flags);
sts_t stspi_async_cancel_v11(const stspi_host_context_t *ctx, stspi_async_op_t *op);
sts_t stspi_async_wait_v11(const stspi_host_context_t *ctx, stspi_async_op_t *op, int32_t block,
                           stspi_async_result_t *result);
sts_t stspi_open_evchannel_v11(const stspi_host_context_t *ctx, const char *server_name,
                               const stspi_credential_t *cred, const char *unused, uint32_t push_a,
                               uint32_t push_b, uint32_t flags, uint64_t seqno,
                               stspi_evchannel_t **channel);
// Takes the address of the handle, unlike the other close routines, which take the handle itself.
sts_t stspi_close_evchannel_v11(stspi_evchannel_t **channel);
sts_t stspi_delete_event_v11(stspi_server_t *sh, stspi_event_t *event);
sts_t stspi_get_event_v11(stspi_evchannel_t *channel, stspi_event_t *event);
sts_t stspi_get_event_payload_v11(stspi_server_t *sh, const stspi_event_t *event,
                                  stspi_event_payload_t *payload);
sts_t stspi_iocontrol_v11(stspi_server_t *sh, int32_t command, void *args);
sts_t stspi_read_image_meta_v9(stspi_image_t *image, void *buf, uint64_t length, uint64_t offset,
                               uint64_t *count);
sts_t stspi_write_image_meta_v9(stspi_image_t *image, void *unused, const void *buf,
                                uint64_t length, uint64_t offset, uint64_t *count);
}
