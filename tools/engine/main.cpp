// korvane-engine: the engine's test driver. It runs the engine's pieces on files.
#include "tools/engine/engine_commands.h"

int main(int argc, char **argv) {
    return engine_main(std::vector<std::string>(argv + 1, argv + argc), stdout, stderr);
}
