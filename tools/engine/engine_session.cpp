// Opening and closing the local pool of a korvane-engine command.
#include "tools/engine/engine_session.h"
#include "tools/engine/engine_cli.h"
#include "tools/engine/engine_io.h"

#include "engine/session/vd_connect_info.h"
#include "engine/session/vd_handle.h"
#include "engine/session/vd_session_handle.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

namespace {

// Wraps a local pool as a handle with a session on it, both using one log whose callback is
// to_err. open() builds the two layers in order and close() takes them down in reverse, clearing
// the members as it goes, so the destructor can call close() again after a command already has.
// Errors travel as error stacks owned by whoever receives them, until engine_report prints and
// destroys one. The log is destroyed last because close() still passes it on.
void to_err(void *data, uint32_t level, const char *, const char *, const char *, const char *,
            int32_t, const char *message) {
    if (level >= ZR_LOG_WARNING)
        fprintf(static_cast<FILE *>(data), "korvane-engine: %s: %s\n", zr_log_level_name(level),
                message);
}

} // namespace

zr_log_t *engine_log_create(FILE *err) {
    zr_log_t *log = zr_log_create(nullptr, nullptr, nullptr);
    log->callback = to_err;
    log->callback_data = err;
    return log;
}

std::string engine_absolute_directory(const std::string &name) {
    char resolved[PATH_MAX];
    // realpath ends its answer with a slash just for the root, so "/srv/pool" gains one below
    // while "/" stays as it is. The empty test keeps back() off an empty string.
    std::string directory = realpath(name.c_str(), resolved) != nullptr ? resolved : name;
    if (directory.empty() || directory.back() != '/')
        directory += '/';
    return directory;
}

int engine_report(FILE *err, zr_errstack_t *error) {
    // One line: some of the engine's messages are laid out over several.
    std::string text = engine_stack_text(error);
    std::replace(text.begin(), text.end(), '\n', ' ');
    // The code is read from the stack here, so the destroy has to come after this line.
    fprintf(err, "korvane-engine: %u %s\n", zr_errstack_get_code(error), text.c_str());
    zr_errstack_destroy(error);
    return ENGINE_EXIT_FAILED;
}

engine_pool_session::engine_pool_session(FILE *err) : err_(err), log_(engine_log_create(err)) {}

engine_pool_session::~engine_pool_session() {
    if (zr_errstack_t *error = close())
        engine_report(err_, error);
    zr_log_destroy(log_);
}

zr_errstack_t *engine_pool_session::open(const std::string &directory) {
    vd_connect_info_t *info = vd_connect_info_create();
    info->handle_type = VD_HANDLE_LOCAL;
    zr_rope_set(info->root_directory, engine_absolute_directory(directory).c_str());
    handle_ = vd_handle_create(VD_HANDLE_LOCAL, log_, "korvane-engine");
    zr_errstack_t *error =
        vd_handle_connect_and_open(handle_, info, 0, VD_RECOVER_CHOICE_DEFAULT, log_, nullptr);
    vd_connect_info_destroy(info);
    // Kept apart from handle_, because a failed connect still leaves a handle: close() then skips
    // vd_handle_close but not vd_handle_destroy. If the session cannot be created, open_ stays
    // true and the pool is still closed.
    open_ = error == nullptr;
    if (error == nullptr)
        error = vd_session_handle_create(handle_, log_, &session_);
    return error;
}

zr_errstack_t *engine_pool_session::close() {
    zr_errstack_t *error = nullptr;
    // An error here does not end the method; the pool and the handle below are still released.
    if (session_ != nullptr)
        error = vd_session_handle_destroy(session_, log_);
    session_ = nullptr;
    if (open_)
        error = zr_errstack_keep_first(error, vd_handle_close(handle_, true, true, log_));
    open_ = false;
    if (handle_ != nullptr)
        vd_handle_destroy(handle_);
    handle_ = nullptr;
    return error;
}

// Meant for use between a successful open() and close(), since handle_ is null outside that span.
vd_vollerand_t *engine_pool_session::pool() const {
    return vd_handle_get_pool(handle_);
}
