#pragma once
// The chat column. The chats are kept in chats.txt in the working folder:
// read at start-up (when it cannot be read it is left alone and nothing is
// saved in this run), written after every change and at shut-down, by a
// thread of their own (the column shows a failed write once it ended). One
// studio at a time keeps a folder's chats; a second one there shows them as
// they were at its start and saves nothing.

#include "shell/app.h"

void DrawChatPanel(App& app);
void LoadChatsAtStartUp(App& app);
// After words left the vocabulary: the user lines' words that it cannot
// represent, and no token steps for a reply that holds an id from
// `firstChangedId` on, whose word is gone or another now (the reply is then
// drawn from its text, as one read from the file).
void FollowVocabularyInChats(const Tokenizer& tok, int32_t firstChangedId);
// Hands the chats as they are now to the writer; returns at once.
void SaveChats();
// Takes the result of the writes that ended since the last look into the
// chat column's notice. Run once a frame, before the column is drawn.
void FollowChatsWrites();
// Returns once the chats as last saved are written, with their result taken.
void WaitForChatsWritten();
// A write waits or runs: the frame loop then keeps drawing to show its end.
bool ChatsBeingWritten();
// The last save; then another studio may keep the chats of the folder.
void CloseChats();
