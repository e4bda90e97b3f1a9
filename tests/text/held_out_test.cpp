// Which samples the "Validation %" share holds out of a dataset.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "data/held_out.h"

namespace {

TEST(HeldOut, CountsAndIndicesForCountsAndShares) {
    const struct {
        size_t count;
        int32_t percent;
        std::vector<size_t> heldOut;
    } cases[] = {
        {0, 50, {}},
        {1, 90, {}},  // the one sample stays trained
        {2, 1, {1}},  // any share holds out one at least
        {2, 90, {1}},
        {3, 34, {1}},
        {7, 25, {1, 5}},
        {10, 0, {}},
        {10, 10, {5}},
        {10, 15, {2, 7}},  // 1.5 rounds up
        {10, 50, {1, 3, 5, 7, 9}},
        {10, 90, {0, 1, 2, 3, 5, 6, 7, 8, 9}},
        {30, 10, {5, 15, 25}},
        {30, 20, {2, 7, 12, 17, 22, 27}},
        {10, -5, {}},                            // below the field's bounds: none
        {10, 150, {0, 1, 2, 3, 5, 6, 7, 8, 9}},  // above: the largest share
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.count) + " samples, " + std::to_string(c.percent) + "%");
        EXPECT_EQ(HeldOutIndices(c.count, c.percent), c.heldOut);
        EXPECT_EQ(HeldOutCount(c.count, c.percent), c.heldOut.size());
    }
}

// Every count and share: the nearest count that leaves one sample trained,
// one held-out sample in each equal stretch of the set, and the same answer
// every time.
TEST(HeldOut, EverySplitIsSpreadAndLeavesOneTrained) {
    for (size_t count = 0; count <= 120; ++count) {
        for (int32_t percent = 0; percent <= kMaxValidationPercent; ++percent) {
            SCOPED_TRACE(std::to_string(count) + " samples, " + std::to_string(percent) + "%");
            const std::vector<size_t> held = HeldOutIndices(count, percent);
            ASSERT_EQ(held, HeldOutIndices(count, percent));
            if (count > 0) {
                ASSERT_LT(held.size(), count) << "one sample at least is trained";
            }
            if (percent == 0 || count < 2) {
                ASSERT_TRUE(held.empty());
                continue;
            }
            const double exact = count * percent / 100.0;
            const double wanted = std::min(std::max(std::floor(exact + 0.5), 1.0), count - 1.0);
            ASSERT_EQ(held.size(), static_cast<size_t>(wanted));
            // Stretch k starts at sample k x count / held (rounded down).
            for (size_t k = 0; k < held.size(); ++k) {
                ASSERT_GE(held[k], k * count / held.size()) << "index " << k;
                ASSERT_LT(held[k] * held.size(), (k + 1) * count) << "index " << k;
            }
        }
    }
}

TEST(HeldOut, SplitKeepsTheSetsOrderInBothGroups) {
    std::vector<TrainingSample> samples;
    for (int i = 0; i < 10; ++i) samples.push_back({"user " + std::to_string(i), "reply " + std::to_string(i)});
    const auto users = [](const std::vector<TrainingSample>& group) {
        std::string text;
        for (const TrainingSample& s : group) text += s.userText.substr(5);
        return text;
    };

    const SampleSplit half = SplitSamples(samples, 50);
    EXPECT_EQ(users(half.trained), "02468");
    EXPECT_EQ(users(half.heldOut), "13579");
    EXPECT_EQ(half.heldOut[0].aiText, "reply 1");

    const SampleSplit none = SplitSamples(samples, 0);
    EXPECT_EQ(users(none.trained), "0123456789");
    EXPECT_TRUE(none.heldOut.empty());
}

}  // namespace
