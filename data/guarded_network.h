#pragma once
// A network together with the lock that serialises its passes. The engine has
// no lock of its own, and the studio's one network is shared by the UI thread
// (chat replies, saving weights) and the background thread (training,
// evaluation): whoever runs a pass or touches the parameters holds the lock
// for exactly that, so the other side waits one pass at most.

#include <mutex>

class NeuralNetwork;

struct GuardedNetwork {
    NeuralNetwork& nn;
    std::mutex& passLock;

    // Runs f(nn) under the lock and returns what it returns.
    template <typename F>
    auto Pass(F&& f) const {
        std::lock_guard<std::mutex> hold(passLock);
        return f(nn);
    }
};
