/*
 * Adds words to the tokenizer and its file, removes them again, and draws the lines and buttons
 * that offer both. The draw functions only report a press; the change happens when the caller runs
 * the add or remove function. Both of those give up while the network is in use or the file was
 * refused, change nothing else when the write fails, and finish by recomputing the word lists in
 * ui.vocabulary from the loaded samples.
 */
#include "shell/vocabulary_panel.h"

#include <algorithm>
#include <iostream>
#include <string>

#include <imgui.h>

#include "data/vocabulary.h"
#include "editor/view/palette.h"
#include "shell/app_state.h"
#include "shell/chat_panel.h"
#include "shell/status_notice.h"
#include "shell/weights_panel.h"
#include "shell/wrapped_text.h"

namespace {

// Enough to recognise the words without filling the tab.
constexpr size_t kWordsShown = 5;

std::string CountOfWords(size_t count) { return std::to_string(count) + (count == 1 ? " word" : " words"); }

// Seven missing words give "7 words not in the vocabulary: ", the first five and an ellipsis; five
// or fewer are listed in full.
std::string WordsNotInVocabularyLine(const VocabularyState& vocabulary) {
    const std::vector<std::string>& words = vocabulary.wordsNotInVocabulary;
    std::string line = CountOfWords(words.size()) + " not in the vocabulary: ";
    for (size_t i = 0; i < words.size() && i < kWordsShown; ++i) line += (i > 0 ? ", " : "") + words[i];
    if (words.size() > kWordsShown) line += ", \xE2\x80\xA6";
    return line;
}

// The table keeps its width (it is never rebuilt for "Embedding Dim") and its
// rows: the generator draws row by row, so a taller table starts with them.
void GrowEmbeddingTable(App& app) {
    const size_t rows = static_cast<size_t>(ui.settings.UI_VOCAB);
    // The table grows but does not shrink here: with 400 rows, a UI_VOCAB of 500 builds a new
    // table, while 400 or less leaves it untouched.
    if (app.emb.matrix.size() >= rows) return;
    // An empty table has no row to take the width from, so the setting decides.
    const size_t width = app.emb.matrix.empty() ? ui.settings.UI_EMBED : app.emb.matrix.front().size();
    app.emb = Embedder(static_cast<int>(rows), static_cast<int>(width));
}

// vocabulary.txt, in the architecture file's folder as the weights file is.
std::string VocabularyFilePath() { return PathBesideArchitecture(kVocabularyFileName); }

}  // namespace

std::vector<std::string> ReadAddedWordsAtStartUp() {
    std::vector<std::string> words;
    const std::string path = VocabularyFilePath();
    const std::string problem = ReadVocabularyFile(path, words);
    if (!problem.empty()) {
        // Adding and removing both return early on this flag, which keeps the promise below that
        // the file is left as it is.
        ui.vocabulary.fileRefused = true;
        ui.vocabulary.notice = "Vocabulary not loaded: \"" + path + "\": " + problem +
                               ". The built-in vocabulary is used, and the file is left as it is.";
        std::cerr << ui.vocabulary.notice << "\n";
    } else if (!words.empty()) {
        std::cout << "Loaded " << CountOfWords(words.size()) << " from " << path << "\n" << std::flush;
    }
    return words;
}

// Both lists are snapshots, so this has to run again whenever the samples or the tokenizer change.
void NoteVocabularyOfSamples(const App& app) {
    ui.vocabulary.wordsNotInVocabulary = WordsNotInVocabulary(ui.dataset.parsedSamples, app.tok);
    ui.vocabulary.unusedAddedWords = AddedWordsNotUsedBy(ui.dataset.parsedSamples, app.tok);
}

// Tells whether the last layer has too few outputs for the entries there would be. With 1000
// outputs and 998 entries, two missing words still fit and three do not. Without layers the answer
// is false, and that test has to come first because back() needs an element.
bool AddingWordsRebuildsNetwork(const App& app) {
    const size_t entries = static_cast<size_t>(app.tok.size()) + ui.vocabulary.wordsNotInVocabulary.size();
    return !ui.architecture.layers.empty() && static_cast<size_t>(ui.architecture.layers.back().size) < entries;
}

