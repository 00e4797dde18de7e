// korvane-host: the host driver. It loads the plugin and calls it as a backup host does.
#include "tools/host/host_commands.h"

int main(int argc, char **argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return host_main(args);
}
