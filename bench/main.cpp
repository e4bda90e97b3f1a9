// ondari-bench: headless evaluation, speed measurement and model conversion on
// the studio's own code.
#include <cstdio>
#include <cstring>
#include <exception>

#include "bench/bench.h"

// Returns the caller's status unchanged, so a subcommand can print its complaint and end in one
// return statement. The message may span lines: export and import append a usage line after the
// complaint.
int Fail(const char* command, const std::string& message, int status) {
    std::fprintf(stderr, "ondari-bench %s: %s\n", command, message.c_str());
    return status;
}

static int Usage() {
    std::fprintf(stderr,
                 "usage: ondari-bench learn --dataset FILE [--epochs N] [--lr X] [--weights FILE] [--save FILE]\n"
                 "                         [--until-learned] [--vocabulary FILE] [--add-dataset-words]\n"
                 "                         [--architecture FILE] [--validation P]\n"
                 "       ondari-bench speed [--runs N] [--json] [--dump DIR] [--architecture FILE]\n"
                 "       ondari-bench export --weights FILE --out FILE.onnx [--vocabulary FILE]\n"
                 "                           [--inputs tokens|values] [--architecture FILE]\n"
                 "       ondari-bench import --onnx FILE --out FILE [--vocabulary FILE] [--vocabulary-out FILE]\n"
                 "       ondari-bench windows --dataset FILE --onnx MODEL --out DIR [--vocabulary FILE]\n"
                 "                            [--architecture FILE]\n"
                 "       ondari-bench reply --weights FILE --line TEXT [--temperature T] [--top-k K] [--seed S]\n"
                 "                          [--vocabulary FILE] [--architecture FILE]\n");
    return 2;
}

static int RunCommand(int argc, char** argv) {
    if (std::strcmp(argv[1], "learn") == 0) return RunLearn(argc - 2, argv + 2);
    if (std::strcmp(argv[1], "speed") == 0) return RunSpeed(argc - 2, argv + 2);
    if (std::strcmp(argv[1], "export") == 0) return RunExport(argc - 2, argv + 2);
    if (std::strcmp(argv[1], "import") == 0) return RunImport(argc - 2, argv + 2);
    if (std::strcmp(argv[1], "windows") == 0) return RunWindows(argc - 2, argv + 2);
    if (std::strcmp(argv[1], "reply") == 0) return RunReply(argc - 2, argv + 2);
    return Usage();
}

int main(int argc, char** argv) {
    if (argc < 2) return Usage();
    // A network that cannot be built here (no Vulkan device, no shader file in
    // the working folder) or a failed Vulkan call ends the command with its
    // reason and status 1, as the studio ends, rather than with an abort.
    try {
        return RunCommand(argc, argv);
    } catch (const std::exception& e) {
        return Fail(argv[1], e.what(), 1);
    }
}
