// The local pool a korvane-engine pool command works on: opened through an engine handle and a
// session handle on it after the library start, and closed again before the command answers.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

struct vd_handle_t;
struct vd_session_handle_t;
struct vd_vollerand_t;
struct zr_errstack_t;
struct zr_log_t;

// A log without sinks of its own whose Warnings and worse go to err, one line each.
zr_log_t *engine_log_create(FILE *err);

// The engine takes absolute roots only; a directory named relative to where the command runs
// is resolved here (with the trailing '/'). One that does not resolve is passed on as given,
// for the engine to refuse.
std::string engine_absolute_directory(const std::string &name);

// Writes "korvane-engine: CODE TEXT" for the error stack, destroys it and answers
// ENGINE_EXIT_FAILED.
int engine_report(FILE *err, zr_errstack_t *error);

class engine_pool_session {
public:
    explicit engine_pool_session(FILE *err);
    // A session still open is closed; a failure of that close is reported on err.
    ~engine_pool_session();
    engine_pool_session(const engine_pool_session &) = delete;
    engine_pool_session &operator=(const engine_pool_session &) = delete;

    // The pool at the directory; an error stack on failure (the caller owns it).
    zr_errstack_t *open(const std::string &directory);
    // The session ended and the pool closed with its states and statistics written; an error
    // stack when any part of that failed, the rest still closed.
    zr_errstack_t *close();

    vd_session_handle_t *session() const { return session_; }
    vd_vollerand_t *pool() const;
    zr_log_t *log() const { return log_; }

private:
    FILE *err_;
    zr_log_t *log_;
    vd_handle_t *handle_ = nullptr;
    vd_session_handle_t *session_ = nullptr;
    bool open_ = false;
};
