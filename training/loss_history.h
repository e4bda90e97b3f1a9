#pragma once
// The loss curve of one training run, drawn by the Training tab's chart:
// the mean loss of each finished epoch and a moving average of the step loss.

#include <deque>
#include <vector>

class LossHistory {
public:
    // The number of most recent steps that each point of the step curve averages.
    static constexpr int kStepWindow = 50;

    struct Range {
        float low = 0.0f;
        float high = 0.0f;
    };

    void Reset();
    void AddStep(double loss);
    void AddEpoch(double meanLoss);

    const std::vector<float>& EpochMeans() const { return epochMeans; }
    const std::vector<float>& StepAverages() const { return stepAverages; }
    // Kept as the points come, so that drawing never scans the whole curve.
    Range EpochRange() const { return epochRange; }
    Range StepRange() const { return stepRange; }

private:
    static void Widen(Range& range, float value, bool first);

    std::vector<float> epochMeans;
    std::vector<float> stepAverages;
    std::deque<double> window;
    double windowSum = 0.0;
    Range epochRange;
    Range stepRange;
};
