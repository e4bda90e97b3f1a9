#pragma once
// The window's menus (the menu bar's, the chats' and the canvas's context
// menus): popups that are not dialogs. This Dear ImGui closes them on a
// click elsewhere only, so Escape and a close request close them here.

// Closes every open menu while no dialog is open; a dialog keeps its own.
void CloseMenus();
// CloseMenus when Escape is pressed and no text field has the keyboard; run
// once a frame, after everything that may open a menu.
void CloseMenusOnEscape();
