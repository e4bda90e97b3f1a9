#include <cstdio>

#include "bench/bench.h"

int RunLearn(int, char**) {
    std::fprintf(stderr, "ondari-bench learn: not available yet\n");
    return 1;
}
