// The memory front end: every block of the library and the engine is counted against the
// current memory bank and a process-wide 64-bit budget. A refused asserting request runs the
// bank's out-of-memory protocol and then leaves through the engine's raise (zr_raise_t with
// code 10008); the try forms answer NULL.
#pragma once

#include "utility/core/zr_raise.h"

#include <atomic>
#include <cstdint>

// Every block is preceded by this many bytes (the 64-bit total and the flags) and is 16-byte
// aligned.
inline constexpr uint32_t ZR_MEM_HEADER_SIZE = 16;
inline constexpr uint64_t ZR_MEM_NO_BUDGET = UINT64_MAX;

// State word of a bank's last request.
inline constexpr uint32_t ZR_MEM_STATE_GRANTED = 0x0BACFADD;
inline constexpr uint32_t ZR_MEM_STATE_OVER_BUDGET = 0x09778E24; // "soft"
inline constexpr uint32_t ZR_MEM_STATE_REFUSED = 0x0C75A9CE;     // "hard": heap or size

// Out-of-memory handler codes.
inline constexpr uint32_t ZR_MEM_RECLAIM = 0x43F30;   // free what can be freed; non-zero retries
inline constexpr uint32_t ZR_MEM_EXHAUSTED = 0x4C000; // the request is lost; answer ignored

inline constexpr uint32_t ZR_MEM_BANK_HEAD = 0x01A92E21;
inline constexpr uint32_t ZR_MEM_BANK_TAIL = 0x94E18443;

struct zr_mem_bank_t;

// (code, bank, bytes asked for, bytes counted with the header).
using zr_mem_handler_t = int32_t (*)(uint32_t code, zr_mem_bank_t *bank, uint32_t size,
                                     uint64_t request);

struct zr_mem_bank_t {
    uint32_t head_guard;
    const char *name; // not copied
    std::atomic<uint64_t> allocated;
    std::atomic<uint64_t> peak;
    std::atomic<uint32_t> state;
    zr_mem_handler_t handler;
    uint32_t tail_guard;
};

// Front end, on the current bank.
void *zr_mem_alloc(uint32_t n);
void *zr_mem_try_alloc(uint32_t n);
void *zr_mem_alloc_marked(uint32_t n);
void *zr_mem_try_alloc_marked(uint32_t n);
// A NULL block pointer is allocated. The asserting form answers 1 or raises.
int zr_mem_realloc(void **block, uint32_t n);
int zr_mem_try_realloc(void **block, uint32_t n);
// NULL does nothing.
void zr_mem_free(void *block);
void *zr_mem_bank_try_alloc(zr_mem_bank_t *bank, uint32_t n);

void zr_mem_set_bank(zr_mem_bank_t *bank);
zr_mem_bank_t *zr_mem_get_bank();
// The root bank "Base", alive from the start of the process so that the front end works before
// and after the memory package runs.
zr_mem_bank_t *zr_mem_base_bank();
int zr_mem_set_emergency_handler(zr_mem_bank_t *bank, zr_mem_handler_t handler);
uint64_t zr_mem_bank_get_allocated(const zr_mem_bank_t *bank);
uint64_t zr_mem_bank_get_peak(const zr_mem_bank_t *bank);
bool zr_mem_bank_is_empty(const zr_mem_bank_t *bank);
uint32_t zr_mem_bank_get_state(const zr_mem_bank_t *bank);
uint64_t zr_mem_get_budget();
void zr_mem_set_budget(uint64_t budget);
int zr_mem_bank_initialise(zr_mem_bank_t *bank, const char *name);
void zr_mem_bank_finalise(zr_mem_bank_t *bank);
// The front end keeps no list of blocks.
void *zr_mem_next_block(void *bank_or_block);
uint32_t zr_mem_pointer_value(uint32_t n);
void zr_mem_bank_check(const zr_mem_bank_t *bank);
void zr_mem_bank_dump(const zr_mem_bank_t *bank);
// Bytes counted for a block (its request plus the header); for the tests and the leak report.
uint64_t zr_mem_block_total(const void *block);

// Aligned blocks (alignments 2 to 1,048,576, powers of two).
void *zr_mem_aligned_alloc(uint32_t n, uint32_t alignment);
void *zr_mem_aligned_try_alloc(uint32_t n, uint32_t alignment);
void *zr_mem_aligned_alloc_marked(uint32_t n, uint32_t alignment);
void *zr_mem_aligned_try_alloc_marked(uint32_t n, uint32_t alignment);
void zr_mem_aligned_realloc(void **block, uint32_t n);
int zr_mem_aligned_try_realloc(void **block, uint32_t n);
uint32_t zr_mem_aligned_size(const void *block);
void zr_mem_aligned_free(void *block);
uint32_t zr_mem_aligned_request_size(uint32_t n, uint32_t alignment);
