// Creation wrappers of the engine: a failure to make a thread, mutex, condition or mutex
// variable (the system refused, or memory stayed refused after the out-of-memory protocol)
// becomes an error stack with code 50010; and the MD5 check. The two leading context arguments
// are not used.
#pragma once

#include "utility/core/zr_condition.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_mutex.h"
#include "utility/core/zr_mutex_shared.h"
#include "utility/core/zr_mutex_variable.h"
#include "utility/core/zr_thread.h"

#include <cstdint>

inline constexpr uint32_t ZR_WRAPPER_CREATE_FAILED = 50010;

// The thread runs body(argument) under the name.
zr_errstack_t *zr_wrapper_thread_create(void *context1, void *context2, zr_thread_body_t body,
                                        void *argument, const char *name, zr_thread_t **out);
zr_errstack_t *zr_wrapper_mutex_shared_create(void *context1, void *context2, const char *name,
                                              zr_mutex_shared_t **out);
zr_errstack_t *zr_wrapper_condition_create(void *context1, void *context2, zr_mutex_t *mutex,
                                           windows_condition_t **out);
zr_errstack_t *zr_wrapper_mutex_create(void *context1, void *context2, const char *name,
                                       zr_mutex_t **out);
zr_errstack_t *zr_wrapper_mutex_create_format(void *context1, void *context2, zr_mutex_t **out,
                                              const char *format, ...) ZR_PRINTF(4, 5);
zr_errstack_t *zr_wrapper_mutex_variable_create(void *context1, void *context2, uint32_t initial,
                                                const char *name, zr_mutex_variable_t **out);
bool zr_wrapper_md5_verify(void *context1, void *context2, const void *data, uint32_t length,
                           const uint8_t digest[16]);
