#version 450
#extension GL_KHR_shader_subgroup_basic : require
#extension GL_KHR_shader_subgroup_shuffle : require
#extension GL_EXT_control_flow_attributes : require
#extension GL_GOOGLE_include_directive : require

#include "shader_modes.h"

// The network's arithmetic, one mode per dispatch.
//
// Weight arrangement: row-major per layer block. The weight that neuron j of a
// layer gives to input k of its window is W[wOff + j * prevSize + k]; the bias
// of neuron j is B[bOff + j]. x_k = O[oOff + k] is input k of the window.
//
// MODE_FORWARD (0, one invocation per neuron j):
//   z_j = B[bOff + j] + sum_k W[j, k] * x_k
//   hidden layer: O[nextOOff + j] = f(z_j), f the layer's activation in the
//     layer table (tanh, relu, sigmoid or the identity)
//   output layer (the layer whose range ends where O ends):
//     O[nextOOff + j] = exp(z_j - max z) / sum_i exp(z_i - max z), a softmax.
//     Every workgroup computes all of the layer's scores for the normalisation.
// MODE_OUTPUT_ERROR (1, one invocation per output neuron j):
//   E[nextOOff + j] = O[nextOOff + j] - T[j]
//   the gradient of the cross-entropy of the softmax against the target.
// MODE_BACKWARD (2, one invocation per window input k):
//   E[oOff + k] = f'(x_k) * sum_j W[j, k] * E[nextOOff + j]
//   where f' is the derivative of the activation of the layer that holds
//   x_k, written in terms of its output: 1 - x^2 for tanh, 1 or 0 for relu
//   (x > 0 or not), x (1 - x) for sigmoid, 1 for the identity and for an
//   input layer's values (whose errors nothing reads). The value overwrites
//   whatever E held: a layer read by several layers keeps the error sent by the
//   last one processed, i.e. its reader with the lowest index.
//   The first layer with parameters (bOff == 0) reads input layers only, and
//   nothing reads their errors, so for it MODE_BACKWARD writes nothing.
// MODE_UPDATE (3, one invocation per neuron j):
//   W[j, k] -= lr * E[nextOOff + j] * x_k
//   B[bOff + j] -= lr * E[nextOOff + j]
// MODE_OUTPUT_STEP (4, one workgroup, for the output layer of a training step):
//   modes 0, 1, 2 and 3 of the layer in turn, each over all of its neurons or
//   window inputs, with a workgroup barrier between them; the same arithmetic
//   in the same order as the four dispatches, in one. The host sees that a
//   shader runs it from specialization constant 1, RUNS_OUTPUT_STEP, which it
//   declares; a shader without that constant gets the four dispatches.
// Modes 5 to 8, which the host records where the shader declares
// specialization constant 2, RUNS_SPREAD_MODES, let the output layer's
// forward pass cost one score per neuron however large it is, and a layer
// span several weight windows (the host dispatches its rows window by window):
// MODE_SCORES (5, one invocation per output neuron j, of all of the layer's
//   rows or, dispatch by dispatch, of 64-row multiples of them):
//   O[nextOOff + j] = z_j, and each workgroup keeps the maximum and the sum of
//   exp(z - max) of its run of blocks of rows; the last of the layer's
//   workgroups to finish merges those sums and gives every neuron its softmax
//   value.
// MODE_SCORES_ERROR (6): mode 5, and the last workgroup also gives every
//   neuron its error, as mode 1.
// MODE_BACKWARD_ADD (7): mode 2 over the rows of the dispatch, its sums
//   added to the window's errors (which mode 2 of the layer's first rows
//   wrote) instead of replacing them.
// MODE_UPDATE_BACKWARD (8, the output layer, on the vector path, when its
//   window is one layer): mode 3, and while each weight is read for it, its
//   share of mode 2's sum: each subgroup adds sum_j W[j, k] * E[nextOOff + j]
//   over its rows to a partial sum of its own per window input k (kept in E
//   past the softmax sums; the host zeroes them before the step). Every
//   chunk of the window is visited, zero or not, since the sums need every
//   input. The last workgroup to finish then gives the window's errors as
//   mode 2 does: E[oOff + k] = f'(x_k) * the sum of the partial sums of k.
// The output step sums its softmax block by block in the same way, so that
// a forward pass and a step give the same outputs to the bit.
// Mode 9, which the host records where the shader declares specialization
// constant 4, RUNS_KEPT_UPDATES, lets a layer fed by input layers alone
// leave its update to its next forward pass, which reads its weights
// anyway. The step before kept its window in the value buffer past the
// values (value v at float 4 * ((O.length() + 3) / 4) + v of the value
// view; only the views reach it) and its errors in E:
// MODE_KEPT_UPDATE_FORWARD (9, one invocation per neuron j): mode 3 with
//   the kept window and lr the kept step's rate, then mode 0 with the
//   weights and bias it wrote, over the chunks that are non-zero in either
//   window: to the bit what the two dispatches give.
// The sums run in single precision; their order is not specified. Modes 0
// and 3 run over the first valueExtent inputs only: the host sets it (a
// multiple of 4, or prevSize) past the last input that may be non-zero, and
// a zero input adds nothing to a sum and changes no weight. A shader whose
// push-constant block ends at lr computes the same over all prevSize inputs.
//
// The layer table (binding 6) holds per layer, in list order, its first
// value in O and its activation (ACTIVATION_*); the host writes it when it
// builds the network. A layer's activation is found from where its values
// start. A shader without RUNS_ACTIVATIONS (specialization constant 3)
// applies tanh to every hidden layer, and the host then builds no network
// that asks for another.
//
// Bindings: storage buffers 0 W, 1 B, 2 O, 3 E, 4 T, 6 the layer table, and 5, an array of two
// RGBA32F uniform texel buffers: element 0 the weight buffer again (texel i
// = W[4i .. 4i+3]), element 1 the value buffer again (texel i = O[4i ..
// 4i+3]). W and its texels are the window of the weight buffer that holds
// the dispatch's layer (a device binds at most maxStorageBufferRange bytes
// of a storage buffer), and wOff counts from the window's start. The host sets specialization constant 0, TEXELS, when they view
// all of W and O; weights and the vector paths' windows are then read
// through them, and written only through the storage buffers. Otherwise (a
// device whose texel buffers cannot hold them) both elements hold a
// one-texel placeholder and every access uses bindings 0 to 4.
//
// Why it is written this way: on lavapipe (the CPU driver) a subgroup is one
// 8-lane vector, and a workgroup runs on one thread, one subgroup after the
// other. Both sides of every branch run, masked; a loop stops once no lane is
// left in it, but runs its body at least once. Every storage-buffer access is
// a loop over the lanes with a bounds check per component, while a texel
// fetch is one branch-free gather and shuffles cost next to nothing. So:
// - weights and windows are read as texel vec4s where the device allows
//   it (a window load from the storage buffer costs as much as many weight
//   fetches; bench/RESULTS.md has the figures behind these choices);
// - modes 0 and 3 give each subgroup 8 rows that all of its lanes work on
//   (lane l takes vec4 l of each 8-vec4 chunk of the window), so a window
//   vec4 is loaded once per 8 rows and a fetch reads 8 consecutive vec4s
//   (16 rows keep more sums than the CPU has vector registers);
// - modes 0 and 3 first list, per workgroup, the 32-value chunks of the
//   window's first valueExtent values that hold a non-zero value and loop
//   over those only (a chat-sized window of the default network is mostly
//   zeros): an exact zero adds nothing to a sum and changes no weight, so
//   the result is the same;
// - a workgroup has 64 invocations, not more: a layer of 512 neurons then
//   spreads over 8 workgroups, i.e. 8 threads, rather than 2, in the
//   forward and update dispatches that are most of a step; each workgroup
//   lists the chunks anew, which costs little next to the rows;
// - the code is kept short, since all of it runs (masked) in every dispatch,
//   and the paths a dispatch does not run fetch texel 0 only (fetches are not
//   masked, and spread ones would miss the cache).
// The vector paths need 8-lane subgroups, windows of at most 196608 values,
// and rows, window and blocks that start on a multiple of 4 floats; other
// layers (and devices) take plain loops with the same arithmetic.
// lavapipe also ends an invocation silently after 65535 loop iterations in
// all, so long loops take many inputs per iteration, and small fixed loops
// are unrolled or spelled out.
// lavapipe keeps each subgroup's registers (every value a loop carries or an
// if merges, 32 bytes a float) in one block per workgroup: 8 subgroups. The
// shader stays well below 128 KiB of it. Beyond that ThreadSanitizer's
// allocator maps and unmaps that block for every workgroup, which slows the
// sanitizer runs of the training tests down; hence the scalar sums of the
// plain paths and the selects instead of branches.

