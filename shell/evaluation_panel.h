#pragma once
// The Training tab's "Evaluate" section: the button and the last figures.

#include "shell/app.h"
#include "training/trainer.h"

void DrawEvaluation(App& app, const TrainerReport& report);
