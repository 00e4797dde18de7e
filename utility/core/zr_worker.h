// Background workers that let one caller overlap its work with a hash over a buffer, a read
// into a buffer or a write from a buffer. Each owns a library thread and an awake variable:
// 1 while the worker is idle (results may be read, work handed over), 0 once work is handed
// over. An error of the work surfaces at the next wait.
#pragma once

#include "utility/core/zr_errstack.h"
#include "utility/core/zr_file.h"
#include "utility/core/zr_mutex_variable.h"
#include "utility/core/zr_thread.h"

#include <atomic>
#include <cstdint>

inline constexpr uint32_t HASH_THREAD_HEAD = 0xC6F6C184;
inline constexpr uint32_t HASH_THREAD_TAIL = 0xC1441E63;
inline constexpr uint32_t READ_THREAD_HEAD = 0xD4F0CF84;
inline constexpr uint32_t READ_THREAD_TAIL = 0xE1844E90;
inline constexpr uint32_t WRITE_THREAD_HEAD = 0xDD4E72A6;
inline constexpr uint32_t WRITE_THREAD_TAIL = 0xE00F2157;

struct hash_thread_t {
    uint32_t head_guard;
    zr_thread_t *thread;
    zr_mutex_variable_t *awake;
    void *signature; // from the signature functions of the data filters
    const void *data;
    uint32_t length;
    std::atomic<uint32_t> stop;
    uint32_t tail_guard;
};

struct read_thread_t {
    uint32_t head_guard;
    zr_thread_t *thread;
    zr_mutex_variable_t *awake;
    void *context;
    zr_file_t *file;
    void *buffer;
    uint32_t request;
    uint32_t got;
    uint32_t end_of_file;
    std::atomic<uint32_t> stop;
    uint32_t in_error;
    zr_errstack_t *pending_error;
    uint32_t tail_guard;
};

struct write_thread_t {
    uint32_t head_guard;
    zr_thread_t *thread;
    zr_mutex_variable_t *awake;
    void *context;
    zr_file_t *file;
    const void *buffer;
    uint32_t length;
    std::atomic<uint32_t> stop;
    uint32_t in_error;
    zr_errstack_t *pending_error;
    uint32_t tail_guard;
};

zr_errstack_t *hash_thread_create(hash_thread_t **worker, void *context, uint32_t function);
void hash_thread_submit(hash_thread_t *worker, const void *data, uint32_t length);
void hash_thread_wait(hash_thread_t *worker);
// The digest, of the signature function's width, of everything submitted.
void hash_thread_get_digest(hash_thread_t *worker, uint8_t *digest);
void hash_thread_destroy(hash_thread_t *worker);
void hash_thread_check(const hash_thread_t *worker);

zr_errstack_t *read_thread_create(read_thread_t **worker, void *context, zr_file_t *file);
void read_thread_load(read_thread_t *worker, void *buffer, uint32_t request);
// The pending error of a failed read is handed over once.
zr_errstack_t *read_thread_wait(read_thread_t *worker, uint32_t *got, uint32_t *end_of_file);
void read_thread_destroy(read_thread_t *worker);
void read_thread_check(const read_thread_t *worker);

zr_errstack_t *write_thread_create(write_thread_t **worker, void *context, zr_file_t *file);
void write_thread_write(write_thread_t *worker, const void *buffer, uint32_t length);
zr_errstack_t *write_thread_wait(write_thread_t *worker);
uint32_t write_thread_last_length(const write_thread_t *worker);
void write_thread_destroy(write_thread_t *worker);
void write_thread_check(const write_thread_t *worker);
