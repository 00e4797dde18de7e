// The commands of korvane-engine and its entry.
#pragma once

#include "tools/engine/engine_cli.h"

#include <cstdio>
#include <string>
#include <vector>

const std::vector<engine_command_t> &engine_commands();

// The whole program: parses argv (without the program name), runs the command and answers the
// exit code.
int engine_main(const std::vector<std::string> &argv, FILE *out, FILE *err);

// The commands, one module each.
int engine_sign(const engine_args_t &args, FILE *out, FILE *err);
int engine_compress(const engine_args_t &args, FILE *out, FILE *err);
int engine_decompress(const engine_args_t &args, FILE *out, FILE *err);
int engine_parse_blocklets(const engine_args_t &args, FILE *out, FILE *err);
int engine_filter(const engine_args_t &args, FILE *out, FILE *err);
int engine_blob(const engine_args_t &args, FILE *out, FILE *err);
int engine_pool_create(const engine_args_t &args, FILE *out, FILE *err);
int engine_store(const engine_args_t &args, FILE *out, FILE *err);
int engine_retrieve(const engine_args_t &args, FILE *out, FILE *err);
int engine_verify(const engine_args_t &args, FILE *out, FILE *err);
int engine_stats(const engine_args_t &args, FILE *out, FILE *err);
