#pragma once
// The one clock that training, evaluation and replies time themselves with.

#include <chrono>

using Clock = std::chrono::steady_clock;

inline double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}
