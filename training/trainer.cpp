/*
 * Runs one task at a time on a worker thread and shares its figures through a report that is read
 * and changed under the mutex. Start joins the previous thread before it replaces the job, which
 * is why the task may read the job without a lock. Stopping is cooperative: a request only sets a
 * flag in the report, and the task has to look at it and return.
 */
#include "training/trainer.h"

#include <utility>

Trainer::~Trainer() {
    // The request must come first: Wait alone would block until the task finished by itself.
    RequestStop();
    Wait();
}

void Trainer::Start(Activity activity, TrainingJob nextJob, std::function<void()> task) {
    Wait();
    job = std::move(nextJob);
    SetLearningRate(job.settings.lr);
    SetEpochs(job.settings.epochs);
    Update([this, activity](TrainerReport& r) {
        r.activity = activity;
        r.stopRequested = false;
        // The last run's failure or progress would otherwise show as this one's.
        if (activity == Activity::Training) r.trainingError.clear();
        if (activity == Activity::Evaluating) {
            r.evaluationDone = 0;
            r.evaluationTotal = static_cast<int>(job.samples.size());
            r.evaluationError.clear();
        }
    });
    // The report already shows the new activity here, so a caller finds the trainer busy as soon
    // as Start returns.
    worker = std::thread([this, task = std::move(task)] {
        task();
        Update([](TrainerReport& r) {
            r.activity = Activity::Idle;
            r.stopRequested = false;
        });
    });
}

void Trainer::RequestStop() {
    Update([](TrainerReport& r) {
        if (r.activity != Activity::Idle) r.stopRequested = true;
    });
}

void Trainer::Wait() {
    if (worker.joinable()) worker.join();
}

Activity Trainer::CurrentActivity() const {
    std::lock_guard<std::mutex> hold(mtx);
    return report.activity;
}

bool Trainer::StopRequested() const {
    std::lock_guard<std::mutex> hold(mtx);
    return report.stopRequested;
}

void Trainer::SetLearningRate(float lr) { learningRate.store(lr); }

void Trainer::SetEpochs(int32_t count) { epochs.store(count); }

float Trainer::LearningRate() const { return learningRate.load(); }

int32_t Trainer::Epochs() const { return epochs.load(); }

void Trainer::SetUntilLearned(bool untilLearned) {
    Update([untilLearned](TrainerReport& r) { r.untilLearned = untilLearned; });
}

TrainerReport Trainer::Report() const {
    std::lock_guard<std::mutex> hold(mtx);
    return report;
}
