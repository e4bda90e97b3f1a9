#pragma once
// The background thread's two jobs as the shell starts them. Below every
// panel: a panel starts a job, and nothing here draws.

#include "shell/app.h"
#include "training/trainer.h"

// Runs a training or an evaluation of the current network on ui.parsedSamples
// on the background thread, once the previous one has ended. The job gets a
// copy of the samples, the layer list and the settings as they are now.
void StartWorker(App& app, Activity activity);

// The training thread's body: trains nn on the job that ui.trainer was
// started with.
void TrainTask(NeuralNetwork* nn, Tokenizer* tk, Embedder* eb);
