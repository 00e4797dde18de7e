// The built-in stream filters: their describe functions, and what they share (byte-wise number
// reading and the operations that filters without state or without extra markers answer).
#pragma once

#include "filters/stream/vd_filter_registrar.h"

#include <cstdint>

void vfst_filter_tar_describe(vd_filter_registration_t *r);
void vfst_filter_cpio_newc_describe(vd_filter_registration_t *r);
void vfst_filter_netappdump_describe(vd_filter_registration_t *r);
void vfst_filter_luminex_describe(vd_filter_registration_t *r);
void vfst_filter_mtf_describe(vd_filter_registration_t *r);
void vfst_filter_hpdp_describe(vd_filter_registration_t *r);
void vfst_filter_commvault_describe(vd_filter_registration_t *r);
void vfst_filter_rman2k_describe(vd_filter_registration_t *r);
void vfst_filter_rman4k_describe(vd_filter_registration_t *r);
void vfst_filter_rman8k_describe(vd_filter_registration_t *r);
void vfst_filter_rman16k_describe(vd_filter_registration_t *r);
void vfst_filter_rman32k_describe(vd_filter_registration_t *r);
void vfst_filter_tsm_describe(vd_filter_registration_t *r);
void vfst_filter_networker_describe(vd_filter_registration_t *r);

// Numbers assembled byte by byte.
uint32_t vfst_filter_be32(const uint8_t *p);
uint64_t vfst_filter_be64(const uint8_t *p);
uint16_t vfst_filter_le16(const uint8_t *p);
uint32_t vfst_filter_le32(const uint8_t *p);
uint64_t vfst_filter_le64(const uint8_t *p);

// Fills every field of a registration with no operations set; magic_length bytes of magic.
void vfst_filter_describe(vd_filter_registration_t *r, const char *name, uint8_t type,
                          const char *version, uint8_t flag, const void *magic,
                          uint8_t magic_length, uint32_t header_size);

// Operations of filters without state.
uint32_t vfst_filter_stateless_create(zr_log_t *log, const vd_filter_option_text_t *options,
                                      uint32_t *user, void **state);
void vfst_filter_stateless_destroy(void *state, zr_log_t *log, uint32_t *user);
uint32_t vfst_filter_stateless_advance(void *state, zr_log_t *log, uint32_t *user, uint32_t length);
// Advance offsets of filters with state: refuses without one.
uint32_t vfst_filter_state_advance(void *state, zr_log_t *log, uint32_t *user, uint32_t length);
// Additional information of every built-in filter: none.
uint32_t vfst_filter_no_markers(void *state, zr_log_t *log, uint32_t *user, uint32_t start,
                                uint32_t end, vd_filter_marker_t *marker);
// A zeroed block of the process heap as a filter's state; 0, or VD_FILTER_ERROR when refused.
uint32_t vfst_filter_state_create(uint32_t size, void **state);
void vfst_filter_state_destroy(void *state, zr_log_t *log, uint32_t *user);

// A message at level 3 when there is a log.
void vfst_filter_note(zr_log_t *log, const char *text);

// Verdicts with their offsets, relative to the piece.
void vfst_filter_verdict(vd_filter_context_t *c, uint32_t code);
// True, with the verdict VD_FILTER_PARTIAL_HEADER, when fewer than n bytes are at hand.
bool vfst_filter_partial(vd_filter_context_t *c, uint64_t count, uint64_t n);
void vfst_filter_header(vd_filter_context_t *c, uint32_t length, int64_t next);
void vfst_filter_boundary(vd_filter_context_t *c, int64_t offset);
void vfst_filter_marker(vd_filter_context_t *c, uint32_t type, int64_t offset, uint32_t length);
