// korvane-engine sign: a signature function over a file.
#include "tools/engine/engine_commands.h"
#include "tools/engine/engine_io.h"

#include "filters/signature/signature.h"

#include <strings.h>

namespace {

// The function whose name is this, letter case aside (the names differ in more than case).
int32_t signature_by_name(const std::string &name) {
    // Functions that are not built are searched too, which lets engine_sign tell an unknown name
    // from one this build lacks.
    for (int32_t id = 0; id < SGF_COUNT; ++id) {
        if (strcasecmp(sgf_nickname_of(id), name.c_str()) == 0)
            return id;
    }
    return -1;
}

} // namespace

int engine_sign(const engine_args_t &args, FILE *out, FILE *err) {
    // Tested before the arguments are looked at, since --list is the one form that needs no NAME.
    if (args.flags.count("list") != 0) {
        if (!args.positional.empty()) {
            fprintf(err, "korvane-engine: 'sign --list' takes no arguments\n");
            return ENGINE_EXIT_USAGE;
        }
        for (int32_t id = 0; id < SGF_COUNT; ++id) {
            if (sgf_is_built(id))
                fprintf(out, "%s\n", sgf_nickname_of(id));
        }
        return ENGINE_EXIT_OK;
    }
    if (args.positional.empty()) {
        fprintf(err, "korvane-engine: 'sign' takes NAME [FILE|-] or --list\n");
        return ENGINE_EXIT_USAGE;
    }
    const std::string &name = args.positional[0];
    int32_t id = signature_by_name(name);
    if (id < 0) {
        fprintf(err, "korvane-engine: unknown signature function '%s' (sign --list names them)\n",
                name.c_str());
        return ENGINE_EXIT_FAILED;
    }
    // Has to precede sgf_create. The message uses the table's spelling of the name, not the letter
    // case that was typed.
    if (!sgf_is_built(id)) {
        fprintf(err, "korvane-engine: signature function '%s' is not in this build\n",
                sgf_nickname_of(id));
        return ENGINE_EXIT_FAILED;
    }
    sgf_t *sgf = sgf_create(id);
    // Without a second argument the input is "-". Data goes into the signature as the reader hands
    // it over, so the order of the calls decides the result.
    bool ok = engine_read_input(args.positional.size() > 1 ? args.positional[1] : "-", err,
                                [&](const uint8_t *data, uint32_t n) { sgf_add(sgf, data, n); });
    // A failed read may already have added part of the input, so no signature is printed for it.
    if (ok)
        fprintf(out, "%s\n", engine_hex(sgf_answer(sgf), sgf_width(sgf)).c_str());
    // Reached on both outcomes, and only after the answer has been turned into text.
    sgf_destroy(sgf);
    return ok ? ENGINE_EXIT_OK : ENGINE_EXIT_FAILED;
}
