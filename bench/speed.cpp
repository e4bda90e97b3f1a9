#include <cstdio>

#include "bench/bench.h"

int RunSpeed(int, char**) {
    std::fprintf(stderr, "ondari-bench speed: not available yet\n");
    return 1;
}
