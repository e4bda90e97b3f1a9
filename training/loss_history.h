#pragma once
// The loss curve of one training run, drawn by the Training tab's chart:
// the mean loss of each finished epoch and a moving average of the step loss,
// with each finished epoch's learned replies and mean cross-entropy.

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
    void AddEpochLearning(int repliesLearned, double meanCrossEntropy);

    const std::vector<float>& EpochMeans() const { return epochMeans; }
    const std::vector<float>& StepAverages() const { return stepAverages; }
    const std::vector<float>& LearnedCounts() const { return learnedCounts; }
    const std::vector<float>& EpochCrossEntropies() const { return epochCrossEntropies; }
    // Kept as the points come, so that drawing never scans the whole curve.
    Range EpochRange() const { return epochRange; }
    Range StepRange() const { return stepRange; }
    Range CrossEntropyRange() const { return crossEntropyRange; }

private:
    static void Widen(Range& range, float value, bool first);

    std::vector<float> epochMeans;
    std::vector<float> stepAverages;
    std::vector<float> learnedCounts;  // floats, as the plots take them
    std::vector<float> epochCrossEntropies;
    std::deque<double> window;
    double windowSum = 0.0;
    Range epochRange;
    Range stepRange;
    Range crossEntropyRange;
};
