// The vocabulary the subcommands work with: the built-in one, or the one a
// vocabulary file (--vocabulary FILE) adds to.
#include <string>
#include <vector>

#include "Ondari/token/token.h"
#include "bench/bench.h"
#include "data/vocabulary.h"

std::string ReadVocabulary(const std::string& path, Tokenizer& tok) {
    std::vector<std::string> addedWords;
    if (!path.empty()) {
        const std::string problem = ReadVocabularyFile(path, addedWords);
        if (!problem.empty()) return path + ": " + problem;
    }
    tok = Tokenizer(addedWords);
    return "";
}
