// The command table of korvane-engine.
#include "tools/engine/engine_commands.h"
#include "tools/engine/engine_io.h"

#include "engine/pool/vd_vollerand.h"
#include "utility/core/zr_errstack.h"

// Holds the command table and the single path from an argument list to an exit code. engine_main
// passes the table to engine_parse, which fills an engine_args_t; the run function of the row that
// args.command points to then does the work between start and stop of the engine library. The two
// numbers in a row bound its count of positional arguments, and handlers lean on the lower one:
// compress has 1, so engine_compress reads positional[0] without checking, and retrieve has 3, so
// engine_retrieve reads positional[0] to positional[2] the same way.
const std::vector<engine_command_t> &engine_commands() {
    static const std::vector<engine_command_t> commands = {
        {{"sign"},
         "the digest of the whole input in lowercase hexadecimal, or the signature names",
         {{"list", false, "print the names of the signature functions, one a line"}},
         0,
         2,
         "NAME [FILE|-]",
         engine_sign},
        {{"compress"},
         "the input in blocks, each written as its compress header and body",
         {{"level", true, "the library level: GZip and FastGZip -1 to 9, BZip2 1 to 9"},
          {"header", true, "the compress header version, 2 (CRC-32, the default) or 3 (CRC-32C)"},
          {"block", true, "bytes of input per block, 1 to 67108864 (default 1048576)"}},
         1,
         3,
         "METHOD [IN|-] [OUT|-]",
         engine_compress},
        {{"decompress"},
         "the blocks of a compressed file back to the data; a damaged block names its offset",
         {},
         0,
         2,
         "[IN|-] [OUT|-]",
         engine_decompress},
        {{"parse"},
         "the input cut into blocklets by a parser, one blocklet a line: offset and length",
         {{"set", true,
           "NAME=VALUE: an engine setting in its text form (MinimumBlockletLength=8K, ...); "
           "may be given more than once; the defaults otherwise"}},
         1,
         2,
         "PARSER [FILE|-]",
         engine_parse_blocklets},
        {{"filter"},
         "the stream filter chosen for the input (or none), then its regions, one a line: "
         "offset, length and kind (meta-data, boundary, partial)",
         {},
         0,
         1,
         "[FILE|-]",
         engine_filter},
        {{"blob"},
         "the input parsed into blocklets as the engine stores it, stream filters on: one "
         "blocklet a line (offset, length, hash; meta-data blocklets marked), then the totals "
         "(bytes, blocklets, distinct blocklets)",
         {{"set", true,
           "NAME=VALUE: an engine setting in its text form (MaximumBlockletLength=16K, "
           "HashFunction=sha1, ...); may be given more than once; the defaults otherwise"}},
         0,
         1,
         "[FILE|-]",
         engine_blob},
        {{"pool", "create"},
         "a new local pool in an existing directory that is empty or holds what an interrupted "
         "create left; prints its repository id",
         {{"set", true,
           "NAME=VALUE: an engine setting in its text form (ClusterBodySize=1M, ...); may be "
           "given more than once; the defaults otherwise"}},
         1,
         1,
         "DIR",
         engine_pool_create},
        {{"store"},
         "the input stored in the pool as one BLOB: prints its tag in hexadecimal; the bytes "
         "taken in, the bytes new to the pool and the seconds taken on standard error",
         {},
         2,
         2,
         "DIR FILE|-",
         engine_store},
        {{"retrieve"},
         "the BLOB with the tag written back byte for byte, checked whole against its tag; a "
         "file is in place under its name only once the check has passed",
         {},
         3,
         3,
         "DIR TAG FILE|-",
         engine_retrieve},
        {{"verify"},
         "the full verify of the pool: what it finds on standard error; exit 0 only when it "
         "found nothing",
         {},
         1,
         1,
         "DIR",
         engine_verify},
        {{"stats"},
         "the pool's statistics, one line per counter: its name and value",
         {},
         1,
         1,
         "DIR",
         engine_stats},
    };
    // The table is static, built on the first call and kept until the program ends, so a pointer
    // to one of its rows, as args.command is, stays valid while the command runs.
    return commands;
}

// Leaves by one of four ways: 2 for a line that does not parse, 0 after help, 1 when the library
// does not start, else whatever the command answers. Results go to out and complaints to err, so
// piped output stays free of messages.
int engine_main(const std::vector<std::string> &argv, FILE *out, FILE *err) {
    engine_args_t args;
    std::string error;
    if (!engine_parse(engine_commands(), argv, &args, &error)) {
        fprintf(err, "korvane-engine: %s\n%s", error.c_str(),
                engine_usage(engine_commands()).c_str());
        return ENGINE_EXIT_USAGE;
    }
    // Help is answered before the library starts and before args.command is followed, which is
    // null unless parsing has set it.
    if (args.help) {
        fputs(engine_usage(engine_commands()).c_str(), out);
        return ENGINE_EXIT_OK;
    }
    // The engine's pieces run as in a started engine library: its stream filters registered.
    if (zr_errstack_t *e = vd_library_initialise()) {
        fprintf(err, "korvane-engine: the engine library did not start: %s\n",
                engine_stack_text(e).c_str());
        // The stack is the caller's to destroy, and only after engine_stack_text has copied its
        // lines into a string.
        zr_errstack_destroy(e);
        return ENGINE_EXIT_FAILED;
    }
    // The status is kept in a variable so that the library is finalised whether the command
    // succeeded or failed. The handler has returned by then, so its local sessions, settings and
    // parsers are already destroyed while the library was still up.
    const int status = args.command->run(args, out, err);
    vd_library_finalise();
    return status;
}
