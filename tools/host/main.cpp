// korvane-host: the host driver.
#include <cstdio>

int main() {
    std::fprintf(stderr, "korvane-host: not built yet\n");
    return 2;
}
