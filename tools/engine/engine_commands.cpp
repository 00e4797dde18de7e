// The command table of korvane-engine.
#include "tools/engine/engine_commands.h"

const std::vector<engine_command_t> &engine_commands() {
    static const std::vector<engine_command_t> commands = {
        {{"sign"},
         "the digest of the whole input in lowercase hexadecimal, or the signature names",
         {{"list", false, "print the names of the signature functions, one a line"}},
         0,
         2,
         "NAME [FILE|-]",
         engine_sign},
    };
    return commands;
}

int engine_main(const std::vector<std::string> &argv, FILE *out, FILE *err) {
    engine_args_t args;
    std::string error;
    if (!engine_parse(engine_commands(), argv, &args, &error)) {
        fprintf(err, "korvane-engine: %s\n%s", error.c_str(),
                engine_usage(engine_commands()).c_str());
        return ENGINE_EXIT_USAGE;
    }
    if (args.help) {
        fputs(engine_usage(engine_commands()).c_str(), out);
        return ENGINE_EXIT_OK;
    }
    return args.command->run(args, out, err);
}
