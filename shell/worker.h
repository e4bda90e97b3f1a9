#pragma once
// The background thread's two jobs as the shell starts them. Below every
// panel: a panel starts a job, and nothing here draws.

#include "shell/app.h"
#include "training/trainer.h"

// Runs a training or an evaluation of the current network on
// ui.dataset.parsedSamples on the background thread, once the previous one
// has ended. The job gets a copy of the samples, the layer list and the
// settings as they are now.
void StartWorker(App& app, Activity activity);

// The training thread's body: trains nn on the job that ui.trainer was
// started with.
void TrainTask(NeuralNetwork* nn, Tokenizer* tk, Embedder* eb);

// Measures one training step of the current network on a thread of its
// own, once per network built, unless it was measured already. The window
// is of kTimingWindowIds ids: a chat line and the first words of its
// reply, as long as the windows of most training steps.
constexpr int kTimingWindowIds = 16;

void StartStepTimingIfDue(App& app);
// A background thread is at work: a training, an evaluation or the timing
// of a step, whose figures the window shows as they come.
bool BackgroundBusy();
