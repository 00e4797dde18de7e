// Path texts on POSIX: splitting a path into directory, name, extension and version and joining
// such parts, the current directory and absolute paths, and the checks and canonical form of
// directory paths. The separator is "/" and an absolute path begins with "/".
#pragma once

#include "utility/core/zr_rope.h"

#include <cstdint>

inline constexpr char ZR_PATH_SEPARATOR = '/';

// Split kinds: '8' splits off the directory part; '?' treats the whole text as the name.
inline constexpr uint8_t ZR_PNIP_DIRECTORY = '8';
inline constexpr uint8_t ZR_PNIP_NAME = '?';
// Pith kinds: 23 name with extension and version; 52 the name only.
inline constexpr uint32_t ZR_PITH_FULL = 23;
inline constexpr uint32_t ZR_PITH_IDENT = 52;

struct zr_pathname_parts_t {
    zr_rope_t pnf_path;  // up to and including the last "/"
    zr_rope_t pnf_ident; // the name without extension
    zr_rope_t pnf_exten; // from the last "." on, with the dot
    zr_rope_t pnf_vers;  // ";" and the digits after it
};

// Four empty ropes, and their end.
void zr_pathname_parts_initialise(zr_pathname_parts_t *parts);
void zr_pathname_parts_finalise(zr_pathname_parts_t *parts);

void zr_pathname_parse(zr_pathname_parts_t *parts, const char *text, uint32_t length, uint8_t kind);
void zr_pathname_join(const zr_pathname_parts_t *parts, zr_rope_t *rope);
void zr_pathname_get_directory(const char *text, uint32_t length, zr_rope_t *rope);
void zr_pathname_get_name(const char *text, uint32_t length, zr_rope_t *rope);
void zr_pathname_get_pith(const char *text, uint32_t length, uint32_t pith, zr_rope_t *rope);
// Every part that is not empty in the text replaces the rope's part.
void zr_pathname_merge(zr_rope_t *path, const char *text, uint32_t length);
void zr_pathname_merge_string(zr_rope_t *path, const char *text);
// The current directory ending in "/"; 0 (rope emptied) when the system cannot give it.
int zr_pathname_current_directory(zr_rope_t *rope);
// A new rope: the text when it is absolute, else the current directory and the text.
zr_rope_t *zr_pathname_make_absolute(const char *text);
int zr_pathname_has_slash(const char *text);

// Directory paths: each answers the reason why the text is not acceptable, or NULL.
const char *zr_dirpath_check_absolute(const char *text, uint32_t length);
const char *zr_dirpath_check_name(const char *name, uint32_t length);
// The canonical form: the directory part, its last component and a "/" (/a/b gives /a/b/).
const char *zr_dirpath_normalise(const char *text, uint32_t length, zr_rope_t *rope);
