#pragma once
// The user's own words: vocabulary.txt read at start-up, the Dataset tab's
// words of the samples that are not in the vocabulary, and adding them, which
// grows the Vocab Size and the embedding table to match (the Architecture
// tab's confirmation runs it and grows the Output layer); and taking added
// words out again, all of them or those the samples do not use.

#include <string>
#include <vector>

#include "shell/app.h"

// The added words of vocabulary.txt, for the tokenizer that start-up makes
// next; none when there is no file. A refused file is left as it is, and its
// reason goes to standard error and the Dataset tab.
std::vector<std::string> ReadAddedWordsAtStartUp();
// Takes the words of ui.dataset.parsedSamples that are not in the vocabulary
// and the added words they do not use; run after each parse of the dataset.
void NoteVocabularyOfSamples(const App& app);
// Whether adding those words grows the Output layer, which rebuilds the
// network and so loses what it learned.
bool AddingWordsRebuildsNetwork(const App& app);
// Adds them after the entries in use, in order of first appearance, writes
// vocabulary.txt, raises Vocab Size to the vocabulary's size and gives the
// embedding table rows for the new ids; true when it did. Only while no
// background thread reads the tokenizer and the table; nothing changes when
// the file cannot be written.
bool AddWordsToVocabulary(App& app);
// The count and the first of those words with the button that adds them,
// drawn in the Dataset tab; the reason when vocabulary.txt was refused. True
// when the button was pressed.
bool DrawWordsNotInVocabulary(const VocabularyState& vocabulary);

// The added words that RemoveAllWords or RemoveUnusedWords takes out.
std::vector<std::string> WordsToRemove(const App& app, ArchitectureAction action);
// Whether removing them gives other added words new ids: the network's
// outputs and embedding rows then no longer mean those words, and it is
// rebuilt.
bool RemovingWordsRebuildsNetwork(const App& app, ArchitectureAction action);
// Takes them out of the vocabulary and writes vocabulary.txt; the Vocab Size,
// the embedding table and the network stay. True when it did. Only while no
// background thread reads the tokenizer; nothing changes when the file cannot
// be written.
bool RemoveWordsFromVocabulary(App& app, ArchitectureAction action);
// The count of added words with the buttons that remove them and what each
// does to the network, drawn in the Dataset tab. The action of the button
// pressed, else None.
ArchitectureAction DrawAddedWords(const App& app);