layout(local_size_x = 64) in;

layout(push_constant) uniform TrainParams {
    uint mode;
    uint prevSize;
    uint nextSize;
    uint wOff;
    uint bOff;
    uint oOff;
    uint nextOOff;
    float lr;
    uint valueExtent;
} p;

// Set by the host: whether binding 5 views the whole weight and value buffers.
layout(constant_id = 0) const bool TEXELS = true;
// Declared so that the host sees that this shader runs MODE_OUTPUT_STEP.
layout(constant_id = 1) const bool RUNS_OUTPUT_STEP = true;
// Declared so that the host sees that this shader runs modes 5 to 8.
layout(constant_id = 2) const bool RUNS_SPREAD_MODES = true;
// Declared so that the host sees that this shader applies the layer table's activations.
layout(constant_id = 3) const bool RUNS_ACTIVATIONS = true;
// Declared so that the host sees that this shader runs mode 9.
layout(constant_id = 4) const bool RUNS_KEPT_UPDATES = true;

// The vec4 views alias the float views of the same buffers. A path writes a
// buffer through one view only, and never a range it reads through another
// in the same dispatch; the weights are the exception: read through the
// texel view (when the host chose it) and written through W4/W, each weight
// read before its one write.
layout(set = 0, binding = 0) buffer Weights { float W[]; };
layout(set = 0, binding = 0) buffer Weights4 { vec4 W4[]; };
// The weight and value buffers again, as RGBA32F uniform texel buffers:
// texel i of element 0 is W4[i], of element 1 O4[i]. Without TEXELS they
// hold a placeholder that is never read.
layout(set = 0, binding = 5) uniform samplerBuffer Texels[2];
const int WEIGHT_TEXELS = 0;
const int VALUE_TEXELS = 1;
layout(set = 0, binding = 1) buffer Biases { float B[]; };
layout(set = 0, binding = 2) buffer Values { float O[]; };
layout(set = 0, binding = 2) buffer Values4 { vec4 O4[]; };
// Coherent: the last workgroup of mode 5 reads what the others wrote in the
// same dispatch.
layout(set = 0, binding = 3) coherent buffer Errors { float E[]; };
layout(set = 0, binding = 3) coherent buffer ErrorCounts { uint EU[]; };
layout(set = 0, binding = 3) coherent buffer Errors4 { vec4 E4[]; };
layout(set = 0, binding = 2) coherent buffer CoherentValues { float OC[]; };
layout(set = 0, binding = 4) readonly buffer Target { float T[]; };
layout(set = 0, binding = 6) readonly buffer LayerTable { uvec2 layerTable[]; };  // first value, activation

