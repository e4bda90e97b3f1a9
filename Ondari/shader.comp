#version 450
// The network's arithmetic, one mode per dispatch.
//
// Weight arrangement: row-major per layer block. The weight that neuron j of a
// layer gives to input k of its window is W[wOff + j * prevSize + k]; the bias
// of neuron j is B[bOff + j]. x_k = O[oOff + k] is input k of the window.
//
// Mode 0 (forward, one invocation per neuron j):
//   z_j = B[bOff + j] + sum_k W[j, k] * x_k
//   hidden layer: O[nextOOff + j] = tanh(z_j)
//   output layer (the layer whose range ends where O ends):
//     O[nextOOff + j] = exp(z_j - max z) / sum_i exp(z_i - max z), a softmax.
//     Every workgroup computes all of the layer's scores for the normalisation.
// Mode 1 (output error, one invocation per output neuron j):
//   E[nextOOff + j] = O[nextOOff + j] - T[j]
//   the gradient of the cross-entropy of the softmax against the target.
// Mode 2 (backward, one invocation per window input k):
//   E[oOff + k] = (1 - x_k * x_k) * sum_j W[j, k] * E[nextOOff + j]
//   (1 - x^2 is the derivative of tanh at its output x). The value overwrites
//   whatever E held: a layer read by several layers keeps the error sent by the
//   last one processed, i.e. its reader with the lowest index. Errors written
//   into input layers are never read.
// Mode 3 (update, one invocation per neuron j):
//   W[j, k] -= lr * E[nextOOff + j] * x_k
//   B[bOff + j] -= lr * E[nextOOff + j]
//
// lavapipe ends an invocation silently after 65535 loop iterations, so the long
// loops take several inputs per iteration.

layout(local_size_x = 256) in;

layout(push_constant) uniform TrainParams {
    uint mode;
    uint prevSize;
    uint nextSize;
    uint wOff;
    uint bOff;
    uint oOff;
    uint nextOOff;
    float lr;
} p;

layout(set = 0, binding = 0) buffer Weights { float W[]; };
layout(set = 0, binding = 1) buffer Biases { float B[]; };
layout(set = 0, binding = 2) buffer Values { float O[]; };
layout(set = 0, binding = 3) buffer Errors { float E[]; };
layout(set = 0, binding = 4) readonly buffer Target { float T[]; };

const uint GROUP = 256;
const float LOWEST = -3.402823466e38;

shared float groupMax[GROUP];
shared float groupSum[GROUP];

float rowDot(uint row, uint n, uint x) {
    float s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    uint k = 0;
    for (; k + 8 <= n; k += 8) {
        s0 += W[row + k] * O[x + k] + W[row + k + 4] * O[x + k + 4];
        s1 += W[row + k + 1] * O[x + k + 1] + W[row + k + 5] * O[x + k + 5];
        s2 += W[row + k + 2] * O[x + k + 2] + W[row + k + 6] * O[x + k + 6];
        s3 += W[row + k + 3] * O[x + k + 3] + W[row + k + 7] * O[x + k + 7];
    }
    for (; k < n; ++k) s0 += W[row + k] * O[x + k];
    return (s0 + s1) + (s2 + s3);
}

float score(uint j) {
    return B[p.bOff + j] + rowDot(p.wOff + j * p.prevSize, p.prevSize, p.oOff);
}

// tanh that stays finite for large |z| and is exactly +-1 once saturated.
float safeTanh(float z) {
    float t = exp(-2.0 * abs(z));
    return sign(z) * (1.0 - t) / (1.0 + t);
}

void forwardHidden(uint j) {
    if (j < p.nextSize) O[p.nextOOff + j] = safeTanh(score(j));
}

// Online softmax: each invocation folds the scores of neurons t, t+256, ...
// into a running (max, sum of exp), then the workgroup merges the pairs.
void forwardSoftmax(uint j) {
    uint t = gl_LocalInvocationID.x;
    float m = LOWEST, s = 0.0, own = 0.0;
    for (uint r = t; r < p.nextSize; r += GROUP) {
        float z = score(r);
        if (r == j) own = z;
        if (z > m) {
            s = s * exp(m - z) + 1.0;
            m = z;
        } else {
            s += exp(z - m);
        }
    }
    groupMax[t] = m;
    groupSum[t] = s;
    barrier();
    for (uint span = GROUP / 2; span > 0; span /= 2) {
        if (t < span) {
            float m2 = groupMax[t + span];
            float mm = max(m, m2);
            s = s * exp(m - mm) + groupSum[t + span] * exp(m2 - mm);
            m = mm;
            groupMax[t] = m;
            groupSum[t] = s;
        }
        barrier();
    }
    if (j < p.nextSize) O[p.nextOOff + j] = exp(own - groupMax[0]) / groupSum[0];
}

void outputError(uint j) {
    if (j < p.nextSize) E[p.nextOOff + j] = O[p.nextOOff + j] - T[j];
}

void backward(uint k) {
    if (k >= p.prevSize) return;
    uint w = p.wOff + k;
    float s0 = 0.0, s1 = 0.0;
    uint j = 0;
    for (; j + 2 <= p.nextSize; j += 2) {
        s0 += W[w + j * p.prevSize] * E[p.nextOOff + j];
        s1 += W[w + (j + 1) * p.prevSize] * E[p.nextOOff + j + 1];
    }
    if (j < p.nextSize) s0 += W[w + j * p.prevSize] * E[p.nextOOff + j];
    float x = O[p.oOff + k];
    E[p.oOff + k] = (1.0 - x * x) * (s0 + s1);
}

void update(uint j) {
    if (j >= p.nextSize) return;
    float g = p.lr * E[p.nextOOff + j];
    uint row = p.wOff + j * p.prevSize;
    uint k = 0;
    for (; k + 4 <= p.prevSize; k += 4) {
        W[row + k] -= g * O[p.oOff + k];
        W[row + k + 1] -= g * O[p.oOff + k + 1];
        W[row + k + 2] -= g * O[p.oOff + k + 2];
        W[row + k + 3] -= g * O[p.oOff + k + 3];
    }
    for (; k < p.prevSize; ++k) W[row + k] -= g * O[p.oOff + k];
    B[p.bOff + j] -= g;
}

void main() {
    uint id = gl_GlobalInvocationID.x;
    if (p.mode == 0) {
        if (p.nextOOff + p.nextSize == uint(O.length())) forwardSoftmax(id);
        else forwardHidden(id);
    } else if (p.mode == 1) {
        outputError(id);
    } else if (p.mode == 2) {
        backward(id);
    } else if (p.mode == 3) {
        update(id);
    }
}
