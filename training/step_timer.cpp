/*
 * Times training steps at rate 0 and hands the median from a worker thread to the owner through a
 * future. Start launches the measurement, Measuring polls it without blocking, and Result collects
 * it once it is ready. Collecting empties the future, so later calls read the stored result.
 */
#include "training/step_timer.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "training/stopwatch.h"
#include "training/train_task.h"

StepTiming TimeTrainingStep(const GuardedNetwork& net, const NetworkInput& inputs, int outputSize) {
    const std::vector<double> target = OneHot(outputSize, 0);
    std::vector<double> seconds;
    try {
        for (int step = 0; step < kWarmUpSteps + kTimedSteps; ++step) {
            // The clock starts inside Pass, once the network is held, so waiting for it is not
            // counted.
            const double taken = net.Pass([&](NeuralNetwork& nn) {
                const Clock::time_point start = Clock::now();
                nn.train(inputs, target, 0.0);
                return SecondsSince(start);
            });
            if (step >= kWarmUpSteps) seconds.push_back(taken);
        }
    } catch (const std::exception& e) {
        return {false, 0.0, e.what()};
    }
    // Only the middle element needs its place: 9, 5, 7, 6, 30 gives 7, untouched by the slow
    // outlier.
    std::nth_element(seconds.begin(), seconds.begin() + kTimedSteps / 2, seconds.end());
    return {true, seconds[kTimedSteps / 2], ""};
}

void StepTimer::Start(const GuardedNetwork& net, NetworkInput inputs, int outputSize) {
    Wait();
    result = {};
    pending = std::async(std::launch::async, [net, inputs = std::move(inputs), outputSize] {
        return TimeTrainingStep(net, inputs, outputSize);
    });
}

void StepTimer::Wait() {
    if (pending.valid()) result = pending.get();
}

bool StepTimer::Measuring() const {
    return pending.valid() && pending.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
}

const StepTiming& StepTimer::Result() {
    if (pending.valid() && !Measuring()) Wait();
    return result;
}