const uint GROUP = 64;
const uint LANES = 8;
const uint CHUNK = LANES;  // vec4s per chunk: one per lane
const uint LIST_CAP = 6144;  // the longest window the vector path takes: 196608 values
// An invocation marks the chunks it scans in one uint: a round of the listing
// scans up to 32 chunks per invocation.
const uint ROUND = 32 * GROUP;
const float LOWEST = -3.402823466e38;

shared uint chunkList[LIST_CAP];
shared uint subgroupCounts[GROUP];
shared float subgroupMax[GROUP];
shared float subgroupSum[GROUP];

// Past the values, E holds the output layer's softmax bookkeeping, whose
// header the host writes when it builds the network: a count of the
// workgroups that have finished their scores (which the last resets), the
// layer's number of blocks of GROUP rows, its first value, the number of
// workgroups its dispatches of mode 5 have in all, and the partial sets of
// mode 8; then the maximum and the sum of exp(score - maximum) of each block
// (a workgroup keeps its run's at its first block, and sums of nothing at
// the others).
uint bookkeeping() { return uint(O.length()); }
uint outputBlocks() { return EU[bookkeeping() + 1]; }
uint outputFirstValue() { return EU[bookkeeping() + 2]; }
uint scoreWorkgroups() { return EU[bookkeeping() + 3]; }
uint partialSets() { return EU[bookkeeping() + 4]; }
uint blockSumsAt(uint b) { return bookkeeping() + 8 + 2 * b; }
// The partial sums of MODE_UPDATE_BACKWARD, after the block sums, in vec4s:
// set s (a subgroup of a workgroup) holds one per input of the window.
uint partialSums4() { return (blockSumsAt(uint(O.length()) / GROUP + 1) + 3) / 4; }
uint partialSetOfSubgroup() { return gl_WorkGroupID.x * gl_NumSubgroups + gl_SubgroupID; }

uint listLength = 0;
uint phase = 0;           // set by main: the mode being computed (one of 0 to 3)
bool vectorPath = false;  // set by main: whether the layer takes the vector paths
bool listing = false;     // set by main: whether this dispatch lists the window's chunks
bool adding = false;      // set by main: whether mode 2 adds to the window's errors
bool sharing = false;     // set by main: whether mode 3 keeps the shares of mode 2 (MODE_UPDATE_BACKWARD)
bool keeping = false;     // set by main: whether mode 0 first applies the kept update (mode 9)

// Whether this dispatch runs `mode` on the vector (or plain) path. lavapipe
// runs the code of every path, masked. Texel fetches are not masked: a path
// that is not running keeps its weight indices at 0, since fetches spread
// over the weights would miss the cache in every dispatch.
bool running(uint mode, bool vector) { return phase == mode && vectorPath == vector; }

// Selects rather than branches: once specialized, lavapipe drops the unused
// read either way, but a branch leaves a register behind at every call.
vec4 weights4(uint i) { return mix(W4[i], texelFetch(Texels[WEIGHT_TEXELS], int(i)), bvec4(TEXELS)); }
float weightAt(uint i) { return mix(W[i], texelFetch(Texels[WEIGHT_TEXELS], int(i >> 2))[i & 3u], TEXELS); }

uint windowVec4s() { return p.prevSize / 4; }
// The chunks that may hold a non-zero value: those of the leading
// valueExtent values (the rest of the window is zero).
uint chunkCount() { return (p.valueExtent / 4 + CHUNK - 1) / CHUNK; }

bool vectorPathFits() {
    return gl_SubgroupSize == LANES && (p.prevSize & 3u) == 0 && (p.wOff & 3u) == 0 && (p.oOff & 3u) == 0 &&
           windowVec4s() <= LIST_CAP * CHUNK;
}

// tanh that stays finite for large |z| and is exactly +-1 once saturated.
float safeTanh(float z) {
    float t = exp(-2.0 * abs(z));
    return sign(z) * (1.0 - t) / (1.0 + t);
}

// The activation of the layer holding value v: the last in the table whose
// first value is not past v.
uint activationAt(uint v) {
    if (!RUNS_ACTIVATIONS) return ACTIVATION_TANH;
    uint lo = 0, hi = uint(layerTable.length());
    while (hi - lo > 1) {
        uint mid = (lo + hi) / 2;
        if (layerTable[mid].x <= v) lo = mid;
        else hi = mid;
    }
    return layerTable[lo].y;
}

// A hidden layer's value from its score z. Selects, as below.
float activate(float z, uint activation) {
    float y = safeTanh(z);
    y = activation == ACTIVATION_RELU ? max(z, 0.0) : y;
    y = activation == ACTIVATION_SIGMOID ? 1.0 / (1.0 + exp(-z)) : y;
    return activation == ACTIVATION_LINEAR ? z : y;
}

// The activation's derivative at the score that gave the value y.
float slope(float y, uint activation) {
    float d = 1.0 - y * y;
    d = activation == ACTIVATION_RELU ? (y > 0.0 ? 1.0 : 0.0) : d;
    d = activation == ACTIVATION_SIGMOID ? y * (1.0 - y) : d;
    return activation == ACTIVATION_LINEAR || activation == ACTIVATION_SOFTMAX ? 1.0 : d;
}

// ---- vector path: lists of the window's non-zero chunks ---------------------

