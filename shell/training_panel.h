#pragma once
// The status line at the top of the main window and the Training tab.

#include "shell/app.h"
#include "training/trainer.h"

void DrawStatusLine(const TrainerReport& report);
void DrawTrainingTab(App& app, const TrainerReport& report);
