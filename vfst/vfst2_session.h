// VFST sessions: the unit of work on an open handle, at most one per handle, started and
// finished around a group of stores and retrieves and "in operation" while a store or retrieve
// context exists on it.
#pragma once

#include "engine/session/vd_session_handle.h"
#include "vfst/vfst2_handle.h"

#include <cstdint>

inline constexpr uint32_t VFST2_SESSION_HEAD = 0xDAFC2266;
inline constexpr uint32_t VFST2_SESSION_TAIL = 0xEE6C7B07;

struct vfst2_session_t {
    uint32_t head_guard;
    vfst2_handle_t *handle;
    std::mutex *mutex; // the handle's
    uint32_t state;    // 0 not started, 1 started, 2 in operation
    vd_session_handle_t *session;
    uint32_t tail_guard;
};

vfst2_status_t vfst2_check_session(const char *name, const vfst2_session_t *session,
                                   char **message);
// State 1 and not in operation; the caller holds the handle's mutex.
vfst2_status_t vfst2_check_session_started(const char *name, const vfst2_session_t *session,
                                           char **message);

// Without a frame: the text (of length 2n for the tag's n bytes) into the tag, whose bytes are
// zero when the text is unusable; the tag as text, or a buffer of zero bytes when it is shorter
// than 2n.
void vfst2_ascii_to_tag_bytes(const char *text, uint32_t length, uint8_t *tag);
void vfst2_tag_bytes_to_ascii(const uint8_t *tag, char *buffer, uint32_t length);