// Vec4 v of the window, clamped to the window: fetches are not masked, so
// the masked runs of a loop must stay inside the view too. Texel 0 when
// this dispatch does not list the window.
vec4 window4(uint v) {
    uint i = listing ? p.oOff / 4 + min(v, windowVec4s() - 1) : 0;
    return mix(O4[i], texelFetch(Texels[VALUE_TEXELS], int(i)), bvec4(TEXELS));
}

// The first texel of the kept windows in the value view: the one after the
// values' last.
uint keptTexels() { return (uint(O.length()) + 3) / 4; }

// Vec4 v of the window that the step before kept, clamped as window4; texel
// 0 unless this dispatch applies the kept update (the host records it only
// with TEXELS).
vec4 keptWindow4(uint v) {
    uint i = keeping ? keptTexels() + p.oOff / 4 + min(v, windowVec4s() - 1) : 0;
    return texelFetch(Texels[VALUE_TEXELS], int(i));
}

// Whether chunk c holds a non-zero value, in the window or in the kept one.
bool chunkHasNonZero(uint c) {
    bvec4 found = bvec4(false);
    uint end = min((c + 1) * CHUNK, windowVec4s());
    for (uint v = c * CHUNK; v < end; ++v) found = bvec4(uvec4(found) | uvec4(notEqual(window4(v), vec4(0.0))));
    // A loop of its own, which runs (masked) once where nothing is kept.
    uint keptEnd = keeping ? end : c * CHUNK;
    for (uint v = c * CHUNK; v < keptEnd; ++v)
        found = bvec4(uvec4(found) | uvec4(notEqual(keptWindow4(v), vec4(0.0))));
    return any(found);
}

uint subgroupInclusiveSum(uint v) {
    uint lane = gl_SubgroupInvocationID;
    for (uint d = 1; d < LANES; d *= 2) {
        uint other = subgroupShuffle(v, lane >= d ? lane - d : lane);
        if (lane >= d) v += other;
    }
    return v;
}

// Lists, in ascending order, the chunks of the window that hold a non-zero
// value. Each invocation scans a run of chunks; a prefix sum places its finds.
// Every invocation of the workgroup must call it.
void listNonZeroChunks() {
    uint n = chunkCount();
    uint listed = 0;
    for (uint base = 0; base < n; base += ROUND) {
        uint m = min(n - base, ROUND);
        uint per = (m + GROUP - 1) / GROUP;
        uint first = base + min(gl_LocalInvocationID.x * per, m), end = min(first + per, base + m);
        uint bits = 0;
        for (uint c = first; c < end; ++c)
            if (chunkHasNonZero(c)) bits |= 1u << (c - first);

        uint count = bitCount(bits);
        uint inclusive = subgroupInclusiveSum(count);
        if (gl_SubgroupInvocationID == LANES - 1) subgroupCounts[gl_SubgroupID] = inclusive;
        barrier();
        uint before = 0, total = 0;
        for (uint s = 0; s < gl_NumSubgroups; ++s) {
            uint v = subgroupCounts[s];
            if (s < gl_SubgroupID) before += v;
            total += v;
        }
        uint at = listed + before + inclusive - count;
        while (bits != 0) {
            chunkList[at++] = first + uint(findLSB(bits));
            bits &= bits - 1;
        }
        listed += total;
        barrier();  // the counts have been read before the next round writes them
    }
    listLength = listed;
}

// Listed chunk i: its first vec4 (returned), the number of its vec4s inside
// the window, and this lane's vec4 of it (zero past the window's end). When
// every chunk is listed, chunk i is listed chunk i, and the list's load (a
// loop over the lanes, like every shared or buffer access) is left out.
uint listedChunk(uint i, out uint count, out vec4 x) {
    uint chunk = i;
    if (listLength != chunkCount()) chunk = chunkList[i];
    uint first = chunk * CHUNK;
    count = min(CHUNK, windowVec4s() - first);
    uint lane = gl_SubgroupInvocationID;
    x = window4(first + lane);
    if (lane >= count) x = vec4(0.0);
    return first;
}

// The vector paths of modes 0 and 3 give each subgroup ROWS consecutive rows
// of a block of GROUP rows (the subgroups past the layer idle), and all of
// its lanes work on each row: lane l takes vec4 l of every listed chunk. So
// each window vec4 is loaded once per ROWS rows, and each weight fetch reads
// 8 consecutive vec4s of one row.
const uint ROWS = 8;
const uint BLOCKS = ROWS / LANES;  // rows per lane once the row sums are formed

// The rows of the block starting at row `block` that this subgroup takes in
// `mode`: the first (returned), the offset of the layer's last row from it,
// and whether there is any (none unless the dispatch runs `mode`).
uint subgroupRows(uint block, uint mode, out uint lastOffset, out bool busy) {
    uint first = gl_SubgroupID * ROWS, row0 = block + first;
    busy = running(mode, true) && first < GROUP && row0 < p.nextSize;
    lastOffset = p.nextSize - 1 - min(row0, p.nextSize - 1);
    return row0;
}

// The vec4s of a row (returned in rowVec4s) and the first vec4 of row row0
// in the weight view; 0 for a subgroup that is not busy, so that its fetches
// stay at texel 0.
uint rowStart(uint row0, bool busy, out uint rowVec4s) {
    rowVec4s = busy ? windowVec4s() : 0;
    return busy ? p.wOff / 4 + row0 * rowVec4s : 0;
}

// Lane l: the error of row row0 + l + LANES * b in e[b] (the last row's past
// the layer).
void rowErrors(uint row0, out float e[BLOCKS]) {
    uint lane = gl_SubgroupInvocationID;
    [[unroll]] for (uint b = 0; b < BLOCKS; ++b) e[b] = E[p.nextOOff + min(row0 + lane + LANES * b, p.nextSize - 1)];
}

