// The huge-page module of the memory package. This platform offers no huge pages to the
// library, so a reservation yields nothing and callers use ordinary memory.
#pragma once

#include "utility/core/zr_errstack.h"

#include <cstdint>

bool zr_mem_huge_page_initialise();
void zr_mem_huge_page_finalise();
// Code ZR_ERRSTACK_NO_CODE "Huge page memory limit too low." below the bytes in use.
zr_errstack_t *zr_mem_huge_page_set_limit(uint32_t bytes);
uint32_t zr_mem_huge_page_request_size(uint32_t n);
void *zr_mem_huge_page_reserve(uint32_t n);
void zr_mem_huge_page_release(void *block);
bool mb_hp_leak_dump();
