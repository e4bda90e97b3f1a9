#pragma once
// One training step's time on this device, measured on a thread of its own
// without changing the network's parameters: steps at learning rate 0 (an
// update then subtracts 0 from every weight and bias), each timed under the
// network's lock, so that a training or a reply meanwhile costs the figure
// nothing but waits.

#include <future>
#include <string>
#include <vector>

#include "Ondari/core.h"
#include "data/guarded_network.h"

struct StepTiming {
    bool measured = false;
    double seconds = 0.0;  // the median of the timed steps
    std::string error;     // why it could not be measured, "" when it was
};

// Steps taken, and then timed, per measurement.
constexpr int kWarmUpSteps = 1;
constexpr int kTimedSteps = 5;

// The median of kTimedSteps steps at rate 0 on `inputs`, after kWarmUpSteps.
StepTiming TimeTrainingStep(const GuardedNetwork& net, const NetworkInput& inputs, int outputSize);

class StepTimer {
public:
    StepTimer() = default;
    StepTimer(const StepTimer&) = delete;
    StepTimer& operator=(const StepTimer&) = delete;
    ~StepTimer() { Wait(); }

    // Waits for the previous measurement, then measures on a new thread.
    // The network must stay until Wait returns.
    void Start(const GuardedNetwork& net, NetworkInput inputs, int outputSize);
    void Wait();
    bool Measuring() const;
    // The last measurement once it ended; not measured before or while it runs.
    const StepTiming& Result();

private:
    std::future<StepTiming> pending;
    StepTiming result;
};