// The sum over the subgroup's 8 lanes, in every lane. Spelled out: a loop
// here would not be unrolled and would count against lavapipe's iteration limit.
float laneSum(float v) {
    v += subgroupShuffleXor(v, 1);
    v += subgroupShuffleXor(v, 2);
    return v + subgroupShuffleXor(v, 4);
}

// Mode 9 on the vector path: the kept update of the rows row0 ..
// row0 + ROWS - 1, as updateVec computes it from the kept window, and their
// sums over the window added to acc as rowDots adds them, from the weights
// it writes (in registers: no write is read back). Two rows an iteration, as
// updateVec.
void keptUpdateDots(uint row0, uint lastOffset, bool busy, inout float acc[ROWS]) {
    uint lane = gl_SubgroupInvocationID;
    uint rowVec4s;
    uint rowBase = rowStart(row0, busy, rowVec4s);
    float e[BLOCKS];
    rowErrors(row0, e);
    uint chunks = busy ? listLength : 0;
    for (uint i = 0; i < chunks; ++i) {
        uint count;
        vec4 x;
        uint first = listedChunk(i, count, x);
        vec4 kept = lane < count ? keptWindow4(first + lane) : vec4(0.0);
        uint w = rowBase + first + min(lane, count - 1);
        [[dont_unroll]] for (uint r0 = 0; r0 < ROWS; r0 += 2) {
            [[unroll]] for (uint c = 0; c < 2; ++c) {
                uint r = r0 + c;
                uint at = w + min(r, lastOffset) * rowVec4s;
                float er = r <= lastOffset ? subgroupShuffle(e[r / LANES], r % LANES) : 0.0;
                vec4 weight = weights4(at) - p.lr * er * kept;
                if (lane < count && r <= lastOffset) W4[at] = weight;
                float d = dot(weight, x);
                [[unroll]] for (uint q = 0; q < ROWS; ++q) acc[q] = q == r ? acc[q] + d : acc[q];
            }
        }
    }
}

// sum_k W[row, k] * x_k for the rows row0 .. row0 + ROWS - 1 over the listed
// chunks (rows past the layer repeat its last row); lane l returns that of
// row row0 + l + LANES * b in z[b].
void rowDots(uint row0, uint lastOffset, bool busy, out float z[BLOCKS]) {
    uint lane = gl_SubgroupInvocationID;
    uint rowVec4s;
    uint rowBase = rowStart(row0, busy, rowVec4s);
    float acc[ROWS];
    [[unroll]] for (uint r = 0; r < ROWS; ++r) acc[r] = 0.0;
    uint chunks = busy && !keeping ? listLength : 0;
    for (uint i = 0; i < chunks; ++i) {
        uint count;
        vec4 x;
        // Past the window's end x is zero: a lane there stays in the row.
        uint w = rowBase + listedChunk(i, count, x) + min(lane, count - 1);
        [[unroll]] for (uint r = 0; r < ROWS; ++r) acc[r] += dot(weights4(w + min(r, lastOffset) * rowVec4s), x);
    }
    keptUpdateDots(row0, lastOffset, busy && keeping, acc);
    [[unroll]] for (uint r = 0; r < ROWS; ++r) {
        float sum = laneSum(acc[r]);
        if (lane == r % LANES) z[r / LANES] = sum;
    }
}

shared float blockDots[GROUP];

// sum_k W[block + t, k] * x_k for invocation t, on the vector path: the
// subgroups form the block's row sums and hand them over in shared memory.
// Every invocation of the workgroup must call it.
float blockRowDot(uint block) {
    uint lastOffset;
    bool busy;
    uint row0 = subgroupRows(block, MODE_FORWARD, lastOffset, busy);
    float z[BLOCKS];
    rowDots(row0, lastOffset, busy, z);
    barrier();  // the previous block's sums have been read
    uint first = row0 - block + gl_SubgroupInvocationID;
    [[unroll]] for (uint b = 0; b < BLOCKS; ++b)
        if (busy) blockDots[first + LANES * b] = z[b];
    barrier();
    return blockDots[gl_LocalInvocationID.x];
}

// Each weight is fetched (through the texel view when there is one) and then
// written once, by the same lane, so no write is read back in the dispatch.
void updateVec(uint j, uint block) {
    uint lane = gl_SubgroupInvocationID;
    uint lastOffset;
    bool busy;
    uint row0 = subgroupRows(block, MODE_UPDATE, lastOffset, busy);
    uint rowVec4s;
    uint rowBase = rowStart(row0, busy, rowVec4s);
    float e[BLOCKS];
    rowErrors(row0, e);
    uint shares = partialSums4() + partialSetOfSubgroup() * windowVec4s();
    uint chunks = busy ? listLength : 0;
    for (uint i = 0; i < chunks; ++i) {
        uint count;
        vec4 x;
        uint first = listedChunk(i, count, x);
        uint w = rowBase + first + min(lane, count - 1);
        vec4 share = vec4(0.0);
        // Two rows an iteration: the stores' code is long and runs (masked) in
        // every dispatch, so it appears twice only. The iterations, about
        // ROWS / 2 + 1 per chunk, stay within lavapipe's limit.
        [[dont_unroll]] for (uint r0 = 0; r0 < ROWS; r0 += 2) {
            [[unroll]] for (uint c = 0; c < 2; ++c) {
                uint r = r0 + c;
                uint at = w + min(r, lastOffset) * rowVec4s;
                float er = r <= lastOffset ? subgroupShuffle(e[r / LANES], r % LANES) : 0.0;
                vec4 weight = weights4(at);
                share += weight * er;
                if (lane < count && r <= lastOffset) W4[at] = weight - p.lr * er * x;
            }
        }
        if (sharing && lane < count) E4[shares + first + lane] += share;
    }
    if (j < p.nextSize) B[p.bOff + j] -= p.lr * E[p.nextOOff + j];
}

