// The command-line parser: one command text into 36 named argument slots ("0"-"9", "A"-"Z"),
// each switched on ("+"), off ("-") or not given, each with an optional value ("=" gives only a
// value). Problems come back as a report: the command line, then a caret line under each
// offending position with its message.
#pragma once

#include "utility/core/zr_rope.h"

#include <cstdint>

struct zr_o_stream_t;

inline constexpr uint32_t ZR_COMLINE_HEAD = 0x1923573B;
inline constexpr uint32_t ZR_COMLINE_TAIL = 0xF7F26EBC;
inline constexpr uint32_t ZR_COMLINE_SLOTS = 36;
inline constexpr uint32_t ZR_COMLINE_MAX_UNNAMED = 10;

// States of a slot.
inline constexpr char ZR_COMLINE_NOT_GIVEN = 'g';
inline constexpr char ZR_COMLINE_ON = 'Y';
inline constexpr char ZR_COMLINE_OFF = 'C';

struct zr_comline_t {
    uint32_t head_guard;
    char states[ZR_COMLINE_SLOTS];
    zr_o_stream_t *report1; // kept for the parser's users
    zr_o_stream_t *report2;
    zr_rope_t values[ZR_COMLINE_SLOTS];
    uint32_t tail_guard;
};

zr_comline_t *zr_comline_create();
void zr_comline_destroy(zr_comline_t *parser);
void zr_comline_check(const zr_comline_t *parser);
// NULL on success, or a new rope holding the report (the caller destroys it), with the parser
// reset. os_flag: the text is an operating-system command line (digit n names slot n + 1).
// A node's credential (":credential@") is masked in the report's copy of the text.
zr_rope_t *cl_par(zr_comline_t *parser, const char *text, zr_o_stream_t *report1,
                  zr_o_stream_t *report2, int os_flag);
char cl_g_b(const zr_comline_t *parser, char name);
const char *zr_comline_value(const zr_comline_t *parser, char name);
uint32_t cl_cti(char name);
// Appends position - 1 blanks, "^\n", the message and a newline; position counts from 1.
void errmess(uint32_t position, zr_rope_t *report, const char *message);
