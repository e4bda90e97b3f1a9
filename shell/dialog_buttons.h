#pragma once
// The two buttons that end a dialog, on one line. The first is the default:
// it is framed, and Enter chooses it while no text field has the keyboard (a
// field's own Enter is the field's). Escape chooses the second.

enum class DialogAnswer { None, Default, Other };

DialogAnswer DialogButtons(const char* defaultLabel, const char* otherLabel);