// One invocation per window input k; the subgroup's 8 lanes hold inputs
// k0 .. k0+7. Lane l streams rows 4b + l/2 (b = 0, 1, ...), loading the vec4
// of inputs k0 + 4(l%2) .. +3 of each, and keeps its own partial sums; a final
// exchange adds up the four lanes that share each input.
void backwardVec(uint k) {
    uint lane = gl_SubgroupInvocationID;
    uint k0 = k - lane;
    bool mine = k < p.prevSize;
    uint at = p.oOff + min(k, p.prevSize - 1);
    float d = slope(O[at], activationAt(at));

    uint rowOfLane = lane / 2;
    // Past the window's end a lane reads the first half again, never the next row.
    uint part = k0 + 4 * (lane % 2) < p.prevSize ? lane % 2 : 0;
    // A subgroup past the window leaves at once; so does the first layer (see main).
    bool live = running(MODE_BACKWARD, true) && p.bOff != 0 && k0 < p.prevSize;
    uint w = live ? (p.wOff + k0) / 4 + part : 0;
    uint rowVec4s = live ? windowVec4s() : 0;
    uint last = p.nextSize - 1;
    vec4 acc = vec4(0.0);
    uint rows = live ? p.nextSize : 0;
    for (uint r0 = 0; r0 < rows; r0 += 32) {
        // Lane l holds the errors of rows r0 + 4l .. +3 (zero past the layer);
        // load b reads rows r0 + 4b .. +3, whose errors lane b holds.
        vec4 e;
        for (uint c = 0; c < 4; ++c) {
            uint row = r0 + 4 * lane + c;
            float error = E[p.nextOOff + min(row, last)];  // loaded, then selected: no branch
            e[c] = row < p.nextSize ? error : 0.0;
        }
        for (uint b = 0; b < 8; ++b)
            acc += weights4(w + min(r0 + 4 * b + rowOfLane, last) * rowVec4s) * subgroupShuffle(e, b)[rowOfLane];
    }
    // Input k0 + 4*h + c sits in component c of lanes h, h+2, h+4, h+6.
    uint h = lane / 4;
    vec4 sum = subgroupShuffle(acc, h) + subgroupShuffle(acc, h + 2) + subgroupShuffle(acc, h + 4) +
               subgroupShuffle(acc, h + 6);
    if (mine) E[p.oOff + k] = d * sum[lane % 4] + (adding ? E[p.oOff + k] : 0.0);
}

// ---- plain path, for layers whose rows or window are not vec4-aligned -------
// Four inputs per iteration; past the end an index stays on the last input
// and its value counts as 0.

// Value i as the step before kept it (mode 9); texel 0 otherwise.
float keptValueAt(uint i) {
    uint f = keeping ? keptTexels() * 4 + i : 0;
    return texelFetch(Texels[VALUE_TEXELS], int(f >> 2))[f & 3u];
}

// Values k .. k+3 of the window from `at` on, or with kept of the kept one.
vec4 valuesFrom(uint at, uint k, uint n, bool kept) {
    uvec4 i = min(uvec4(k) + uvec4(0, 1, 2, 3), uvec4(n - 1));
    vec4 v = kept ? vec4(keptValueAt(at + i.x), keptValueAt(at + i.y), keptValueAt(at + i.z), keptValueAt(at + i.w))
                  : vec4(O[at + i.x], O[at + i.y], O[at + i.z], O[at + i.w]);
    return mix(vec4(0.0), v, lessThan(uvec4(k) + uvec4(0, 1, 2, 3), uvec4(n)));
}

// sum_k W[row, k] * x_k over the first n inputs (0 for an invocation past
// the layer's end); with update, first W[row, k] -= g * x_k, x_k from the
// kept window in mode 9, and the sum from the weights written. One
// loop serves every mode so that the code, all of which runs in every
// dispatch, stays short; `mode` is the one the caller serves.
float plainRow(uint row, uint n, bool update, float g, uint mode) {
    bool live = running(mode, false);
    uint w = live ? p.wOff + row * p.prevSize : 0;
    float acc = 0.0;
    // A path that is not running loops over nothing: lavapipe runs a skipped
    // loop until its own condition ends it.
    uint end = live ? n : 0;
    for (uint k = 0; k < end; k += 4) {
        uvec4 i = min(uvec4(k) + uvec4(0, 1, 2, 3), uvec4(n - 1));
        vec4 x = valuesFrom(p.oOff, k, n, false);
        vec4 v = vec4(weightAt(w + i.x), weightAt(w + i.y), weightAt(w + i.z), weightAt(w + i.w));
        if (update) {
            v -= g * (keeping ? valuesFrom(p.oOff, k, n, true) : x);
            W[w + k] = v.x;
            if (k + 1 < n) W[w + k + 1] = v.y;
            if (k + 2 < n) W[w + k + 2] = v.z;
            if (k + 3 < n) W[w + k + 3] = v.w;
        }
        acc += dot(v, x);
    }
    return acc;
}

void updatePlain(uint j) {
    if (j >= p.nextSize) return;
    float g = p.lr * E[p.nextOOff + j];
    plainRow(j, p.valueExtent, true, g, MODE_UPDATE);
    B[p.bOff + j] -= g;
}

