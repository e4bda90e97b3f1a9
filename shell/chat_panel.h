#pragma once
// The chat column. The chats are kept in chats.txt in the working folder:
// read at start-up (when it cannot be read it is left alone and nothing is
// saved in this run), written after every change and at shut-down. One
// studio at a time keeps a folder's chats; a second one there shows them as
// they were at its start and saves nothing.

#include "shell/app.h"

void DrawChatPanel(App& app);
void LoadChatsAtStartUp(App& app);
void SaveChats();
// The last save; then another studio may keep the chats of the folder.
void CloseChats();
