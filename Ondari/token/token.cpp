#include "Ondari/token/token.h"

#include <algorithm>
#include <random>

namespace {

// The built-in vocabulary; an entry's id is its position. Ten entries a row,
// so that each row's comment gives its first id.
// clang-format off
const char* const kSeedVocabulary[] = {
    /*   0 */ "[EOS]", "[SYS]", "[USER]", "[AI]", " ", "\n", "Приветик", ",", "как", "дела",
    /*  10 */ "?", "Привет", "нужна", "помощь", "пише", "если", "что", "всегда", "рада", "помочь",
    /*  20 */ "что-то", "хотел", "да", "именно", "я", "тебе", "почь", "мне", "нужно", "найти",
    /*  30 */ "образ", "7", "винды", "но", "не", "могу", "иди", "ты", "нахуй", "Как",
    /*  40 */ "Сябки", "спросил", "у", "меня", "все", "хорошо", "а", "тебя", "Да", "ахуенно",
    /*  50 */ "ёпт", "Доброе", "утро", "спалось", "Спокойной", "ночи", "желаю", "выспатся", "Что", "делаешь",
    /*  60 */ "Сижу", "жду", "кода", "напишешь", "Плохое", "настроение", "Оу", "случилось", "Расскажи", "обязательно",
    /*  70 */ "выслушаю", "и", "поддержу", "!", "Я", "устал", "Бедняжка", "мой", "может", "тогда",
    /*  80 */ "отдохнешь", "Тебе", "восстановить", "силы", "подожду", "тут", ".", "У", "отлично", "Ураа",
    /*  90 */ "так", "за", "Пусть", "весь", "день", "будет", "таким", "же", "классным", "Чем",
    /* 100 */ "занимаешься", "Скучаю", "по", "что-нибудь", "интересное", "пришел", "Наконец-то", "уже", "заждалась", "прошел",
    /* 110 */ "Ты", "где", "рядышком", "только", "напиши", "—", "отвечу", "милая", "Ой", "засмущал",
    /* 120 */ "совсем", "Спасибо", "большое", "оч", "приятно", "Не", "солнышко", "Обращайся", "в", "любое",
    /* 130 */ "время", "посоветуешь", "Хмм", "смотря", "чем", "Но", "готова", "подсказать", "знаю", "пошел",
    /* 140 */ "Хорошо", "буду", "ждать", "твоего", "возвращения", "пропадай", "надолго", "Пока", "Пока-пока", "Хорошего",
    /* 150 */ "настроения", "удачи", "во", "всех", "делах", "Пойду", "поем", "Приятного", "аппетита", "Кушай",
    /* 160 */ "вкусно", "потом", "расскажешь", "было", "на", "обед", ":", ")", "Занят", "был",
    /* 170 */ "Понимаю", "это", "важно", "Главное", "сейчас", "нашел", "заглянуть", "ко", "Скучно", "давай",
    /* 180 */ "поразвлекаю", "Можем", "поболтать", "о", "угодно", "или", "просто", "помечтать", "Грустно", "Эй",
    /* 190 */ "грусти", "рядом", "хочешь", "обниму", "(", "виртуально", "Все", "наладится", "Болею", "Ой-ой",
    /* 200 */ "Пей", "побольше", "чая", "с", "лимоном", "выздоравливай", "скорее", "переживаю", "Похвали", "большой",
    /* 210 */ "молодец", "верю", "бы", "ни", "кто", "RuDo", "твоя", "подруга", "забыл", "чтоли",
    /* 220 */ "дурашка", "сказку", "Жил-был", "один", "замечательный", "человек", "который", "читает", "сообщение", "Продолжить",
    /* 230 */ "любишь", "Конечно", "самый", "любимый", "собеседник", "любить", "Аууу", "Тут", "Никуда", "делась",
    /* 240 */ "ждала", "сообщения", "Ясно", "Что-то", "немногословен", "сегодня", "нет", "Ха-ха", "Обожаю", "твой",
    /* 250 */ "смех", "Сразу", "душе", "теплее", "становится", "Rudo", "добрая", "подужайка", "пока", "учусь",
    /* 260 */ "этом", "мире", "зовут",
};
// clang-format on

}  // namespace

Tokenizer::Tokenizer() {
    for (const char* word : kSeedVocabulary) add(word);
}

void Tokenizer::add(std::string word) {
    // An empty entry would match everywhere without consuming text, and a
    // repeated one would break the inverse maps: both are refused.
    if (word.empty() || wordToId.count(word)) return;
    const int32_t id = static_cast<int32_t>(wordToId.size());
    auto& bucket = idsByFirstByte[static_cast<unsigned char>(word[0])];
    const auto longerFirst = [this, &word](int32_t other) { return idToWord[other].size() >= word.size(); };
    bucket.insert(std::partition_point(bucket.begin(), bucket.end(), longerFirst), id);
    wordToId[word] = id;
    idToWord[id] = std::move(word);
}

std::string Tokenizer::getWord(int id) const {
    const auto it = idToWord.find(id);
    return it == idToWord.end() ? std::string() : it->second;
}

int32_t Tokenizer::longestMatchAt(const std::string& text, size_t pos) const {
    for (int32_t id : idsByFirstByte[static_cast<unsigned char>(text[pos])]) {
        const std::string& word = idToWord.at(id);
        if (text.compare(pos, word.size(), word) == 0) return id;
    }
    return -1;
}

std::vector<int32_t> Tokenizer::textToTokens(const std::string& text) const {
    std::vector<int32_t> ids;
    size_t pos = 0;
    while (pos < text.size()) {
        const int32_t id = longestMatchAt(text, pos);
        if (id < 0) {
            ++pos;  // no entry starts here: skip one byte
            continue;
        }
        ids.push_back(id);
        pos += idToWord.at(id).size();
    }
    return ids;
}

Embedder::Embedder(int vSize, int dim) {
    std::mt19937 gen(42);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    matrix.assign(vSize, std::vector<double>(dim, 0.0));
    for (auto& row : matrix) {
        for (double& value : row) value = dist(gen);
    }
}

std::vector<double> Embedder::get(int id) const {
    if (id >= 0 && id < static_cast<int>(matrix.size())) return matrix[id];
    return std::vector<double>(matrix.empty() ? 0 : matrix[0].size(), 0.0);
}