void backwardPlain(uint k) {
    if (k >= p.prevSize) return;
    float acc = 0.0;
    bool live = running(MODE_BACKWARD, false) && p.bOff != 0;
    uint n = live ? p.nextSize : 0, w = live ? p.wOff + k : 0, P = live ? p.prevSize : 0;
    for (uint j = 0; j < n; j += 4) {
        uvec4 r = min(uvec4(j) + uvec4(0, 1, 2, 3), uvec4(n - 1));
        vec4 e = vec4(E[p.nextOOff + r.x], E[p.nextOOff + r.y], E[p.nextOOff + r.z], E[p.nextOOff + r.w]);
        e = mix(vec4(0.0), e, lessThan(uvec4(j) + uvec4(0, 1, 2, 3), uvec4(n)));
        acc += dot(vec4(weightAt(w + r.x * P), weightAt(w + r.y * P), weightAt(w + r.z * P), weightAt(w + r.w * P)), e);
    }
    E[p.oOff + k] = slope(O[p.oOff + k], activationAt(p.oOff + k)) * acc + (adding ? E[p.oOff + k] : 0.0);
}

// ---- modes ----------------------------------------------------------------

// Folds (m2, s2), a maximum and the sum of exp(score - m2) of some scores,
// into (m, s).
void merge(inout float m, inout float s, float m2, float s2) {
    float top = max(m, m2);
    s = s * exp(m - top) + s2 * exp(m2 - top);
    m = top;
}


// (m, s) merged over the whole workgroup, in every invocation. Every
// invocation of the workgroup must call it.
void workgroupMerge(inout float m, inout float s) {
    for (uint d = 1; d < gl_SubgroupSize; d *= 2) merge(m, s, subgroupShuffleXor(m, d), subgroupShuffleXor(s, d));
    barrier();  // an earlier merge has read the shared sums
    subgroupMax[gl_SubgroupID] = m;
    subgroupSum[gl_SubgroupID] = s;
    barrier();
    m = LOWEST;
    s = 0.0;
    for (uint g = 0; g < gl_NumSubgroups; ++g) merge(m, s, subgroupMax[g], subgroupSum[g]);
}

shared bool lastOfLayer;

// Whether this workgroup is the last of `workgroups` to finish (the output
// layer's, in mode 5 or 8); it then sees all of their writes. The last resets
// the count. Every invocation must call it.
bool lastToFinish(uint workgroups) {
    memoryBarrierBuffer();
    barrier();
    if (gl_LocalInvocationID.x == 0) lastOfLayer = atomicAdd(EU[bookkeeping()], 1u) == workgroups - 1;
    barrier();
    memoryBarrierBuffer();
    return lastOfLayer;
}

// With live, the output layer's values from all of its scores and blocks'
// sums, and with withError its errors; the invocations take neurons t,
// t+GROUP, ... Every invocation of the workgroup must call it. (lavapipe runs
// a loop that a branch skips until its own condition ends it, so a workgroup
// that does not normalise runs the loops over nothing.)
void normaliseOutput(bool live, bool withError) {
    memoryBarrierBuffer();
    barrier();  // the scores and sums of this workgroup are written
    uint t = gl_LocalInvocationID.x;
    uint blocks = live ? outputBlocks() : 0, first = outputFirstValue();
    float m = LOWEST, s = 0.0;
    for (uint b = t; b < blocks; b += GROUP) merge(m, s, E[blockSumsAt(b)], E[blockSumsAt(b) + 1]);
    workgroupMerge(m, s);
    uint n = live ? uint(O.length()) - first : 0;
    for (uint row = t; row < n; row += GROUP) {
        float value = exp(OC[first + row] - m) / s;
        OC[first + row] = value;
        if (withError) E[first + row] = value - T[row];
    }
    if (live && t == 0) EU[bookkeeping()] = 0;
}

// Mode 8's last workgroup: the errors of the window's layer from every
// subgroup's shares. Every invocation of the workgroup must call it.
void gatherWindowErrors() {
    bool live = lastToFinish(gl_NumWorkGroups.x);
    uint sets = live ? partialSets() : 0, base = partialSums4() * 4;
    uint n = live ? p.prevSize : 0;
    uint activation = activationAt(p.oOff);
    for (uint k = gl_LocalInvocationID.x; k < n; k += GROUP) {
        float sum = 0.0;
        for (uint s = 0; s < sets; ++s) sum += E[base + s * p.prevSize + k];
        E[p.oOff + k] = slope(O[p.oOff + k], activation) * sum;
    }
    if (live && gl_LocalInvocationID.x == 0) EU[bookkeeping()] = 0;
}

// MODE_OUTPUT_ERROR for output neuron j (below the layer's size).
void outputError(uint j) { E[p.nextOOff + j] = O[p.nextOOff + j] - T[j]; }

// Modes 2 and 3 for window input k and neuron j of the workgroup's block.
void backward(uint k, bool vec) {
    if (vec) backwardVec(k);
    else backwardPlain(k);
}
void update(uint j, uint block, bool vec) {
    if (vec) updateVec(j, block);
    else updatePlain(j);
}

// The blocks of GROUP rows that this workgroup computes in `mode`: the host
// dispatches at most one workgroup per block, and each takes an equal run of
// them (at most one fewer), since a workgroup's own cost on lavapipe is that
// of many rows. Returns the first block; none unless the dispatch runs `mode`.
uint workgroupBlocks(uint mode, out uint count) {
    uint blocks = (p.nextSize + GROUP - 1) / GROUP, groups = gl_NumWorkGroups.x;
    uint per = blocks / groups, extra = blocks % groups, w = gl_WorkGroupID.x;
    uint first = w * per + min(w, extra);
    count = phase == mode ? per + (w < extra ? 1 : 0) : 0;
    return first;
}

