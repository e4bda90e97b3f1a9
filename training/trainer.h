#pragma once
// The background thread that trains or evaluates the studio's network, with
// everything it reports. One run at a time: Start waits for the previous
// thread. The window reads a copy of the report each frame (Snapshot), so it
// never holds the lock while it draws.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Ondari/core.h"
#include "data/dataset.h"
#include "data/settings.h"
#include "training/activity.h"
#include "training/evaluation.h"
#include "training/loss_history.h"
#include "training/stopwatch.h"

// What a background run works on, copied when it starts, so that the window
// may change its own lists and settings meanwhile. A training starts with the
// settings' rate and epoch count and then follows the trainer's (see
// SetLearningRate); every other setting stays as it was copied. The samples
// are all of them: the settings' validationPercent parts them into those a
// run trains and those it holds out (SplitSamples).
struct TrainingJob {
    std::vector<TrainingSample> samples;
    std::vector<LayerStructure_t> layers;
    Settings settings;
};

enum class Activity { Idle, Training, Evaluating };

// How a training run with "until learned" ended: every reply learned and
// confirmed, or the epoch count reached first. None for other runs, and for
// runs that were stopped or failed.
enum class LearnOutcome { None, Learned, CapReached };

// What the window shows of the current or last run.
struct TrainerReport {
    Activity activity = Activity::Idle;
    bool stopRequested = false;
    // End the run after the first epoch in which every reply was learned, once
    // a greedy evaluation confirms it; the epoch count is then the cap. Read
    // at every epoch's end.
    bool untilLearned = false;

    TrainStatus status;
    double tokensPerSecond = 0.0;
    int32_t totalTokensTrained = 0;
    Clock::time_point startTime{};
    LossHistory lossHistory;
    std::string trainingError;  // why the last training ended early; "" when it did not

    // From the outputs that each step reads back before its update. A reply
    // counts as learned in an epoch when every one of its targets was the
    // largest output of its step. The epoch figures are those of the last
    // finished epoch, learnedEpoch (0 until one finished).
    int learnedEpoch = 0;
    int repliesLearned = 0;
    int repliesTotal = 0;            // the run's trained samples
    double epochCrossEntropy = 0.0;  // mean -ln(probability of the target) over the epoch's steps
    double crossEntropy = 0.0;       // the same, of the last step
    int epochsRun = 0;               // epochs begun, the stopped one included
    // The learned replies and the epoch's cross-entropy of the run's
    // held-out samples, which no step trains: measured by passes without an
    // update after each finished epoch's steps, a reply learned when every
    // target is the largest output. heldOutEpoch is 0 until one was
    // measured; heldOutTotal is 0 for a run without a held-out share.
    int heldOutTotal = 0;
    int heldOutEpoch = 0;
    int heldOutLearned = 0;
    double heldOutCrossEntropy = 0.0;
    LearnOutcome learnOutcome = LearnOutcome::None;
    // How the last run that ended without a failure ended: stopped by the
    // user (at epochsRun), or after its epochs; and the epoch count it had then.
    bool runStopped = false;
    int32_t runEpochCount = 0;
    // Per layer, the mean over the last finished epoch's steps of each
    // step's mean absolute update of the layer's parameters (0 for input
    // layers); empty until an epoch finished.
    std::vector<double> epochMeanUpdates;
    // The latest activity of the network's layers, read a few times a second
    // while the trainer is asked for it (SetNetworkActivityWanted).
    NetworkActivity networkActivity;

    int evaluationDone = 0;
    int evaluationTotal = 0;
    Evaluation evaluation;         // of the trained samples, all of them without a held-out share
    Evaluation heldOutEvaluation;  // of the held-out ones; none evaluated without a share
    std::string evaluationError;   // why the last evaluation failed; "" when it did not
};

class Trainer {
public:
    Trainer() = default;
    Trainer(const Trainer&) = delete;
    Trainer& operator=(const Trainer&) = delete;
    // Stops a running task and waits for it.
    ~Trainer();

    // Waits for the previous thread, then runs `task` on a new one with `job`
    // as its work, the job's rate and epoch count becoming the trainer's; the
    // activity returns to Idle when `task` returns.
    void Start(Activity activity, TrainingJob job, std::function<void()> task);
    // Asks the task to end at its next step or sample; Wait then waits for it.
    void RequestStop();
    void Wait();

    // The job of the current or last task. Written only by Start, while no
    // task runs, so the task reads it without the lock.
    const TrainingJob& Job() const { return job; }

    bool Busy() const { return CurrentActivity() != Activity::Idle; }
    bool Training() const { return CurrentActivity() == Activity::Training; }
    bool StopRequested() const;
    // The rate and the epoch count that a running training follows: it reads
    // the rate at every step and the count at every epoch test, so the window
    // sets them whenever the user changes them. Any thread may call these.
    void SetLearningRate(float lr);
    void SetEpochs(int32_t epochs);
    float LearningRate() const;
    int32_t Epochs() const;
    void SetUntilLearned(bool untilLearned);
    // Whether a running training reads the layers' activity; any thread may
    // call these.
    void SetNetworkActivityWanted(bool wanted) { networkActivityWanted = wanted; }
    bool NetworkActivityWanted() const { return networkActivityWanted; }
    TrainerReport Report() const;

    // Runs f on the report under the lock: how the task publishes its
    // figures, and how the window changes them between runs.
    template <typename F>
    auto Update(F&& f) {
        std::lock_guard<std::mutex> hold(mtx);
        return f(report);
    }

private:
    Activity CurrentActivity() const;

    // `report` is guarded by `mtx`; `job` and `worker` change only in Start
    // and Wait, on the thread that owns the trainer. The rate and the epoch
    // count are atomics of their own: each is read and written whole, and
    // nothing else has to change with them.
    mutable std::mutex mtx;
    TrainerReport report;
    std::atomic<float> learningRate{Settings{}.lr};
    std::atomic<int32_t> epochs{Settings{}.epochs};
    std::atomic<bool> networkActivityWanted{true};
    TrainingJob job;
    std::thread worker;
};