// Returns true once the words are in. The network is not rebuilt here, so the caller has to ask
// AddingWordsRebuildsNetwork about that.
bool AddWordsToVocabulary(App& app) {
    // The background thread reads the tokenizer and the table throughout a run.
    if (NetworkInUse() || ui.vocabulary.fileRefused || ui.vocabulary.wordsNotInVocabulary.empty()) return false;
    const std::string path = VocabularyFilePath();
    const std::string problem = AddWordsKeptIn(app.tok, ui.vocabulary.wordsNotInVocabulary, path);
    if (!problem.empty()) {
        ui.vocabulary.notice = "Words not added: cannot write \"" + path + "\": " + problem + ".";
        std::cerr << ui.vocabulary.notice << "\n";
        PostStatusNotice(ui.vocabulary.notice, Outcome::Failed);
        return false;
    }
    // The count is taken before NoteVocabularyOfSamples replaces the list it comes from.
    const std::string added = "Added " + CountOfWords(ui.vocabulary.wordsNotInVocabulary.size()) +
                              " to the vocabulary: " + std::to_string(app.tok.size()) + " entries";
    std::cout << added << "\n" << std::flush;
    PostStatusNotice(added, Outcome::Done);
    NoteVocabularyOfSamples(app);
    ui.vocabulary.notice.clear();
    // The settings come first, because GrowEmbeddingTable reads the row count from UI_VOCAB.
    ui.settings = CoveringVocabulary(ui.settings, app.tok.size());
    GrowEmbeddingTable(app);
    return true;
}

bool DrawWordsNotInVocabulary(const VocabularyState& vocabulary) {
    // The notice shows even when no word is missing, so a refused file is still reported.
    if (!vocabulary.notice.empty()) ColoredWrappedText(kRed, vocabulary.notice);
    if (vocabulary.wordsNotInVocabulary.empty()) return false;
    ColoredWrappedText(kAmber, WordsNotInVocabularyLine(vocabulary));
    ImGui::BeginDisabled(NetworkInUse() || vocabulary.fileRefused);
    const std::string label = "Add " + CountOfWords(vocabulary.wordsNotInVocabulary.size()) + " to the vocabulary";
    const bool pressed = ImGui::Button(label.c_str());
    ImGui::EndDisabled();
    if (NetworkInUse())
        ImGui::TextDisabled("%s to add words: the network reads the vocabulary.", FreeTheNetworkFirst());
    return pressed;
}

namespace {

std::string AddedWords(size_t count) { return std::to_string(count) + (count == 1 ? " added word" : " added words"); }

// Relies on the tokenizer holding at least the built-in entries; a negative difference would wrap
// to a huge count.
size_t AddedWordCount(const App& app) { return static_cast<size_t>(app.tok.size() - BUILT_IN_ENTRIES); }

// The added words that take new ids when `words` go.
size_t WordsRenumbered(const App& app, const std::vector<std::string>& words) {
    const int32_t lowest = LowestIdOf(app.tok, words);
    // Counts the ids from the lowest removed one to the end, less the removed words themselves.
    // With 110 entries and ids 100 and 103 going, 10 - 2 = 8 words move.
    return static_cast<size_t>(std::max(0, app.tok.size() - lowest)) - words.size();
}

std::string RemovalEffect(const App& app, const std::vector<std::string>& words) {
    if (!RemovingRenumbers(app.tok, words))
        return "The other words keep their ids, and the network keeps what it learned.";
    const size_t moved = WordsRenumbered(app, words);
    return "The " + AddedWords(moved) + " after them " + (moved == 1 ? "takes a new id" : "take new ids") +
           ", so the network is rebuilt with fresh weights.";
}

std::string RemoveLabel(const App& app, ArchitectureAction action) {
    const size_t count = WordsToRemove(app, action).size();
    if (action == ArchitectureAction::RemoveUnusedWords)
        return "Remove the " + AddedWords(count) + " that no loaded sample uses";
    return count == 1 ? "Remove the added word" : "Remove all " + AddedWords(count);
}

// True when pressed; what it does to the network below it.
bool DrawRemoveButton(const App& app, ArchitectureAction action) {
    // ImGui derives the button's identity from its label, and the two actions' labels differ, so
    // both buttons can stand in one window.
    const bool pressed = ImGui::Button(RemoveLabel(app, action).c_str());
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextDisabled("%s", RemovalEffect(app, WordsToRemove(app, action)).c_str());
    ImGui::PopTextWrapPos();
    return pressed;
}

}  // namespace

