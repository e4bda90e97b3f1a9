#pragma once
// The dialogue dataset format: [USER]text[AI]response[EOS].

#include <string>
#include <vector>

class Tokenizer;

struct TrainingSample {
    std::string userText;
    std::string aiText;
};

std::vector<TrainingSample> ParseDataset(const std::string& text, Tokenizer& tok);
bool LoadDatasetFromFile(std::string& buffer, const std::string& filename);
