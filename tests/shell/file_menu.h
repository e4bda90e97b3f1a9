#pragma once
// The File menu of the main window's menu bar, found and used through
// headless frames like the driver's other widgets.

#include "tests/shell/ui_driver.h"

// The "File" label in the menu bar, as laid out in the next frame.
ImRect FileMenuRect(UiDriver& driver, App& app);
// Opens the File menu and returns where `item` is in it; the menu is left
// closed again.
ImRect FileMenuItemRect(UiDriver& driver, App& app, const char* item);
// Opens the File menu and clicks `item`.
void ClickFileMenuItem(UiDriver& driver, App& app, const char* item);
