#pragma once
// Closing the window: a network that has trained since its weights were last
// saved or loaded is not thrown away unasked.

#include "shell/app.h"

// The frame loop's answer to whether the studio may end now; `asked` says
// whether the window was asked to close since the last frame. When closing
// would lose training, it asks first (DrawCloseQuestion) and says yes once
// the user has answered "Save" (and the save worked) or "Don't Save".
bool ReadyToClose(bool asked);
// File > "Quit" and Ctrl+Q: the window closes as on a request to close it,
// through the same question.
void ChooseQuit();
// Ctrl+Q is "Quit" while no text field has the keyboard.
void HandleQuitShortcut();
// The modal "Save trained weights before closing?", drawn in the main window
// every frame. A running training stops before the weights are saved.
void DrawCloseQuestion(App& app);
// Says on standard error that another client destroyed the window, so the
// studio shuts down without the question, and what that loses.
void ReportWindowDestroyed();
