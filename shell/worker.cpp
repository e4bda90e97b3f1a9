#include "shell/worker.h"

#include "shell/app_state.h"
#include "training/evaluation.h"
#include "training/train_task.h"

void TrainTask(NeuralNetwork* nn, Tokenizer* tk, Embedder* eb) {
    RunTraining(ui.trainer, GuardedNetwork{*nn, ui.engineMtx}, *tk, *eb);
}

void StartWorker(App& app, Activity activity) {
    if (activity == Activity::Training) {
        ui.trainedSinceWeightsKept = true;
        NoteNetworkChanged();
        ui.trainedVersion = ui.networkVersion;
        ui.trainedOutputs = ui.layers.empty() ? 0 : ui.layers.back().size;
    }
    if (activity == Activity::Evaluating) ui.evaluatedVersion = ui.networkVersion;
    ui.trainer.Start(activity, TrainingJob{ui.parsedSamples, ui.layers, ui.settings},
                     [activity, nn = app.nn.get(), tok = &app.tok, emb = &app.emb] {
                         if (activity == Activity::Training)
                             TrainTask(nn, tok, emb);
                         else
                             RunEvaluation(ui.trainer, GuardedNetwork{*nn, ui.engineMtx}, *tok, *emb);
                     });
}
