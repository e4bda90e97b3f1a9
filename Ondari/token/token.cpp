#include "Ondari/token/token.h"

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <string_view>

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

constexpr std::string_view kBlanks = " \t\r\n\v\f";
// The ASCII marks, which are no part of a word but entries of their own
// (a quotation mark, a bracket), as the built-in "?" and ")" are.
constexpr std::string_view kAsciiMarks = "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~";
// The marks outside ASCII that split words as well: the built-in dash.
const char* const kWideMarks[] = {"—"};
// Marks that stay inside a word between two of its letters: "don't", "re-do",
// and the built-in "Пока-пока".
constexpr std::string_view kJoiningMarks = "'-";

bool IsBlank(char c) { return kBlanks.find(c) != std::string_view::npos; }

// The length of the mark at text[pos], or 0 when none starts there.
size_t MarkLengthAt(const std::string& text, size_t pos) {
    if (kAsciiMarks.find(text[pos]) != std::string_view::npos) return 1;
    for (const char* mark : kWideMarks) {
        const size_t length = std::char_traits<char>::length(mark);
        if (text.compare(pos, length, mark) == 0) return length;
    }
    return 0;
}

// Any byte but a blank or a mark's: letters, digits and every byte of a
// UTF-8 character.
bool IsWordByteAt(const std::string& text, size_t pos) {
    return pos < text.size() && !IsBlank(text[pos]) && MarkLengthAt(text, pos) == 0;
}

// Whether text[pos] is a joining mark that a word byte follows (a word byte
// comes before it where this is asked).
bool IsJoiningMarkAt(const std::string& text, size_t pos) {
    return pos < text.size() && kJoiningMarks.find(text[pos]) != std::string_view::npos && IsWordByteAt(text, pos + 1);
}

// The length of the candidate word at text[pos], which is no blank: one mark,
// or the word bytes from there on with the joining marks between them.
size_t PieceLengthAt(const std::string& text, size_t pos) {
    if (const size_t mark = MarkLengthAt(text, pos)) return mark;
    size_t end = pos + 1;
    while (IsWordByteAt(text, end) || IsJoiningMarkAt(text, end)) ++end;
    return end - pos;
}

}  // namespace

Tokenizer::Tokenizer() {
    // Must come before the first add, which reads a bucket to learn whether its node exists; the
    // array has no initial values of its own.
    firstByteNode.fill(-1);
    // addedWords expects these entries to fill the ids below BUILT_IN_ENTRIES. A repeated word
    // here would be skipped by add and move every later id down by one.
    for (const char* word : kSeedVocabulary) add(word);
}

Tokenizer::Tokenizer(const std::vector<std::string>& addedWords) : Tokenizer() {
    for (const std::string& word : addedWords) add(word);
}

// The binary search relies on the order add keeps among the edges, compared as unsigned bytes.
int32_t Tokenizer::childOf(int32_t node, unsigned char byte) const {
    const auto& next = nodes[node].next;
    const auto it = std::lower_bound(next.begin(), next.end(), byte,
                                     [](const auto& edge, unsigned char b) { return edge.first < b; });
    return it != next.end() && it->first == byte ? it->second : -1;
}

void Tokenizer::add(std::string word) {
    // An empty entry would match everywhere without consuming text, and a
    // repeated one would break the inverse maps: both are refused.
    if (word.empty() || wordToId.count(word)) return;
    const int32_t id = static_cast<int32_t>(wordToId.size());
    // This reference points into the fixed array, not into nodes, so growing nodes below leaves it
    // valid.
    int32_t& first = firstByteNode[static_cast<unsigned char>(word[0])];
    if (first < 0) {
        first = static_cast<int32_t>(nodes.size());
        nodes.emplace_back();
    }
    int32_t node = first;
    for (size_t k = 1; k < word.size(); ++k) {
        const unsigned char byte = static_cast<unsigned char>(word[k]);
        int32_t child = childOf(node, byte);
        if (child < 0) {
            child = static_cast<int32_t>(nodes.size());
            // The edge goes in before nodes grows, because emplace_back may move the nodes and
            // leave this reference dangling. The child's index is already known: it is the size
            // before the growth.
            auto& next = nodes[node].next;
            next.insert(std::find_if(next.begin(), next.end(), [byte](const auto& edge) { return edge.first > byte; }),
                        {byte, child});
            nodes.emplace_back();
        }
        node = child;
    }
    nodes[node].id = id;
    // The copy has to precede the move on the next line, which empties word.
    wordToId[word] = id;
    idToWord[id] = std::move(word);
}

// An unknown id gives "", which no entry can be, since add refuses empty words.
std::string Tokenizer::getWord(int id) const {
    const auto it = idToWord.find(id);
    return it == idToWord.end() ? std::string() : it->second;
}

std::vector<std::string> Tokenizer::addedWords() const {
    std::vector<std::string> words;
    for (auto it = idToWord.lower_bound(BUILT_IN_ENTRIES); it != idToWord.end(); ++it) words.push_back(it->second);
    return words;
}

// Needs pos < text.size(). Each entry passed on the way replaces the shorter one: "что-то" gives
// 16 at "что" and then 20 at its end, while "что-" runs on past "что" without reaching another
// entry and keeps 16.
int32_t Tokenizer::longestMatchAt(const std::string& text, size_t pos) const {
    int32_t node = firstByteNode[static_cast<unsigned char>(text[pos])];
    int32_t longest = -1;
    for (size_t k = pos + 1; node >= 0; ++k) {
        if (nodes[node].id >= 0) longest = nodes[node].id;
        if (k == text.size()) break;
        node = childOf(node, static_cast<unsigned char>(text[k]));
    }
    return longest;
}

// "как дела" becomes 8, 4, 9: the blank is an entry too. Bytes that start no entry leave no token
// behind.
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
        // Entries are never empty, so pos advances on each pass and the loop ends.
        pos += idToWord.at(id).size();
    }
    return ids;
}

std::vector<std::string> Tokenizer::wordsNotInVocabulary(const std::string& text) const {
    std::vector<std::string> words;
    std::set<std::string> seen;
    size_t pos = 0;
    while (pos < text.size()) {
        if (IsBlank(text[pos])) {
            ++pos;
            continue;
        }
        const size_t piece = PieceLengthAt(text, pos);
        // An entry that reaches over the piece is what longest match takes
        // here: "[USER]", or a word with marks that an older rule added.
        const int32_t id = longestMatchAt(text, pos);
        const size_t entry = id < 0 ? 0 : idToWord.at(id).size();
        if (entry >= piece) {
            pos += entry;
            continue;
        }
        std::string word = text.substr(pos, piece);
        if (seen.insert(word).second) words.push_back(std::move(word));
        pos += piece;
    }
    return words;
}

// The constant seed gives the same table on each run with the same standard library. Values are
// drawn row by row, so a larger vSize keeps the earlier rows, while another dim changes what they
// hold.
Embedder::Embedder(int vSize, int dim) {
    std::mt19937 gen(42);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    matrix.assign(vSize, std::vector<double>(dim, 0.0));
    for (auto& row : matrix) {
        for (double& value : row) value = dist(gen);
    }
}

// An id outside the table gives zeros of the usual width, so the length stays the same for every
// id; an empty table has no first row to measure and gives an empty vector.
std::vector<double> Embedder::get(int id) const {
    if (id >= 0 && id < static_cast<int>(matrix.size())) return matrix[id];
    return std::vector<double>(matrix.empty() ? 0 : matrix[0].size(), 0.0);
}
