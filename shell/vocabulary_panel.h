#pragma once
// The user's own words: vocabulary.txt read at start-up, the Dataset tab's
// words of the samples that are not in the vocabulary, and adding them, which
// grows the Vocab Size and the embedding table to match (the Architecture
// tab's confirmation runs it and grows the Output layer).

#include <string>
#include <vector>

#include "shell/app.h"

// The added words of vocabulary.txt, for the tokenizer that start-up makes
// next; none when there is no file. A refused file is left as it is, and its
// reason goes to standard error and the Dataset tab.
std::vector<std::string> ReadAddedWordsAtStartUp();
// Takes the words of ui.parsedSamples that are not in the vocabulary; run
// after each parse of the dataset.
void NoteWordsNotInVocabulary(const App& app);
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
bool DrawWordsNotInVocabulary();
