/*
 * Copies the values and mean updates the network holds for its layers into plain structs; the
 * vector MeanUpdates returns is what ReadActivity takes as its second argument.
 */
#include "training/activity.h"

#include "Ondari/core.h"

NetworkActivity ReadActivity(const NeuralNetwork& nn, const std::vector<double>& meanUpdates) {
    NetworkActivity activity;
    activity.readAt = Clock::now();
    const std::vector<LayerLayout>& layers = nn.layout().layers;
    for (int i = 0; i < static_cast<int>(layers.size()); ++i) {
        if (layers[i].isInput) continue;
        const std::vector<double> values = nn.lastValues(i);
        LayerActivity layer;
        layer.layer = i;
        layer.values.assign(values.begin(), values.end());
        // An empty or short vector leaves hasUpdate false and meanUpdate at 0.0 instead of reading
        // past its end.
        layer.hasUpdate = static_cast<size_t>(i) < meanUpdates.size();
        if (layer.hasUpdate) layer.meanUpdate = meanUpdates[i];
        activity.layers.push_back(std::move(layer));
    }
    return activity;
}

std::vector<double> MeanUpdates(const NeuralNetwork& nn, double lr) {
    std::vector<double> updates(nn.layers().size(), 0.0);
    for (size_t i = 0; i < updates.size(); ++i) updates[i] = nn.lastMeanUpdate(static_cast<int>(i), lr);
    return updates;
}
