// zulsim: the test appliance.
#include <cstdio>

int main() {
    std::fprintf(stderr, "zulsim: not built yet\n");
    return 2;
}
