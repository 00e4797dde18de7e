// Repository verification: the checks every verify pass shares before it reads cluster data.
#pragma once

#include "utility/core/zr_errstack.h"

struct vd_vollerand_t;

// Code 7 on an analysis pool (PoolType_ 1), whose cluster bodies hold nothing to verify.
zr_errstack_t *vd_verify_check_pool_type(vd_vollerand_t *pool);
