// What the strand system's files share: the system and strand records and the re-coding of heap
// errors into the strand layer's codes.
#pragma once

#include "utility/core/zr_rope.h"
#include "utility/storage/zr_strand.h"

#include <string>
#include <vector>

struct zr_strand_system_t {
    uint32_t head_guard;
    bplustree_t *index;    // NULL when closed
    zr_disk_heap1_t *heap; // NULL when closed
    zr_disk_heap1_config_t config;
    volatile uint32_t open_strands;
    volatile uint32_t generation;
    std::string directory, name, description;
    iostat_t *iostat;
    uint32_t tail_guard;
};

struct zr_strand_map_t {
    uint64_t offset;  // where a segment starts in the strand
    uint64_t address; // its data list; 0 at the end
};

namespace zr_strand_int {

std::string data_path(const zr_strand_system_t *system);
std::string index_path(const zr_strand_system_t *system);
// A heap error in the strand layer's codes; 161 (an address of ours) becomes `bad_address`.
zr_errstack_t *recode(zr_errstack_t *error, uint32_t bad_address);
zr_errstack_t *reference_error(uint32_t code, const char *message, const char *reference);
// A block that owns the heap's bytes of a data list read (zr_mem_alloc), without a copy.
zr_block_t *block_taking(uint8_t *bytes, uint32_t length);
zr_strand_t *strand_new(zr_strand_system_t *system, const zr_block_t *key, uint32_t serial,
                        const zr_block_t *user_data, uint32_t generation,
                        std::vector<zr_strand_map_t> maps);
// Bytes of strands an index repairer holds before it puts them into its index; the index is
// built whole, bottom-up, while they fit (tests make it small).
extern size_t repairer_pending_limit;

} // namespace zr_strand_int
