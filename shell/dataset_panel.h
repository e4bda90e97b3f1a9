#pragma once
// The dataset's text and samples: the Dataset tab, and the Training tab's
// "Dataset File" section; both load them from the same file field.

#include "shell/app.h"

void DrawDatasetFileSection(App& app);
void DrawDatasetTab(App& app);
// The note that says why the dataset and the sizes cannot change while a
// background thread uses the network; nothing while none does.
void ExplainLockIfInUse();
