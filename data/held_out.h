#pragma once
// The held-out share of a dataset ("Validation %"): samples that training
// leaves out, so that the replies measured on them show whether the network
// answers what it was not taught.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "data/dataset.h"

// The largest share: above it too little would be left to train on.
constexpr int32_t kMaxValidationPercent = 90;

// How many of `count` samples a share of `percent` (taken within 0 to
// kMaxValidationPercent) holds out: the nearest whole number, a half
// rounded up, at least one for any share above 0, and never all of them:
// one sample at least is trained.
size_t HeldOutCount(size_t count, int32_t percent);

// The indices of the held-out samples, ascending: the middle one of each of
// HeldOutCount equal stretches of the set, so that they come from all of it,
// and the same count and share always give the same ones.
std::vector<size_t> HeldOutIndices(size_t count, int32_t percent);

struct SampleSplit {
    std::vector<TrainingSample> trained;
    std::vector<TrainingSample> heldOut;
};

// The samples, each group in the set's order, parted by HeldOutIndices.
SampleSplit SplitSamples(const std::vector<TrainingSample>& samples, int32_t percent);
