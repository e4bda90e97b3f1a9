// The compute shader's modes, the mode field of its push constants: one per
// dispatch (shader.comp says what each computes), and the activations of its
// layer table. Included by the host and by
// the shader, so it is written in what C++ and GLSL share.
#ifndef ONDARI_SHADER_MODES_H
#define ONDARI_SHADER_MODES_H

#ifdef __cplusplus
#include <cstdint>
#define ONDARI_SHADER_UINT constexpr uint32_t
#else
#define ONDARI_SHADER_UINT const uint
#endif

ONDARI_SHADER_UINT MODE_FORWARD = 0u;       // a layer's values from its window
ONDARI_SHADER_UINT MODE_OUTPUT_ERROR = 1u;  // the output layer's errors from its values and the target
ONDARI_SHADER_UINT MODE_BACKWARD = 2u;      // the window's errors from the layer's
ONDARI_SHADER_UINT MODE_UPDATE = 3u;        // a layer's weights and biases from its errors and window
ONDARI_SHADER_UINT MODE_OUTPUT_STEP = 4u;   // modes 0 to 3 of the output layer in turn, in one workgroup
// Where the shader declares RUNS_SPREAD_MODES:
ONDARI_SHADER_UINT MODE_SCORES = 5u;           // the output layer's values, its rows' scores spread over the workgroups
ONDARI_SHADER_UINT MODE_SCORES_ERROR = 6u;     // mode 5, then mode 1
ONDARI_SHADER_UINT MODE_BACKWARD_ADD = 7u;     // mode 2 of some rows, added to the window's errors
ONDARI_SHADER_UINT MODE_UPDATE_BACKWARD = 8u;  // mode 3, and mode 2's sums from each subgroup's shares
// Where the shader declares RUNS_KEPT_UPDATES:
ONDARI_SHADER_UINT MODE_KEPT_UPDATE_FORWARD = 9u;  // mode 3 of the step before, from its kept window, then mode 0

// What a layer applies to its scores, as the layer table names it (the
// engine's Activation enum numbers them alike).
ONDARI_SHADER_UINT ACTIVATION_TANH = 0u;
ONDARI_SHADER_UINT ACTIVATION_RELU = 1u;
ONDARI_SHADER_UINT ACTIVATION_SIGMOID = 2u;
ONDARI_SHADER_UINT ACTIVATION_LINEAR = 3u;
ONDARI_SHADER_UINT ACTIVATION_SOFTMAX = 4u;

#undef ONDARI_SHADER_UINT

#endif