// RemoveAllWords asks the tokenizer directly, while RemoveUnusedWords relies on the list that
// NoteVocabularyOfSamples last stored. Another action yields no words, which
// RemoveWordsFromVocabulary treats as nothing to do.
std::vector<std::string> WordsToRemove(const App& app, ArchitectureAction action) {
    if (action == ArchitectureAction::RemoveAllWords) return app.tok.addedWords();
    if (action == ArchitectureAction::RemoveUnusedWords) return ui.vocabulary.unusedAddedWords;
    return {};
}

// Ask before removing: afterwards the words are gone from the tokenizer and the answer no longer
// describes the change.
bool RemovingWordsRebuildsNetwork(const App& app, ArchitectureAction action) {
    return app.nn && RemovingRenumbers(app.tok, WordsToRemove(app, action));
}

bool RemoveWordsFromVocabulary(App& app, ArchitectureAction action) {
    // A copy of its own, since the count is still needed after the tokenizer has dropped the
    // words.
    const std::vector<std::string> words = WordsToRemove(app, action);
    if (NetworkInUse() || ui.vocabulary.fileRefused || words.empty()) return false;
    // This and the lowest id must be read while the tokenizer still knows the words.
    const bool renumbers = RemovingRenumbers(app.tok, words);
    const int32_t firstChanged = LowestIdOf(app.tok, words);
    const std::string path = VocabularyFilePath();
    const std::string problem = RemoveWordsKeptIn(app.tok, words, path);
    if (!problem.empty()) {
        ui.vocabulary.notice = "Words not removed: cannot write \"" + path + "\": " + problem + ".";
        std::cerr << ui.vocabulary.notice << "\n";
        PostStatusNotice(ui.vocabulary.notice, Outcome::Failed);
        return false;
    }
    std::string removed = "Removed " + CountOfWords(words.size()) +
                          " from the vocabulary: " + std::to_string(app.tok.size()) + " entries";
    if (renumbers && app.nn) removed += "; the words after them took new ids, so the network was rebuilt";
    std::cout << removed << "\n" << std::flush;
    PostStatusNotice(removed, Outcome::Done);
    NoteVocabularyOfSamples(app);
    ui.vocabulary.notice.clear();
    // Ids below firstChanged keep their words, while those from it on were removed or shifted, so
    // ids held from before would name the wrong words.
    FollowVocabularyInChats(app.tok, firstChanged);
    return true;
}

ArchitectureAction DrawAddedWords(const App& app) {
    const size_t added = AddedWordCount(app);
    if (added == 0) return ArchitectureAction::None;
    ImGui::Separator();
    ImGui::Text("%s added to the %d built-in entries, kept in %s", CountOfWords(added).c_str(), BUILT_IN_ENTRIES,
                kVocabularyFileName);
    ArchitectureAction pressed = ArchitectureAction::None;
    ImGui::BeginDisabled(NetworkInUse());
    if (DrawRemoveButton(app, ArchitectureAction::RemoveAllWords)) pressed = ArchitectureAction::RemoveAllWords;
    // With no sample using any of them, this is the button above.
    const size_t unused = ui.vocabulary.unusedAddedWords.size();
    // The draw call stands last so that the button appears only when the counts allow it: with 5
    // added words, 2 unused ones bring it up and 5 do not.
    if (unused > 0 && unused < added && DrawRemoveButton(app, ArchitectureAction::RemoveUnusedWords))
        pressed = ArchitectureAction::RemoveUnusedWords;
    ImGui::EndDisabled();
    if (NetworkInUse())
        ImGui::TextDisabled("%s to remove words: the network reads the vocabulary.", FreeTheNetworkFirst());
    return pressed;
}