// A hidden layer's neurons from their scores. The output layer's scores are
// folded into one running (max, sum of exp) per invocation, which the
// workgroup merges and keeps for the normalisation to merge: in MODE_SCORES
// each workgroup scores its own run of blocks of GROUP rows, in the output
// step (allRows, one workgroup) all of them, in the same order as MODE_SCORES
// of one workgroup. A shader without the spread modes computes all of the
// layer's scores in every workgroup instead, and gives invocation j its own
// neuron.
void forward(uint j, bool vec, bool allRows) {
    bool blocks = RUNS_SPREAD_MODES && (allRows || p.mode == MODE_SCORES || p.mode == MODE_SCORES_ERROR);
    bool softmax = !blocks && p.nextOOff + p.nextSize == uint(O.length());
    uint t = gl_LocalInvocationID.x;
    uint rounds;
    uint first = workgroupBlocks(MODE_FORWARD, rounds);
    if (softmax || allRows) {
        first = 0;
        rounds = (p.nextSize + GROUP - 1) / GROUP;
    }
    uint firstBlock = blocks ? (p.nextOOff - outputFirstValue()) / GROUP + first : 0;
    uint activation = activationAt(p.nextOOff);
    float m = LOWEST, s = 0.0, own = 0.0;
    for (uint r = 0; r < rounds; ++r) {
        uint block = (first + r) * GROUP;
        uint row = block + t;
        uint clamped = min(row, p.nextSize - 1);
        float z;
        if (vec) z = blockRowDot(block);
        else z = plainRow(clamped, row < p.nextSize ? p.valueExtent : 0, keeping, p.lr * E[p.nextOOff + clamped],
                          MODE_FORWARD);
        if (keeping && row < p.nextSize) B[p.bOff + row] -= p.lr * E[p.nextOOff + row];
        z += B[p.bOff + clamped];
        if (row == j) own = z;
        if (row < p.nextSize) {
            merge(m, s, z, 1.0);
            if (!softmax) OC[p.nextOOff + row] = blocks ? z : activate(z, activation);
        }
    }
    if (softmax || blocks) workgroupMerge(m, s);
    if (softmax && j < p.nextSize) OC[p.nextOOff + j] = exp(own - m) / s;
    // The workgroup's sums go to its first block; its other blocks hold sums
    // of nothing, which change no merge.
    uint keptBlocks = blocks && t == 0 ? rounds : 0;
    for (uint r = 0; r < keptBlocks; ++r) {
        E[blockSumsAt(firstBlock + r)] = r == 0 ? m : LOWEST;
        E[blockSumsAt(firstBlock + r) + 1] = r == 0 ? s : 0.0;
    }
    if (blocks) normaliseOutput(allRows || lastToFinish(scoreWorkgroups()), allRows || p.mode == MODE_SCORES_ERROR);
}

// The output layer's training step in one workgroup: the phases follow each
// other as the separate dispatches did, with the buffers' writes of one
// phase made visible to the whole workgroup before the next reads them.
void outputStep(bool vec) {
    uint t = gl_LocalInvocationID.x;
    phase = MODE_FORWARD;
    forward(t, vec, true);
    memoryBarrierBuffer();
    barrier();
    phase = MODE_BACKWARD;
    // As in MODE_BACKWARD: the first layer with parameters reads input layers only.
    uint inputs = p.bOff != 0 ? p.prevSize : 0;
    for (uint base = 0; base < inputs; base += GROUP) backward(base + t, vec);
    // Every weight has been read for the errors before the update writes it.
    memoryBarrierBuffer();
    barrier();
    phase = MODE_UPDATE;
    for (uint base = 0; base < p.nextSize; base += GROUP) update(base + t, base, vec);
}

void main() {
    uint id = gl_GlobalInvocationID.x;
    vectorPath = vectorPathFits();
    bool vec = vectorPath;
    bool step = RUNS_OUTPUT_STEP && p.mode == MODE_OUTPUT_STEP;
    bool spread = RUNS_SPREAD_MODES && p.mode >= MODE_SCORES && p.mode <= MODE_UPDATE_BACKWARD;
    keeping = RUNS_KEPT_UPDATES && p.mode == MODE_KEPT_UPDATE_FORWARD;
    adding = spread && p.mode == MODE_BACKWARD_ADD;
    sharing = spread && p.mode == MODE_UPDATE_BACKWARD;
    // Modes 5, 6 and 9 run the paths of mode 0, mode 7 those of mode 2, mode
    // 8 those of mode 3.
    phase = keeping ? MODE_FORWARD : !spread ? p.mode : adding ? MODE_BACKWARD : sharing ? MODE_UPDATE : MODE_FORWARD;
    listing = vec && (phase == MODE_FORWARD || phase == MODE_UPDATE || step);
    if (listing && sharing) listLength = chunkCount();
    else if (listing) listNonZeroChunks();
    if (step) {
        outputStep(vec);
        return;
    }
    if (phase == MODE_FORWARD) {
        forward(id, vec, false);
    } else if (phase == MODE_OUTPUT_ERROR) {
        if (id < p.nextSize) outputError(id);
    } else if (phase == MODE_BACKWARD) {
        if (p.bOff != 0) backward(id, vec);
    } else if (phase == MODE_UPDATE) {
        uint rounds;
        uint first = workgroupBlocks(MODE_UPDATE, rounds);
        for (uint r = 0; r < rounds; ++r) update((first + r) * GROUP + gl_LocalInvocationID.x, (first + r) * GROUP, vec);
        if (sharing) gatherWindowErrors();
    }
}
