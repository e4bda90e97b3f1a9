/*
 * Splits samples into held-out and trained ones without randomness: a percentage gives the count,
 * the indices are spread evenly, and one pass copies each sample to its side in order.
 */
#include "data/held_out.h"

#include <algorithm>

size_t HeldOutCount(size_t count, int32_t percent) {
    percent = std::clamp(percent, int32_t{0}, kMaxValidationPercent);
    // With fewer than two samples the bounds of the last clamp would cross.
    if (percent == 0 || count < 2) return 0;
    const size_t nearest = (count * static_cast<size_t>(percent) + 50) / 100;
    return std::clamp(nearest, size_t{1}, count - 1);
}

// 10 samples with 2 held out give 10 / 4 = 2 and 30 / 4 = 7.
std::vector<size_t> HeldOutIndices(size_t count, int32_t percent) {
    const size_t held = HeldOutCount(count, percent);
    std::vector<size_t> indices;
    // Stretches of count / held samples, more than one each, so the middles differ.
    for (size_t k = 0; k < held; ++k) indices.push_back((2 * k + 1) * count / (2 * held));
    return indices;
}

SampleSplit SplitSamples(const std::vector<TrainingSample>& samples, int32_t percent) {
    const std::vector<size_t> held = HeldOutIndices(samples.size(), percent);
    SampleSplit split;
    size_t next = 0;  // the next held-out index to meet
    for (size_t i = 0; i < samples.size(); ++i) {
        // Needs the indices ascending and distinct, as HeldOutIndices gives them.
        const bool heldOut = next < held.size() && held[next] == i;
        (heldOut ? split.heldOut : split.trained).push_back(samples[i]);
        if (heldOut) ++next;
    }
    return split;
}
