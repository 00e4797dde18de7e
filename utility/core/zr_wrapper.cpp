// Creation wrappers.
#include "utility/core/zr_wrapper.h"

#include "utility/core/zr_md5.h"

namespace {

// Turns the failure to create a thread or lock object into an error stack that the caller can pass
// on. Each creation wrapper runs its creator through created, which gives NULL both when the
// creator returns NULL and when it raises for exhausted memory. The wrapper stores that result in
// *out, and on NULL it returns the stack built here, with its own reference and closing line. The
// MD5 check stands apart and just passes its answer through.
zr_errstack_t *failure(const char *reference, const char *line) {
    zr_errstack_t *stack = zr_errstack_create(ZR_WRAPPER_CREATE_FAILED, "%s", reference);
    zr_errstack_add(stack, "Out of memory or other system resources.");
    zr_errstack_add(stack, "%s", line);
    return stack;
}

// Runs a creator; exhausted memory counts as a creation failure here, other raises go on.
template <typename Create> auto created(Create create) -> decltype(create()) {
    try {
        return create();
    } catch (const zr_raise_t &raised) {
        // Only the out-of-memory raise is turned into NULL. Another raise leaves the wrapper
        // before *out is assigned, so the caller's pointer keeps its old value then.
        if (raised.text() != zr_raise_out_of_memory_text)
            throw;
        return nullptr;
    }
}

} // namespace

// The name goes in as an argument of "%s", so a percent sign in it is not taken as a format. *out
// is NULL on failure, which the worker start code relies on when it cleans up.
zr_errstack_t *zr_wrapper_thread_create(void *, void *, zr_thread_body_t body, void *argument,
                                        const char *name, zr_thread_t **out) {
    *out = created([&] { return zr_thread_create(body, argument, "%s", name); });
    return *out != nullptr ? nullptr
                           : failure("Internal reference #A417BACD.", "Error launching thread.");
}

zr_errstack_t *zr_wrapper_mutex_shared_create(void *, void *, const char *name,
                                              zr_mutex_shared_t **out) {
    *out = created([&] { return zr_mutex_shared_create(name, ZR_MUTEX_RANK_DEFAULT); });
    return *out != nullptr
               ? nullptr
               : failure("Internal reference #AB5CD5AE", "Error creating shared mutex.");
}

zr_errstack_t *zr_wrapper_condition_create(void *, void *, zr_mutex_t *mutex,
                                           windows_condition_t **out) {
    *out = created([&] { return windows_condition_create(mutex); });
    return *out != nullptr
               ? nullptr
               : failure("Internal reference #AB5CD5BE", "Error creating conditional variable.");
}

zr_errstack_t *zr_wrapper_mutex_create(void *, void *, const char *name, zr_mutex_t **out) {
    *out = created([&] { return zr_mutex_create(name, 0, ZR_MUTEX_RANK_DEFAULT); });
    return *out != nullptr ? nullptr
                           : failure("Internal reference #AB5CD5A5", "Error creating mutex.");
}

// The name is built from the format and the arguments after it.
zr_errstack_t *zr_wrapper_mutex_create_format(void *, void *, zr_mutex_t **out, const char *format,
                                              ...) {
    va_list args;
    va_start(args, format);
    *out = created([&] { return zr_mutex_create_vformat(ZR_MUTEX_RANK_DEFAULT, format, args); });
    // Safe to end here because created runs the lambda before it returns, so nothing uses args any
    // more.
    va_end(args);
    return *out != nullptr ? nullptr
                           : failure("Internal reference #AB5AD5A7", "Error creating mutex.");
}

zr_errstack_t *zr_wrapper_mutex_variable_create(void *, void *, uint32_t initial, const char *name,
                                                zr_mutex_variable_t **out) {
    *out = created([&] { return mutex_variable_create(initial, name); });
    return *out != nullptr
               ? nullptr
               : failure("Internal reference #2B5CD5A1.", "Error creating mutex variable.");
}

// Answers with a plain bool and builds no error stack; the caller words its own error.
bool zr_wrapper_md5_verify(void *, void *, const void *data, uint32_t length,
                           const uint8_t digest[16]) {
    return sf_md5_verify(data, length, digest);
}
