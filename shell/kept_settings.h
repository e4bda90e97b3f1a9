#pragma once
// The Training tab's settings (dataset file, epochs, "Until learned",
// learning rate, "Validation %") and the chat's sampling fields, kept across
// restarts in a small file of the working folder, one "name=value" a line.

// The file's name.
constexpr const char* kKeptSettingsFileName = "studio-settings.txt";

// Takes the file's settings at start-up. A missing file changes nothing; a
// file that cannot be read or holds a bad line is left as it is, its reason
// goes to standard error, and the defaults stay.
void LoadKeptSettings();
// Writes the file, atomically, when a kept setting differs from what was last
// read or written; run once a frame. A failed write is said once on
// standard error and tried again at the next change.
void KeepSettingsIfChanged();
