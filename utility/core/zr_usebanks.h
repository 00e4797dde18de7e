// The memory package on top of the front end: the root bank, the reserve block that is given up
// so that the final report can be written, the budget, and the handler that logs and forwards
// reclaim requests.
#pragma once

#include "utility/core/zr_mem.h"

#include <cstdint>

// The budget is 64-bit; ZR_MEM_NO_BUDGET for none.
bool zr_usebanks_initialise(uint32_t reserve_size, uint64_t budget);
void zr_usebanks_finalise();
bool zr_usebanks_is_initialised();
void zr_usebanks_set_budget(uint64_t budget);
uint64_t zr_usebanks_get_budget();
bool zr_usebanks_set_reserve_size(uint32_t size);
bool zr_usebanks_reserve_allocate();
void zr_usebanks_reserve_release();
// The user handler that reclaim requests are forwarded to (NULL: none).
void zr_usebanks_set_handler(zr_mem_handler_t handler);
uint64_t zr_usebanks_get_allocated();
uint32_t zr_usebanks_get_state();
const char *zr_usebanks_state_text();

// The main bank's handler and the final reporter (which gives up the reserve block and writes
// the out-of-memory report to the event log; the allocation then leaves through the raise).
int32_t zr_usebanks_memory_handler(uint32_t code, zr_mem_bank_t *bank, uint32_t size,
                                   uint64_t request);
void zr_usebanks_report_out_of_memory();
