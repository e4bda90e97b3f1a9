// Every test program works in the repository root, where the engine finds
// Ondari/shader.comp.spv and the tests find the shipped files, whichever
// folder it was started from.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct RepositoryRoot {
    RepositoryRoot() {
        if (chdir(ONDARI_REPOSITORY_ROOT) != 0) {
            std::fprintf(stderr, "cannot work in %s: %s\n", ONDARI_REPOSITORY_ROOT, std::strerror(errno));
            std::exit(1);
        }
    }
};

const RepositoryRoot kWorkInRepositoryRoot;

}  // namespace
