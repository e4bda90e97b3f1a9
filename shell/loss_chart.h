#pragma once
// The Training tab's loss chart, drawn from the report's loss history.

#include "training/trainer.h"

void DrawLossChart(const TrainerReport& report);
