/*
 * Works the File menu by widget ID and simulated mouse input, one frame at a time. To find a
 * widget it gives it the focus, lets the next frame record its rectangle and turns that into
 * screen coordinates. A click goes to the rectangle's centre, and a menu item can only be located
 * after the label was clicked and the popup is active.
 */
#include "tests/shell/file_menu.h"

#include <gtest/gtest.h>

namespace {

// Menu bar items are on the menu layer of the window's navigation; the
// rectangles are stored relative to where the window's content starts.
ImRect DrawnRect(UiDriver& driver, App& app, ImGuiWindow* window, ImGuiID id, ImGuiNavLayer layer) {
    ImGui::SetFocusID(id, window);
    // Emptied first, so a rectangle left by an earlier frame cannot pass for a fresh one: a widget
    // that is not drawn keeps width 0 and is reported.
    window->NavRectRel[layer] = ImRect();
    driver.Frame(app);
    ImRect r = window->NavRectRel[layer];
    if (r.GetWidth() <= 0) ADD_FAILURE() << "widget " << id << " not drawn in " << window->Name;
    r.Translate(window->DC.CursorStartPos);
    return r;
}

void ClickAt(UiDriver& driver, App& app, ImVec2 point) {
    ImGuiIO& io = ImGui::GetIO();
    // Hover, press and release each need their own frame, since ImGui finds clicks by comparing
    // the button between frames.
    io.MousePos = point;
    driver.Frame(app);
    io.MouseDown[0] = true;
    driver.Frame(app);
    io.MouseDown[0] = false;
    driver.Frame(app);
}

// The popup of the first menu opened from the menu bar.
ImGuiWindow* OpenFileMenu(UiDriver& driver, App& app) {
    ClickAt(driver, app, FileMenuRect(driver, app).GetCenter());
    ImGuiWindow* menu = ImGui::FindWindowByName("##Menu_00");
    if (!menu || !menu->Active) {
        ADD_FAILURE() << "the File menu did not open";
        return nullptr;
    }
    return menu;
}

ImRect ItemRectInOpenMenu(UiDriver& driver, App& app, ImGuiWindow* menu, const char* item) {
    return DrawnRect(driver, app, menu, UiDriver::Id(menu->ID, item), ImGuiNavLayer_Main);
}

}  // namespace

ImRect FileMenuRect(UiDriver& driver, App& app) {
    ImGuiWindow* main = ImGui::FindWindowByName("Main");
    return DrawnRect(driver, app, main, UiDriver::Id(UiDriver::Id(main->ID, "##menubar"), "File"), ImGuiNavLayer_Menu);
}

ImRect FileMenuItemRect(UiDriver& driver, App& app, const char* item) {
    ImGuiWindow* menu = OpenFileMenu(driver, app);
    if (!menu) return ImRect();
    const ImRect r = ItemRectInOpenMenu(driver, app, menu, item);
    // Level 0 closes the whole popup stack.
    ImGui::ClosePopupToLevel(0, false);
    driver.Frame(app);
    return r;
}

void ClickFileMenuItem(UiDriver& driver, App& app, const char* item) {
    ImGuiWindow* menu = OpenFileMenu(driver, app);
    if (menu) ClickAt(driver, app, ItemRectInOpenMenu(driver, app, menu, item).GetCenter());
}
