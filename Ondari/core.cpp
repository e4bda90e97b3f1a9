#include "Ondari/core.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include <vulkan/vulkan.hpp>

#include "Ondari/shader_modes.h"

namespace {

constexpr uint32_t kRingSize = 4;
constexpr uint32_t kWorkgroupSize = kRowsPerWorkgroup;
constexpr uint32_t kFloatsPerTexel = 4;
constexpr vk::Format kTexelFormat = vk::Format::eR32G32B32A32Sfloat;
constexpr uint32_t kStorageBindings = 5;              // W, B, O, E, T at 0 to 4
constexpr uint32_t kTexelBinding = kStorageBindings;  // W and O again, as texels
constexpr uint32_t kLayerTableBinding = 6;            // per layer: its first value and its activation
constexpr uint32_t kTexelViews = 2;
const char* const kShaderPath = "Ondari/shader.comp.spv";
// The shader's specialization constants that say it runs MODE_OUTPUT_STEP,
// modes 5 to 8, and mode 9.
constexpr uint32_t kRunsOutputStepConstant = 1;
constexpr uint32_t kRunsSpreadModesConstant = 2;
constexpr uint32_t kRunsKeptUpdatesConstant = 4;
// The one that says it applies each layer's activation from the layer
// table; a shader without it applies Tanh to every hidden layer.
constexpr uint32_t kRunsActivationsConstant = 3;
// The output step runs on one workgroup, so on one thread of a CPU driver: a
// step takes it for an output layer of at most this many weights, where one
// dispatch instead of the spread modes' two saves more than the spread over
// threads would (at 38400 weights it does; at 76800 the two cost the same;
// the default network's 153600 train faster spread); it also keeps the
// step's loops well within lavapipe's limit of iterations per invocation.
constexpr uint64_t kOutputStepWeights = uint64_t{1} << 17;
// The shader's vector path: subgroups of 8 lanes, 8 of them a workgroup.
constexpr uint32_t kVectorLanes = 8;
constexpr uint32_t kSubgroupsPerWorkgroup = 8;

uint32_t WorkgroupsFor(uint32_t n) { return (n + kWorkgroupSize - 1) / kWorkgroupSize; }

// Whether a SPIR-V module decorates a specialization constant with `id`: an
// OpDecorate (opcode 71) with decoration SpecId (1) and that literal.
bool DeclaresSpecConstant(const std::vector<char>& code, uint32_t id) {
    constexpr uint32_t kOpDecorate = 71, kSpecId = 1, kHeaderWords = 5;
    std::vector<uint32_t> words(code.size() / sizeof(uint32_t));
    std::memcpy(words.data(), code.data(), words.size() * sizeof(uint32_t));
    for (size_t at = kHeaderWords; at < words.size();) {
        const uint32_t count = words[at] >> 16, opcode = words[at] & 0xFFFFu;
        if (count == 0 || at + count > words.size()) return false;
        if (opcode == kOpDecorate && count == 4 && words[at + 2] == kSpecId && words[at + 3] == id) return true;
        at += count;
    }
    return false;
}

uint64_t TexelsFor(uint64_t floats) { return (floats + kFloatsPerTexel - 1) / kFloatsPerTexel; }

// A buffer in whole texels (at least one), so that a texel view covers it all.
size_t TexelPadded(size_t floats) { return kFloatsPerTexel * TexelsFor(std::max<size_t>(floats, 1)); }

std::string LayerText(size_t i) { return "layer " + std::to_string(i); }

std::string SourceRangeProblem(const std::vector<LayerStructure_t>& layers, size_t reader) {
    for (int32_t src : layers[reader].sources) {
        if (src < 0 || static_cast<size_t>(src) >= layers.size())
            return LayerText(reader) + " reads layer " + std::to_string(src) + ", which is not in the list of " +
                   std::to_string(layers.size()) + " layers";
        if (static_cast<size_t>(src) >= reader)
            return LayerText(reader) + " reads layer " + std::to_string(src) + ", which does not come before it";
    }
    return "";
}

std::string ContiguityProblem(const std::vector<LayerStructure_t>& layers, size_t reader) {
    const std::vector<int32_t>& src = layers[reader].sources;
    for (size_t k = 1; k < src.size(); ++k)
        if (src[k] != src[0] + static_cast<int32_t>(k))
            return LayerText(reader) + " reads several layers that are not consecutive layers in ascending order";
    return "";
}

// A layer without neurons has nothing to compute (an output of none trains
// to a loss that is not a number), and the input preparation and the report
// know the branches -1, 0 and 1 only.
std::string ValueProblem(const LayerStructure_t& layer, size_t i) {
    if (layer.size < 0) return LayerText(i) + " has a negative size";
    if (layer.size == 0) return LayerText(i) + " has no neurons (size 0)";
    if (layer.branch < -1 || layer.branch > 1)
        return LayerText(i) + " is on branch " + std::to_string(layer.branch) + "; a branch is -1 (none), 0 or 1";
    return "";
}

// Offsets travel to the shader as 32-bit fields and a layer's weight count is
// formed as a 32-bit signed product, so larger networks would corrupt the
// layout. `values` and `weights` are the totals of the layers before `i`.
std::string SizeProblem(const std::vector<LayerStructure_t>& layers, size_t i, uint64_t& values, uint64_t& weights) {
    const uint64_t layerWeights =
        static_cast<uint64_t>(InputWidthOf(layers, i)) * static_cast<uint64_t>(layers[i].size);
    if (layerWeights >= (uint64_t(1) << 31))
        return LayerText(i) + " needs " + std::to_string(layerWeights) +
               " weights, more than the 2147483647 one layer can hold";
    values += static_cast<uint64_t>(layers[i].size);
    weights += layerWeights;
    if (values >= (uint64_t(1) << 32) || weights >= (uint64_t(1) << 32))
        return "the network needs more than 4294967295 values or weights";
    return "";
}

// The output layer's record is not read: it applies Softmax whatever it
// names, so that a list's last layer may become a hidden one by growing.
std::string ActivationProblem(const std::vector<LayerStructure_t>& layers, size_t i) {
    const Activation a = layers[i].activation;
    if (static_cast<size_t>(a) >= kActivationCount)
        return LayerText(i) + " has activation " + std::to_string(static_cast<unsigned>(a)) +
               ", which this program does not know";
    if (a == Activation::Tanh) return "";
    if (layers[i].sources.empty())
        return LayerText(i) + " is an input layer, which applies no activation, not " + InfoOf(a).label;
    if (a == Activation::Softmax && i + 1 < layers.size())
        return LayerText(i) + " is a hidden layer; Softmax is the output layer's alone";
    return "";
}

std::string LayerProblem(const std::vector<LayerStructure_t>& layers, size_t i, bool requireContiguousSources,
                         uint64_t& values, uint64_t& weights) {
    if (i == kMaxLayers)
        return "the list has " + std::to_string(layers.size()) + " layers, more than the " +
               std::to_string(kMaxLayers) + " a network may have";
    std::string problem = SourceRangeProblem(layers, i);
    if (problem.empty() && requireContiguousSources) problem = ContiguityProblem(layers, i);
    if (problem.empty()) problem = ValueProblem(layers[i], i);
    if (problem.empty()) problem = ActivationProblem(layers, i);
    if (problem.empty()) problem = SizeProblem(layers, i, values, weights);
    return problem;
}

std::string CountMismatch(const char* what, size_t given, size_t expected) {
    if (given == expected) return "";
    return std::to_string(given) + " " + what + " given, but the network has " + std::to_string(expected);
}

// lavapipe, the CPU driver, wakes every thread of its pool for each
// dispatch, and the pool is as large as the machine unless LP_NUM_THREADS
// says otherwise. It runs each workgroup on one thread, so threads beyond
// the widest dispatch's workgroups only cost their waking: the pool gets as
// many threads as the first network's widest dispatch has blocks of rows, 2
// to 12 (the default network's hidden layer has 8 blocks of 64; a wide
// output layer, of thousands of words, gains from more threads than that,
// while every woken thread costs each dispatch). Read when the instance is
// made; other drivers ignore it, and a user's own setting stands. Set once,
// by the first network: the studio makes that before it starts a thread of
// its own, and setenv must not race a getenv.
constexpr unsigned kFewestCpuDriverThreads = 2;
constexpr unsigned kCpuDriverThreads = 12;

void CapCpuDriverThreads(uint32_t widestDispatch) {
    static std::once_flag once;
    std::call_once(once, [widestDispatch] {
        const unsigned threads = std::clamp<unsigned>(widestDispatch, kFewestCpuDriverThreads, kCpuDriverThreads);
        if (std::thread::hardware_concurrency() > threads)
            setenv("LP_NUM_THREADS", std::to_string(threads).c_str(), /*overwrite=*/0);
    });
}

// lavapipe runs each workgroup on one thread of its pool, and a workgroup's
// own cost there is that of many rows: on a CPU device a dispatch over a
// layer's rows has at most one workgroup per thread of the pool, each taking
// a run of blocks of rows (where the shader runs modes 5 to 8, which brought
// that); elsewhere one workgroup per block.
uint32_t RowWorkgroupCap(const vk::PhysicalDevice& physDev) {
    if (physDev.getProperties().deviceType != vk::PhysicalDeviceType::eCpu) return UINT32_MAX;
    const char* threads = std::getenv("LP_NUM_THREADS");
    const long pool = threads ? std::strtol(threads, nullptr, 10) : std::thread::hardware_concurrency();
    return static_cast<uint32_t>(std::max(1L, pool));
}

// Said once per process: every network on the device falls back alike.
void WarnStorageReads(uint32_t weightCount, size_t valueCount, uint32_t maxTexels, bool uniformTexelFormat) {
    static std::once_flag once;
    std::call_once(once, [&] {
        std::cerr << "WARNING: the device cannot read the " << weightCount << " weights and " << valueCount
                  << " values through texel buffers ("
                  << (uniformTexelFormat ? "it allows " + std::to_string(maxTexels) + " texels of 4 floats"
                                         : std::string("it has no RGBA32F uniform texel buffers"))
                  << "); the shader reads them from the storage buffers, which is slower\n";
    });
}

// The bytes of the five buffers, in the order weights, biases, values,
// errors, target; an empty one still takes one value.
using BufferSizes = std::array<vk::DeviceSize, 5>;
const char* const kBufferNames[5] = {"weight", "bias", "value", "error", "target"};
constexpr size_t kWeightBuffer = 0;

// The error buffer keeps, past one error per value, the output layer's
// softmax bookkeeping: a header of 8 values (a count of finished
// workgroups, the layer's number of workgroup-sized blocks, its first
// value, the workgroups of its scores, the partial sets of mode 8), two
// floats per block, and from the next whole vec4 on the partial sums of
// mode 8 (partialFloats).
constexpr uint64_t kBookkeepingHeader = 8;
uint64_t PartialSumsStart(uint64_t values) {
    const uint64_t end = values + kBookkeepingHeader + 2 * (values / kWorkgroupSize + 1);
    return (end + kFloatsPerTexel - 1) / kFloatsPerTexel * kFloatsPerTexel;
}
uint64_t ErrorFloats(uint64_t values, uint64_t partialFloats) { return PartialSumsStart(values) + partialFloats; }

BufferSizes BufferBytes(uint32_t weights, uint32_t biases, uint32_t values, int32_t targets, uint64_t partialFloats) {
    auto bytes = [](uint64_t n) { return 4 * static_cast<vk::DeviceSize>(std::max<uint64_t>(n, 1)); };
    return {bytes(weights), bytes(biases), bytes(values), bytes(ErrorFloats(values, partialFloats)),
            bytes(static_cast<uint64_t>(targets))};
}

// The value buffer holds, past the values (from the next whole texel on),
// the windows that a training step keeps for the next pass to apply its
// update with: the values from the first up to keptValues, in place. Only
// the texel view reaches them, so the storage range need not hold them.
uint64_t KeptWindowsStart(uint64_t values) { return TexelPadded(values); }

// The heap of the memory type the buffers are taken from: the first that the
// host can map coherently.
vk::DeviceSize HostVisibleHeapSize(const vk::PhysicalDeviceMemoryProperties& mem) {
    const vk::MemoryPropertyFlags wanted =
        vk::MemoryPropertyFlagBits::eHostVisible | vk::MemoryPropertyFlagBits::eHostCoherent;
    uint32_t type = 0;
    for (uint32_t i = 0; i < mem.memoryTypeCount; ++i)
        if ((mem.memoryTypes[i].propertyFlags & wanted) == wanted) {
            type = i;
            break;
        }
    return mem.memoryHeaps[mem.memoryTypes[type].heapIndex].size;
}

// Why the device cannot hold the buffers, "" when it can. Asked before the
// allocation, which may succeed on a driver that takes host memory lazily and
// leave the machine to run out while the weights are drawn.
// The weights are bound in windows (see PlaceWeightWindows); every other
// buffer is bound whole, so it must fit one storage buffer range.
std::string DeviceCapacityProblem(const vk::PhysicalDevice& physDev, const BufferSizes& buffers,
                                  vk::DeviceSize maxRange) {
    const auto props =
        physDev.getProperties2<vk::PhysicalDeviceProperties2, vk::PhysicalDeviceMaintenance3Properties>();
    const vk::DeviceSize maxAlloc = props.get<vk::PhysicalDeviceMaintenance3Properties>().maxMemoryAllocationSize;
    vk::DeviceSize total = 0;
    for (size_t b = 0; b < buffers.size(); ++b) {
        if (buffers[b] > maxAlloc)
            return std::string("its ") + kBufferNames[b] + " buffer needs " + std::to_string(buffers[b]) +
                   " bytes, more than the " + std::to_string(maxAlloc) + " bytes the device allocates at once";
        if (b != kWeightBuffer && buffers[b] > maxRange)
            return std::string("its ") + kBufferNames[b] + " buffer needs " + std::to_string(buffers[b]) +
                   " bytes, more than the " + std::to_string(maxRange) +
                   " bytes a shader of the device reads from one storage buffer";
        total += buffers[b];
    }
    const vk::DeviceSize heap = HostVisibleHeapSize(physDev.getMemoryProperties());
    if (total > heap)
        return "it needs " + std::to_string(total) + " bytes of device memory, more than the " + std::to_string(heap) +
               " bytes the device has";
    return "";
}

// The device lets one storage buffer descriptor cover maxStorageBufferRange
// bytes at most, which the default network's weights pass on lavapipe, so
// the weight buffer is bound in windows that each fit, one descriptor set a
// window. A layer's block lies inside one window where it fits one; a
// larger block is divided into pieces of whole rows, each in a window of its
// own, and each piece is a dispatch of its own. A window starts at the first
// block (or piece) that does not fit the one before, on the device's offset
// alignment; the shader addresses a piece's weights from its window's start.
// Dividing needs the shader's modes 5 to 8: without them such a layer is
// refused.
struct LayerPiece {
    uint32_t window = 0;
    uint32_t firstRow = 0;
    uint32_t rows = 0;
};

struct WeightWindows {
    std::vector<uint32_t> starts;                 // the first float of each window
    std::vector<std::vector<LayerPiece>> pieces;  // each layer's, in row order; none for an input layer
    std::string problem;                          // why a layer cannot be placed, "" when all can
};

// The rows of a divided layer's piece: a multiple of the workgroup size, so
// that the output layer's blocks of scores start where those of one dispatch
// would (the softmax sums are kept per block).
uint64_t RowsPerPiece(uint64_t rowFloats, uint64_t maxFloats, uint32_t alignFloats) {
    const uint64_t rows = (maxFloats - (alignFloats - 1)) / rowFloats;
    return rows / kWorkgroupSize * kWorkgroupSize;
}

// Places every layer's block (its rows of inputWidth weights each); a
// block larger than a window is divided only where mayDivide.
WeightWindows PlaceWeightWindows(const NetworkLayout& layout, uint64_t maxFloats, uint32_t alignFloats,
                                 bool mayDivide) {
    WeightWindows w{{0}, std::vector<std::vector<LayerPiece>>(layout.layers.size()), ""};
    auto place = [&](uint64_t first, uint64_t end) {
        if (end - w.starts.back() > maxFloats)
            w.starts.push_back(static_cast<uint32_t>(first / alignFloats * alignFloats));
        return static_cast<uint32_t>(w.starts.size() - 1);
    };
    for (size_t i = 0; i < layout.layers.size(); ++i) {
        const LayerLayout& l = layout.layers[i];
        const uint64_t rowFloats = static_cast<uint64_t>(l.inputWidth), first = static_cast<uint64_t>(l.firstWeight);
        const uint64_t rows = static_cast<uint64_t>(l.biases), blockFloats = static_cast<uint64_t>(l.weights);
        if (blockFloats == 0) continue;
        const uint64_t fitting = RowsPerPiece(rowFloats, maxFloats, alignFloats);
        if (first % alignFloats + blockFloats <= maxFloats) {
            w.pieces[i].push_back({place(first, first + blockFloats), 0, static_cast<uint32_t>(rows)});
            continue;
        }
        if (!mayDivide || fitting == 0) {
            const std::string needs = LayerText(i) + " needs " + std::to_string(4 * blockFloats) + " bytes of weights";
            const std::string range = " bytes a shader of the device reads from one storage buffer";
            w.problem = mayDivide ? needs + ", and " + std::to_string(kWorkgroupSize) +
                                        " of its rows take more than the " + std::to_string(4 * maxFloats) + range
                                  : needs + ", more than the " + std::to_string(4 * maxFloats) + range;
            return w;
        }
        for (uint64_t row = 0; row < rows; row += fitting) {
            const uint64_t n = std::min(fitting, rows - row), start = first + row * rowFloats;
            w.pieces[i].push_back(
                {place(start, start + n * rowFloats), static_cast<uint32_t>(row), static_cast<uint32_t>(n)});
        }
    }
    return w;
}

// Whether layer i is fed by input layers alone (vacuously for an input layer).
bool ReadsOnlyInputLayers(const std::vector<LayerStructure_t>& layers, size_t i) {
    return std::all_of(layers[i].sources.begin(), layers[i].sources.end(),
                       [&layers](int32_t source) { return layers[source].sources.empty(); });
}

// Whether a training step may leave layer i's update to the next pass: a
// computed layer other than the output layer, fed by input layers alone (so
// that its window is what the host stages, and nothing in the step writes
// the window's errors).
bool MayKeepUpdate(const std::vector<LayerStructure_t>& layers, size_t i) {
    return !layers[i].sources.empty() && i + 1 < layers.size() && ReadsOnlyInputLayers(layers, i);
}

// The values that the kept windows mirror: up to the end of the last window
// of a layer that may keep its update.
uint32_t KeptValuesOf(const std::vector<LayerStructure_t>& layers, const NetworkLayout& layout) {
    int64_t end = 0;
    for (size_t i = 0; i < layers.size(); ++i)
        if (MayKeepUpdate(layers, i)) end = std::max(end, layout.layers[i].windowStart + layout.layers[i].inputWidth);
    return static_cast<uint32_t>(end);
}

constexpr uint64_t kWidestVectorWindow = 196608;

// The one layer that the output layer reads, when that reads input layers
// only, nothing else reads it, and the shader's vector path takes the output
// layer: its errors can come from the output layer's update (mode 8) rather
// than a backward pass of their own. -1 otherwise.
int SharedSourceOf(const std::vector<LayerStructure_t>& layers, const NetworkLayout& p) {
    const size_t last = layers.size() - 1;
    if (layers[last].sources.size() != 1) return -1;
    const int32_t source = layers[last].sources[0];
    const LayerLayout& output = p.layers[last];
    const bool aligned = output.inputWidth % kFloatsPerTexel == 0 && output.firstWeight % kFloatsPerTexel == 0 &&
                         p.layers[source].firstValue % kFloatsPerTexel == 0 &&
                         static_cast<uint64_t>(output.inputWidth) <= kWidestVectorWindow;
    const bool readsInputsOnly = !layers[source].sources.empty() && ReadsOnlyInputLayers(layers, source);
    for (size_t i = 0; i < last; ++i)
        for (int32_t s : layers[i].sources)
            if (s == source) return -1;
    return aligned && readsInputsOnly ? source : -1;
}

// The first hidden layer that applies another activation than Tanh, named
// with it ("layer 1 applies ReLU"), or "".
std::string OtherThanTanh(const NetworkLayout& layout) {
    const size_t last = layout.layers.size() - 1;
    for (size_t i = 0; i < last; ++i) {
        const LayerLayout& l = layout.layers[i];
        if (!l.isInput && l.activation != Activation::Tanh)
            return LayerText(i) + " applies " + InfoOf(l.activation).label;
    }
    return "";
}

int64_t SaturatingSum(int64_t a, int64_t b) {
    int64_t sum;
    return __builtin_add_overflow(a, b, &sum) ? INT64_MAX : sum;
}

int64_t SaturatingProduct(int64_t a, int64_t b) {
    int64_t product;
    return __builtin_mul_overflow(a, b, &product) ? INT64_MAX : product;
}

// The device's storage buffer range, or less when the caller asks for less.
vk::DeviceSize StorageRange(const vk::PhysicalDevice& physDev, uint64_t cap) {
    const vk::DeviceSize range = physDev.getProperties().limits.maxStorageBufferRange;
    return cap == 0 ? range : std::min<vk::DeviceSize>(range, cap);
}

// Where a window may start, in bytes: a whole texel that both a storage
// buffer descriptor and a texel view may start at (the limits are powers of two).
vk::DeviceSize WindowAlignment(const vk::PhysicalDevice& physDev) {
    const vk::PhysicalDeviceLimits limits = physDev.getProperties().limits;
    return std::max<vk::DeviceSize>({kFloatsPerTexel * sizeof(float), limits.minStorageBufferOffsetAlignment,
                                     limits.minTexelBufferOffsetAlignment});
}

std::vector<uint32_t> QueueFlagsOf(const vk::PhysicalDevice& physDev) {
    std::vector<uint32_t> flags;
    for (const vk::QueueFamilyProperties& family : physDev.getQueueFamilyProperties())
        flags.push_back(static_cast<uint32_t>(family.queueFlags));
    return flags;
}

// Eight running sums, so that the additions do not wait for one another.
double SumOfMagnitudes(const float* v, size_t n) {
    float lanes[8] = {};
    size_t k = 0;
    for (; k + 8 <= n; k += 8)
        for (int l = 0; l < 8; ++l) lanes[l] += std::fabs(v[k + l]);
    double sum = 0.0;
    for (; k < n; ++k) sum += std::fabs(v[k]);
    for (float lane : lanes) sum += lane;
    return sum;
}

}  // namespace

// The Vulkan objects of one network, created one by one by its constructor.
// Whatever exists when the context goes, with the network or with a failed
// construction, is released in reverse order of creation.
struct VulkanContext {
    vk::Instance instance;
    vk::PhysicalDevice physDev;
    vk::Device device;
    vk::Queue queue;
    vk::CommandPool cmdPool;
    vk::DescriptorSetLayout dsLayout;
    vk::DescriptorPool descriptorPool;
    std::vector<vk::DescriptorSet> descriptorSets;  // one per weight window
    vk::PipelineLayout pipeLayout;
    vk::Pipeline pipeline;
    vk::ShaderModule shaderModule;
    vk::Buffer gpuW, gpuB, gpuO, gpuE, gpuT, gpuL;
    vk::DeviceMemory memW, memB, memO, memE, memT, memL;
    std::vector<vk::BufferView> weightViews;  // binding 5, element 0: RGBA32F texels of each window of gpuW
    vk::BufferView valueView;                 // binding 5, element 1: RGBA32F texels of gpuO
    WeightWindows windows;
    vk::DeviceSize maxRange = 0;  // the most bytes a shader reads from one storage buffer range
    void* pW = nullptr;
    void* pB = nullptr;
    void* pO = nullptr;
    void* pE = nullptr;
    void* pT = nullptr;
    void* pL = nullptr;
    std::vector<vk::CommandBuffer> cmdBuffers;
    uint32_t currentCmdBuffer = 0;
    uint32_t boundWindow = 0;   // the weight window of the command buffer being recorded
    bool outputStep = false;    // a step gives the output layer one MODE_OUTPUT_STEP dispatch
    bool stepDeclared = false;  // the shader runs MODE_OUTPUT_STEP
    // The layer whose errors a step takes from the output layer's update
    // (mode 8), -1 when the output layer has a backward pass.
    int sharedSource = -1;
    uint32_t partialSets = 0;  // the partial sums of mode 8, one set per subgroup of its dispatch
    bool spreadModes = false;  // the shader runs modes 5 to 8: the output layer's forward pass is mode 5 (or 6)
    bool keptUpdates = false;  // the shader runs mode 9
    uint32_t rowWorkgroupCap = UINT32_MAX;  // the most workgroups of a dispatch over rows, with spreadModes

    VulkanContext() = default;
    VulkanContext(const VulkanContext&) = delete;
    VulkanContext& operator=(const VulkanContext&) = delete;
    ~VulkanContext();

    uint32_t findMemoryType(uint32_t typeFilter, vk::MemoryPropertyFlags properties) const;
    // The most floats one weight window holds: whole texels of one range.
    uint64_t windowFloats() const { return maxRange / sizeof(float) / kFloatsPerTexel * kFloatsPerTexel; }
    // Why the device cannot hold the buffers and weight windows of a network
    // of this layout, "" when it can; `plan` then gets how the network's
    // passes go.
    struct Plan {
        WeightWindows windows;
        bool outputStep = false;
        int sharedSource = -1;
        uint32_t partialSets = 0;
    };
    std::string capacityProblem(const std::vector<LayerStructure_t>& layers, Plan& plan) const;
    vk::CommandBuffer beginNextCommandBuffer();
    // Binds the descriptor set of `window` first unless it is bound already.
    void recordDispatch(vk::CommandBuffer cmd, const TrainParams& params, uint32_t workgroups,
                        const vk::MemoryBarrier* barrier, uint32_t window);
    uint32_t rowWorkgroups(uint32_t rows, uint32_t mode) const;
    void recordLayer(vk::CommandBuffer cmd, const TrainParams& params, int layer, const vk::MemoryBarrier* barrier);
    void submitAndWait(vk::CommandBuffer cmd);
};

const ActivationInfo (&Activations())[kActivationCount] {
    static const ActivationInfo table[kActivationCount] = {{Activation::Tanh, "tanh", "Tanh", "Tanh"},
                                                           {Activation::ReLU, "relu", "ReLU", "Relu"},
                                                           {Activation::Sigmoid, "sigmoid", "Sigmoid", "Sigmoid"},
                                                           {Activation::Linear, "linear", "Linear", ""},
                                                           {Activation::Softmax, "softmax", "Softmax", "Softmax"}};
    return table;
}
static_assert(static_cast<uint32_t>(Activation::Tanh) == ACTIVATION_TANH &&
                  static_cast<uint32_t>(Activation::ReLU) == ACTIVATION_RELU &&
                  static_cast<uint32_t>(Activation::Sigmoid) == ACTIVATION_SIGMOID &&
                  static_cast<uint32_t>(Activation::Linear) == ACTIVATION_LINEAR &&
                  static_cast<uint32_t>(Activation::Softmax) == ACTIVATION_SOFTMAX,
              "the shader numbers the activations as the enum does");

const ActivationInfo& InfoOf(Activation activation) { return Activations()[static_cast<size_t>(activation)]; }

bool ActivationNamed(const std::string& name, Activation& out) {
    for (const ActivationInfo& info : Activations())
        if (name == info.name) {
            out = info.activation;
            return true;
        }
    return false;
}

int64_t LayerLayout::parameters() const { return SaturatingSum(weights, biases); }

int64_t InputWidthOf(const std::vector<LayerStructure_t>& layers, size_t i) {
    int64_t width = 0;
    for (int32_t src : layers[i].sources)
        if (src >= 0 && static_cast<size_t>(src) < layers.size()) width = SaturatingSum(width, layers[src].size);
    return width;
}

Activation ActivationOf(const std::vector<LayerStructure_t>& layers, size_t i) {
    if (layers[i].sources.empty()) return Activation::Linear;
    return i + 1 == layers.size() ? Activation::Softmax : layers[i].activation;
}

LayerLayout LayerCountsOf(const std::vector<LayerStructure_t>& layers, size_t i) {
    LayerLayout l;
    l.isInput = layers[i].sources.empty();
    l.activation = ActivationOf(layers, i);
    if (l.isInput) return l;
    l.inputWidth = InputWidthOf(layers, i);
    l.weights = SaturatingProduct(l.inputWidth, layers[i].size);
    l.biases = layers[i].size;
    return l;
}

NetworkLayout LayoutOf(const std::vector<LayerStructure_t>& layers) {
    NetworkLayout p;
    for (size_t i = 0; i < layers.size(); ++i) {
        LayerLayout l = LayerCountsOf(layers, i);
        l.firstValue = p.values;
        p.values = SaturatingSum(p.values, layers[i].size);
        if (!l.isInput) {
            const int32_t first = layers[i].sources[0];
            l.windowStart = first >= 0 && static_cast<size_t>(first) < i ? p.layers[first].firstValue : 0;
            l.firstWeight = p.weights;
            l.firstBias = p.biases;
            p.weights = SaturatingSum(p.weights, l.weights);
            p.biases = SaturatingSum(p.biases, l.biases);
        }
        p.layers.push_back(l);
    }
    return p;
}

LayerListCheck CheckLayerList(const std::vector<LayerStructure_t>& layers, bool requireContiguousSources) {
    if (layers.empty()) return {"the layer list is empty", -1};
    uint64_t values = 0, weights = 0;
    for (size_t i = 0; i < layers.size(); ++i) {
        std::string problem = LayerProblem(layers, i, requireContiguousSources, values, weights);
        if (!problem.empty()) return {std::move(problem), static_cast<int>(i)};
    }
    return {};
}

std::string LayerListProblem(const std::vector<LayerStructure_t>& layers, bool requireContiguousSources) {
    return CheckLayerList(layers, requireContiguousSources).problem;
}

bool TexelViewsFit(uint64_t weightCount, uint64_t valueCount, uint32_t maxTexelBufferElements,
                   bool uniformTexelFormat) {
    return uniformTexelFormat && TexelsFor(std::max(weightCount, valueCount)) <= maxTexelBufferElements;
}

uint64_t WeightRangesOfLayer(uint64_t rows, uint64_t inputs, uint64_t rangeBytes) {
    const uint64_t rangeFloats = rangeBytes / sizeof(float);
    if (rows * inputs <= rangeFloats) return 1;
    const uint64_t perPiece = RowsPerPiece(inputs, rangeFloats, kFloatsPerTexel);
    return perPiece == 0 ? 0 : (rows + perPiece - 1) / perPiece;
}

int FirstComputeQueueFamily(const std::vector<uint32_t>& queueFlags) {
    for (size_t i = 0; i < queueFlags.size(); ++i)
        if (vk::QueueFlags(queueFlags[i]) & vk::QueueFlagBits::eCompute) return static_cast<int>(i);
    return -1;
}

NeuralNetwork::NeuralNetwork(LayerStructure_t* layers, int count, bool useVulkanParam, WeightReads weightReads,
                             uint64_t storageRangeCap)
    : layerList(layers, layers + std::max(count, 0)) {
    const std::string problem = LayerListProblem(layerList, false);
    if (!problem.empty()) throw std::invalid_argument("Cannot build the network: " + problem);

    numLayers = count;
    layerLayout = LayoutOf(layerList);
    for (const LayerStructure_t& layer : layerList) stagedExtent.push_back(static_cast<uint32_t>(layer.size));
    keptExtent.assign(layerList.size(), 0);
    keptValues = KeptValuesOf(layerList, layerLayout);
    weightCount = static_cast<uint32_t>(layerLayout.weights);
    const NetworkLayout& layout = layerLayout;

    if (!useVulkanParam) {
        allocateHostCopies(static_cast<uint32_t>(layout.biases), static_cast<uint32_t>(layout.values));
        h_weights.resize(weightCount);
        drawInitialWeights([this](size_t k, float w) { h_weights[k] = w; });
        return;
    }
    // A failed creation runs no destructor of the network, but that of gpu,
    // which releases what exists.
    gpu = std::make_unique<VulkanContext>();
    try {
        initVulkan();
        const std::vector<char> code = readShader();
        gpu->spreadModes = DeclaresSpecConstant(code, kRunsSpreadModesConstant);
        gpu->stepDeclared = DeclaresSpecConstant(code, kRunsOutputStepConstant);
        gpu->keptUpdates = DeclaresSpecConstant(code, kRunsKeptUpdatesConstant);
        gpu->rowWorkgroupCap = RowWorkgroupCap(gpu->physDev);
        if (!DeclaresSpecConstant(code, kRunsActivationsConstant)) {
            const std::string other = OtherThanTanh(layerLayout);
            if (!other.empty())
                throw std::invalid_argument(
                    "Cannot build the network: the compute shader applies Tanh to every "
                    "hidden layer, and " +
                    other);
        }
        // Before any buffer, host copy or weight: a refusal is as quick as that of an unusable list.
        gpu->maxRange = StorageRange(gpu->physDev, storageRangeCap);
        VulkanContext::Plan plan;
        const std::string tooLarge = gpu->capacityProblem(layerList, plan);
        if (!tooLarge.empty()) throw std::invalid_argument("The Vulkan device cannot hold this network: " + tooLarge);
        gpu->windows = std::move(plan.windows);
        gpu->outputStep = plan.outputStep;
        gpu->sharedSource = plan.sharedSource;
        gpu->partialSets = plan.partialSets;
        allocateHostCopies(static_cast<uint32_t>(layout.biases), static_cast<uint32_t>(layout.values));
        initVulkanResources(weightReads, code);
    } catch (const std::invalid_argument&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (...) {
        // The draws are still taken, so that the next network continues the same sequence.
        drawInitialWeights([](size_t, float) {});
        throw;
    }
    // Drawn straight into the mapped buffer, so that the weights are held once, not twice.
    float* mappedWeights = static_cast<float*>(gpu->pW);
    drawInitialWeights([mappedWeights](size_t k, float w) { mappedWeights[k] = w; });
    syncToGPU();
}

std::vector<int32_t> NeuralNetwork::getSizes() const {
    std::vector<int32_t> sizes;
    for (const LayerStructure_t& layer : layerList) sizes.push_back(layer.size);
    return sizes;
}

void NeuralNetwork::allocateHostCopies(uint32_t biases, uint32_t values) {
    h_biases.assign(biases, 0.0f);
    h_outputs.assign(values, 0.0f);
    h_errors.assign(values, 0.0f);
}

// rand() in layer order, and in index order within a layer's block.
template <typename Put>
void NeuralNetwork::drawInitialWeights(Put put) const {
    for (int i = 0; i < numLayers; ++i) {
        if (isInput(i)) continue;
        const int totalInSize = static_cast<int>(inputWidth(i));
        const int32_t wCount = layerList[i].size * totalInSize;
        const float scale = static_cast<float>(std::sqrt(static_cast<double>(2.0f / totalInSize)));
        for (int32_t k = 0; k < wCount; ++k)
            put(static_cast<size_t>(layerLayout.layers[i].firstWeight) + static_cast<size_t>(k),
                ((float)rand() / 2147483648.0f * 2.0f - 1.0f) * scale);
    }
}

NeuralNetwork::~NeuralNetwork() = default;

// Handles not yet created are null, and destroying a null handle does nothing.
VulkanContext::~VulkanContext() {
    if (!device) {
        instance.destroy();
        return;
    }
    device.waitIdle();
    if (!cmdBuffers.empty()) device.freeCommandBuffers(cmdPool, cmdBuffers);
    device.destroyPipeline(pipeline);
    device.destroyPipelineLayout(pipeLayout);
    device.destroyShaderModule(shaderModule);
    device.destroyBufferView(valueView);
    for (vk::BufferView view : weightViews) device.destroyBufferView(view);
    device.destroyBuffer(gpuW);
    device.freeMemory(memW);
    device.destroyBuffer(gpuB);
    device.freeMemory(memB);
    device.destroyBuffer(gpuO);
    device.freeMemory(memO);
    device.destroyBuffer(gpuE);
    device.freeMemory(memE);
    device.destroyBuffer(gpuT);
    device.freeMemory(memT);
    device.destroyBuffer(gpuL);
    device.freeMemory(memL);
    device.destroyDescriptorPool(descriptorPool);
    device.destroyDescriptorSetLayout(dsLayout);
    device.destroyCommandPool(cmdPool);
    device.destroy();
    instance.destroy();
}

// The most workgroups one dispatch of a training step or forward pass has,
// counting the output layer's backward as a dispatch of its own, as a shader
// without the output step records it.
uint32_t NeuralNetwork::widestDispatch() const {
    uint32_t widest = 0;
    for (int i = 0; i < numLayers; ++i) {
        if (isInput(i)) continue;
        widest = std::max(widest, WorkgroupsFor(size(i)));
        if (!readsOnlyInputLayers(i)) widest = std::max(widest, WorkgroupsFor(inputWidth(i)));
    }
    return widest;
}

void NeuralNetwork::initVulkan() {
    CapCpuDriverThreads(widestDispatch());
    VulkanContext& c = *gpu;
    vk::ApplicationInfo appInfo("Ondari", 1, nullptr, 0, VK_MAKE_API_VERSION(0, 1, 1, 0));
    c.instance = vk::createInstance(vk::InstanceCreateInfo({}, &appInfo));

    const std::vector<vk::PhysicalDevice> devices = c.instance.enumeratePhysicalDevices();
    if (devices.empty()) throw EngineUnavailable("No Vulkan device found; the network needs one with a compute queue.");
    c.physDev = devices.front();

    const int family = FirstComputeQueueFamily(QueueFlagsOf(c.physDev));
    if (family < 0) throw EngineUnavailable("The Vulkan device has no compute queue family.");
    const uint32_t familyIndex = static_cast<uint32_t>(family);

    const float priority = 1.0f;
    vk::DeviceQueueCreateInfo queueInfo({}, familyIndex, 1, &priority);
    c.device = c.physDev.createDevice(vk::DeviceCreateInfo({}, queueInfo));
    c.queue = c.device.getQueue(familyIndex, 0);
    c.cmdPool = c.device.createCommandPool(
        vk::CommandPoolCreateInfo(vk::CommandPoolCreateFlagBits::eResetCommandBuffer, familyIndex));
}

// The output step takes an output layer of at most kOutputStepWeights in
// one window; a larger one shares its backward pass with its update where
// the layout allows it, in one window (its source may lie in several), on
// a device of 8-lane subgroups (the vector path).
std::string VulkanContext::capacityProblem(const std::vector<LayerStructure_t>& layers, Plan& plan) const {
    const NetworkLayout layout = LayoutOf(layers);
    auto buffersProblem = [&](uint64_t partialFloats) {
        return DeviceCapacityProblem(
            physDev,
            BufferBytes(static_cast<uint32_t>(layout.weights), static_cast<uint32_t>(layout.biases),
                        static_cast<uint32_t>(layout.values), layers.back().size, partialFloats),
            maxRange);
    };
    const std::string problem = buffersProblem(0);
    if (!problem.empty()) return problem;
    plan.windows = PlaceWeightWindows(layout, windowFloats(), WindowAlignment(physDev) / sizeof(float), spreadModes);
    if (!plan.windows.problem.empty()) return plan.windows.problem;
    const size_t last = layers.size() - 1;
    const uint64_t outputWeights = static_cast<uint64_t>(layout.layers[last].weights);
    const bool onePiece = plan.windows.pieces[last].size() == 1;
    plan.outputStep = stepDeclared && spreadModes && onePiece && outputWeights <= kOutputStepWeights;
    const auto subgroups =
        physDev.getProperties2<vk::PhysicalDeviceProperties2, vk::PhysicalDeviceSubgroupProperties>();
    const bool vectorLanes = subgroups.get<vk::PhysicalDeviceSubgroupProperties>().subgroupSize == kVectorLanes;
    const int source = SharedSourceOf(layers, layout);
    plan.sharedSource = spreadModes && !plan.outputStep && onePiece && vectorLanes && source >= 0 ? source : -1;
    plan.partialSets =
        plan.sharedSource < 0
            ? 0
            : rowWorkgroups(static_cast<uint32_t>(layers[last].size), MODE_UPDATE_BACKWARD) * kSubgroupsPerWorkgroup;
    if (plan.sharedSource < 0) return "";
    return buffersProblem(uint64_t{plan.partialSets} * static_cast<uint64_t>(layers[source].size));
}

std::string NeuralNetwork::deviceCannotHold(const std::vector<LayerStructure_t>& layers) const {
    if (!gpu || layers.empty()) return "";
    VulkanContext::Plan plan;
    return gpu->capacityProblem(layers, plan);
}

uint32_t VulkanContext::findMemoryType(uint32_t typeFilter, vk::MemoryPropertyFlags properties) const {
    const vk::PhysicalDeviceMemoryProperties mem = physDev.getMemoryProperties();
    for (uint32_t i = 0; i < mem.memoryTypeCount; ++i)
        if ((typeFilter & (1u << i)) && (mem.memoryTypes[i].propertyFlags & properties) == properties) return i;
    return 0;
}

std::vector<char> NeuralNetwork::readFile(const std::string& n) {
    std::ifstream file(n, std::ios::binary | std::ios::ate);
    if (!file.is_open()) {
        std::cerr << "ERROR: Cannot open file: " << n << "\n";
        return {};
    }
    const std::streamsize length = file.tellg();
    std::vector<char> bytes(static_cast<size_t>(std::max<std::streamsize>(length, 0)));
    file.seekg(0);
    file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

std::vector<char> NeuralNetwork::readShader() {
    std::vector<char> code = readFile(kShaderPath);
    if (code.empty()) throw EngineUnavailable("Failed to load shader.comp.spv!");
    return code;
}

void NeuralNetwork::initVulkanResources(WeightReads weightReads, const std::vector<char>& code) {
    VulkanContext& c = *gpu;
    auto createBuf = [&](size_t length, vk::Buffer& buf, vk::DeviceMemory& mem, void** mapped,
                         vk::BufferUsageFlags usage = vk::BufferUsageFlagBits::eStorageBuffer) {
        if (length == 0) length = 1;
        const vk::DeviceSize bytes = 4 * static_cast<vk::DeviceSize>(length);
        buf = c.device.createBuffer(vk::BufferCreateInfo({}, bytes, usage));
        const vk::MemoryRequirements req = c.device.getBufferMemoryRequirements(buf);
        const uint32_t type = c.findMemoryType(
            req.memoryTypeBits, vk::MemoryPropertyFlagBits::eHostVisible | vk::MemoryPropertyFlagBits::eHostCoherent);
        mem = c.device.allocateMemory(vk::MemoryAllocateInfo(req.size, type));
        c.device.bindBufferMemory(buf, mem, 0);
        *mapped = c.device.mapMemory(mem, 0, bytes);
    };
    // The weight and value buffers are padded to whole texels for their
    // views; the padding stays zero and the shader never uses it.
    auto createTexelBuf = [&](size_t length, vk::Buffer& buf, vk::DeviceMemory& mem, void** mapped) {
        const size_t padded = TexelPadded(length);
        createBuf(padded, buf, mem, mapped,
                  vk::BufferUsageFlagBits::eStorageBuffer | vk::BufferUsageFlagBits::eUniformTexelBuffer);
        std::fill(static_cast<float*>(*mapped) + length, static_cast<float*>(*mapped) + padded, 0.0f);
    };
    createTexelBuf(weightCount, c.gpuW, c.memW, &c.pW);
    createBuf(h_biases.size(), c.gpuB, c.memB, &c.pB);
    const size_t valueFloats = KeptWindowsStart(h_outputs.size()) + keptValues;
    createTexelBuf(valueFloats, c.gpuO, c.memO, &c.pO);
    std::fill(static_cast<float*>(c.pO) + h_outputs.size(), static_cast<float*>(c.pO) + valueFloats, 0.0f);
    createBuf(ErrorFloats(h_errors.size(), partialFloats()), c.gpuE, c.memE, &c.pE);
    createBuf(static_cast<size_t>(layerList.back().size), c.gpuT, c.memT, &c.pT);
    createBuf(2 * layerList.size(), c.gpuL, c.memL, &c.pL);
    writeLayerTable();
    createTexelViews(weightReads);

    std::vector<vk::DescriptorSetLayoutBinding> bindings;
    for (uint32_t b = 0; b < kStorageBindings; ++b)
        bindings.emplace_back(b, vk::DescriptorType::eStorageBuffer, 1, vk::ShaderStageFlagBits::eCompute);
    bindings.emplace_back(kLayerTableBinding, vk::DescriptorType::eStorageBuffer, 1, vk::ShaderStageFlagBits::eCompute);
    bindings.emplace_back(kTexelBinding, vk::DescriptorType::eUniformTexelBuffer, kTexelViews,
                          vk::ShaderStageFlagBits::eCompute);
    c.dsLayout = c.device.createDescriptorSetLayout(vk::DescriptorSetLayoutCreateInfo({}, bindings));

    const uint32_t sets = static_cast<uint32_t>(c.windows.starts.size());
    const vk::DescriptorPoolSize poolSizes[] = {{vk::DescriptorType::eStorageBuffer, (kStorageBindings + 1) * sets},
                                                {vk::DescriptorType::eUniformTexelBuffer, kTexelViews * sets}};
    c.descriptorPool = c.device.createDescriptorPool(vk::DescriptorPoolCreateInfo({}, sets, poolSizes));
    const std::vector<vk::DescriptorSetLayout> layouts(sets, c.dsLayout);
    c.descriptorSets = c.device.allocateDescriptorSets(vk::DescriptorSetAllocateInfo(c.descriptorPool, layouts));
    for (uint32_t k = 0; k < sets; ++k) writeDescriptorSet(k);

    writeSoftmaxBookkeeping();
    c.shaderModule = c.device.createShaderModule(
        vk::ShaderModuleCreateInfo({}, code.size(), reinterpret_cast<const uint32_t*>(code.data())));

    vk::PushConstantRange pushRange(vk::ShaderStageFlagBits::eCompute, 0, sizeof(TrainParams));
    c.pipeLayout = c.device.createPipelineLayout(vk::PipelineLayoutCreateInfo({}, c.dsLayout, pushRange));

    // Specialization constant 0 (a bool) selects the shader's texel reads.
    const vk::Bool32 texels = texelReads ? VK_TRUE : VK_FALSE;
    const vk::SpecializationMapEntry texelsEntry(0, 0, sizeof texels);
    const vk::SpecializationInfo specialization(1, &texelsEntry, sizeof texels, &texels);
    vk::ComputePipelineCreateInfo pipeInfo({},
                                           vk::PipelineShaderStageCreateInfo({}, vk::ShaderStageFlagBits::eCompute,
                                                                             c.shaderModule, "main", &specialization),
                                           c.pipeLayout);
    c.pipeline = c.device.createComputePipeline(nullptr, pipeInfo).value;
}

// The floats of weight window k: one storage buffer range, or to the end of
// the buffer. Windows may overlap: a block may end past the next one's start.
uint64_t NeuralNetwork::windowLength(uint32_t k) const {
    return std::min<uint64_t>(gpu->windowFloats(), TexelPadded(weightCount) - gpu->windows.starts[k]);
}

// Set k binds window k of the weights (storage buffer and texel view) and
// the other buffers whole.
void NeuralNetwork::writeDescriptorSet(uint32_t k) {
    VulkanContext& c = *gpu;
    // The value buffer's binding covers the values only, not its padding:
    // the shader finds the output layer by where that range ends.
    const vk::DescriptorBufferInfo infos[kStorageBindings] = {
        {c.gpuW, sizeof(float) * vk::DeviceSize{c.windows.starts[k]}, sizeof(float) * windowLength(k)},
        {c.gpuB, 0, VK_WHOLE_SIZE},
        {c.gpuO, 0, sizeof(float) * h_outputs.size()},
        {c.gpuE, 0, VK_WHOLE_SIZE},
        {c.gpuT, 0, VK_WHOLE_SIZE}};
    // The table's length is the number of layers: its buffer is exactly as long.
    const vk::DescriptorBufferInfo table(c.gpuL, 0, VK_WHOLE_SIZE);
    std::vector<vk::WriteDescriptorSet> writes;
    for (uint32_t b = 0; b < kStorageBindings; ++b)
        writes.emplace_back(c.descriptorSets[k], b, 0, 1, vk::DescriptorType::eStorageBuffer, nullptr, &infos[b]);
    writes.emplace_back(c.descriptorSets[k], kLayerTableBinding, 0, 1, vk::DescriptorType::eStorageBuffer, nullptr,
                        &table);
    // Without the texel path both elements hold the one placeholder view.
    // Declared out here: the driver reads the views in updateDescriptorSets.
    vk::BufferView views[kTexelViews];
    if (!c.weightViews.empty()) {
        const vk::BufferView weights = c.weightViews[texelReads ? k : 0];
        views[0] = weights;
        views[1] = c.valueView ? c.valueView : weights;
        writes.emplace_back(c.descriptorSets[k], kTexelBinding, 0, kTexelViews, vk::DescriptorType::eUniformTexelBuffer,
                            nullptr, nullptr, views);
    }
    c.device.updateDescriptorSets(writes, {});
}

// The shader declares the texel views whichever path it takes, so binding 5
// holds valid views: each weight window and all of O for the texel path,
// otherwise W's first texel as a placeholder the storage path never reads.
// (A c.device without RGBA32F uniform texel buffers, which the Vulkan
// standard requires, gets none.)
void NeuralNetwork::createTexelViews(WeightReads weightReads) {
    VulkanContext& c = *gpu;
    const uint32_t maxTexels = c.physDev.getProperties().limits.maxTexelBufferElements;
    const bool uniformTexelFormat = static_cast<bool>(c.physDev.getFormatProperties(kTexelFormat).bufferFeatures &
                                                      vk::FormatFeatureFlagBits::eUniformTexelBuffer);
    uint64_t longestWindow = 0;
    for (uint32_t k = 0; k < c.windows.starts.size(); ++k) longestWindow = std::max(longestWindow, windowLength(k));
    const uint64_t valueFloats = KeptWindowsStart(h_outputs.size()) + keptValues;
    const bool fits = TexelViewsFit(longestWindow, valueFloats, maxTexels, uniformTexelFormat);
    if (!fits) WarnStorageReads(weightCount, valueFloats, maxTexels, uniformTexelFormat);
    texelReads = fits && weightReads == WeightReads::TexelBufferWhereSupported;
    if (!uniformTexelFormat) return;
    auto view = [&](vk::Buffer buffer, vk::DeviceSize firstFloat, vk::DeviceSize floats) {
        return c.device.createBufferView(
            vk::BufferViewCreateInfo({}, buffer, kTexelFormat, sizeof(float) * firstFloat, sizeof(float) * floats));
    };
    if (!texelReads) {
        c.weightViews.push_back(view(c.gpuW, 0, kFloatsPerTexel));
        return;
    }
    for (uint32_t k = 0; k < c.windows.starts.size(); ++k)
        c.weightViews.push_back(view(c.gpuW, c.windows.starts[k], windowLength(k)));
    c.valueView = c.device.createBufferView(vk::BufferViewCreateInfo({}, c.gpuO, kTexelFormat, 0, VK_WHOLE_SIZE));
}

// The host list holds the weights only after syncToCPU (or always without the
// GPU side); until then the mapped buffer is their only copy.
// Without the GPU side the host lists are the parameters: nothing to copy.
void NeuralNetwork::syncToGPU() {
    if (!gpu) return;
    applyKeptUpdate();
    std::copy(h_weights.begin(), h_weights.end(), static_cast<float*>(gpu->pW));
    std::copy(h_biases.begin(), h_biases.end(), static_cast<float*>(gpu->pB));
}

void NeuralNetwork::syncToCPU() {
    if (!gpu) return;
    applyKeptUpdate();
    const float* weights = static_cast<const float*>(gpu->pW);
    h_weights.assign(weights, weights + weightCount);
    std::copy_n(static_cast<const float*>(gpu->pB), h_biases.size(), h_biases.begin());
}

void NeuralNetwork::setParameters(std::vector<float> weights, std::vector<float> biases) {
    std::string mismatch = CountMismatch("weights", weights.size(), weightCount);
    const std::string biasMismatch = CountMismatch("biases", biases.size(), h_biases.size());
    if (!mismatch.empty() && !biasMismatch.empty()) mismatch += "; ";
    mismatch += biasMismatch;
    if (!mismatch.empty()) throw std::invalid_argument("setParameters: " + mismatch);
    h_weights = std::move(weights);
    h_biases = std::move(biases);
    syncToGPU();
}

template <typename Copy>
void NeuralNetwork::forEachParameterPiece(size_t first, size_t count, Copy copy) const {
    const size_t total = getParameterCount();
    if (first > total || count > total - first)
        throw std::out_of_range("parameters " + std::to_string(first) + " to " + std::to_string(first + count) +
                                " of " + std::to_string(total));
    const size_t end = first + count;
    if (first < weightCount) copy(0, first, std::min<size_t>(end, weightCount) - first, size_t{0});
    if (end > weightCount) {
        const size_t from = std::max<size_t>(first, weightCount);
        copy(1, from - weightCount, end - from, from - first);
    }
}

void NeuralNetwork::readParameters(size_t first, size_t count, float* out) const {
    applyKeptUpdate();
    const float* arrays[2] = {gpu ? static_cast<const float*>(gpu->pW) : h_weights.data(),
                              gpu ? static_cast<const float*>(gpu->pB) : h_biases.data()};
    forEachParameterPiece(first, count, [&](int array, size_t from, size_t n, size_t done) {
        std::copy_n(arrays[array] + from, n, out + done);
    });
}

void NeuralNetwork::writeParameters(size_t first, size_t count, const float* values) {
    applyKeptUpdate();
    float* arrays[2] = {gpu ? static_cast<float*>(gpu->pW) : h_weights.data(),
                        gpu ? static_cast<float*>(gpu->pB) : h_biases.data()};
    forEachParameterPiece(first, count, [&](int array, size_t from, size_t n, size_t done) {
        std::copy_n(values + done, n, arrays[array] + from);
    });
}

// A short vector leaves the layer's later values as they were, and with them
// their part of the extent.
void NeuralNetwork::stageInputs(const NetworkInput& inputs) {
    float* values = static_cast<float*>(gpu->pO);
    for (const auto& [layerIdx, data] : inputs) {
        if (layerIdx < 0 || layerIdx >= numLayers) continue;
        const size_t copySize = std::min(static_cast<size_t>(size(layerIdx)), data.size());
        float* dst = values + firstValue(layerIdx);
        size_t extent = 0;
        for (size_t k = 0; k < copySize; ++k) {
            dst[k] = static_cast<float>(data[k]);
            if (dst[k] != 0.0f) extent = k + 1;
        }
        uint32_t& staged = stagedExtent[layerIdx];
        staged = staged > copySize ? staged : static_cast<uint32_t>(extent);
    }
}

// Over the layer's sources in window order: up to the end of the last
// source that may hold a non-zero value (all of a computed layer may),
// rounded up to the vec4s the shader reads.
uint32_t NeuralNetwork::valueExtent(int i) const {
    uint32_t start = 0, extent = 0;
    for (int32_t source : layerList[i].sources) {
        const uint32_t part = isInput(source) ? stagedExtent[source] : size(source);
        if (part > 0) extent = start + part;
        start += size(source);
    }
    const uint32_t vec4s = (extent + kFloatsPerTexel - 1) / kFloatsPerTexel;
    return std::min(vec4s * kFloatsPerTexel, start);
}

vk::CommandBuffer VulkanContext::beginNextCommandBuffer() {
    if (cmdBuffers.empty())
        cmdBuffers = device.allocateCommandBuffers(
            vk::CommandBufferAllocateInfo(cmdPool, vk::CommandBufferLevel::ePrimary, kRingSize));
    vk::CommandBuffer cmd = cmdBuffers[currentCmdBuffer];
    currentCmdBuffer = (currentCmdBuffer + 1) % cmdBuffers.size();
    cmd.begin(vk::CommandBufferBeginInfo(vk::CommandBufferUsageFlagBits::eOneTimeSubmit));
    cmd.bindPipeline(vk::PipelineBindPoint::eCompute, pipeline);
    cmd.bindDescriptorSets(vk::PipelineBindPoint::eCompute, pipeLayout, 0, descriptorSets.front(), {});
    boundWindow = 0;
    return cmd;
}

TrainParams NeuralNetwork::layerParams(uint32_t mode, int i, float lr) const {
    const LayerLayout& l = layerLayout.layers[i];
    return TrainParams{mode,
                       inputWidth(i),
                       size(i),
                       static_cast<uint32_t>(l.firstWeight),
                       static_cast<uint32_t>(l.firstBias),
                       static_cast<uint32_t>(l.windowStart),
                       firstValue(i),
                       lr,
                       valueExtent(i)};
}

// Beside the output step, the output layer's forward pass has one workgroup,
// which sums its softmax in the step's order: the pass gives the step's
// outputs to the bit.
uint32_t VulkanContext::rowWorkgroups(uint32_t rows, uint32_t mode) const {
    if (mode == MODE_SCORES && outputStep) return 1;
    return spreadModes ? std::min(WorkgroupsFor(rows), rowWorkgroupCap) : WorkgroupsFor(rows);
}

void VulkanContext::recordDispatch(vk::CommandBuffer cmd, const TrainParams& params, uint32_t workgroups,
                                   const vk::MemoryBarrier* barrier, uint32_t window) {
    if (window != boundWindow) {
        cmd.bindDescriptorSets(vk::PipelineBindPoint::eCompute, pipeLayout, 0, descriptorSets[window], {});
        boundWindow = window;
    }
    cmd.pushConstants(pipeLayout, vk::ShaderStageFlagBits::eCompute, 0, sizeof(TrainParams), &params);
    cmd.dispatch(workgroups, 1, 1);
    if (barrier)
        cmd.pipelineBarrier(vk::PipelineStageFlagBits::eComputeShader, vk::PipelineStageFlagBits::eComputeShader, {},
                            *barrier, {}, {});
}

// One dispatch per piece of the layer's rows, each reading its weights from
// the start of its window; the backward pass of every piece after the first
// adds to the window's errors.
void VulkanContext::recordLayer(vk::CommandBuffer cmd, const TrainParams& params, int layer,
                                const vk::MemoryBarrier* barrier) {
    for (const LayerPiece& piece : windows.pieces[layer]) {
        TrainParams q = params;
        const bool backward = params.mode == MODE_BACKWARD;
        if (backward && piece.firstRow > 0) q.mode = MODE_BACKWARD_ADD;
        q.nextSize = piece.rows;
        q.wOff += piece.firstRow * params.prevSize - windows.starts[piece.window];
        q.bOff += piece.firstRow;
        q.nextOOff += piece.firstRow;
        const uint32_t workgroups = params.mode == MODE_OUTPUT_STEP ? 1
                                    : backward                      ? WorkgroupsFor(q.prevSize)
                                                                    : rowWorkgroups(q.nextSize, params.mode);
        recordDispatch(cmd, q, workgroups, barrier, piece.window);
    }
}

void VulkanContext::submitAndWait(vk::CommandBuffer cmd) {
    cmd.end();
    queue.submit(vk::SubmitInfo({}, {}, cmd));
    queue.waitIdle();
}

// The output layer's scores and softmax spread over its workgroups where
// the shader runs mode 5; in a step they also give its errors.
uint32_t NeuralNetwork::forwardMode(int i, bool step) const {
    if (!gpu->spreadModes || i != numLayers - 1) return MODE_FORWARD;
    return step ? MODE_SCORES_ERROR : MODE_SCORES;
}

uint64_t NeuralNetwork::partialFloats() const {
    return gpu->sharedSource < 0 ? 0 : uint64_t{gpu->partialSets} * uint64_t{size(gpu->sharedSource)};
}

// Per layer, in list order: its first value and the activation it computes.
void NeuralNetwork::writeLayerTable() {
    uint32_t* table = static_cast<uint32_t*>(gpu->pL);
    for (int i = 0; i < numLayers; ++i) {
        table[2 * i] = firstValue(i);
        table[2 * i + 1] = static_cast<uint32_t>(layerLayout.layers[i].activation);
    }
}

// The header of the output layer's softmax bookkeeping, past the errors.
void NeuralNetwork::writeSoftmaxBookkeeping() {
    uint32_t scoreWorkgroups = 0;
    for (const LayerPiece& piece : gpu->windows.pieces.back())
        scoreWorkgroups += gpu->rowWorkgroups(piece.rows, MODE_SCORES);
    const uint32_t header[kBookkeepingHeader] = {0, WorkgroupsFor(size(numLayers - 1)), firstValue(numLayers - 1),
                                                 scoreWorkgroups, gpu->partialSets};
    std::memcpy(static_cast<float*>(gpu->pE) + h_errors.size(), header, sizeof header);
}

std::vector<double> NeuralNetwork::feedForward(const NetworkInput& inputs) {
    if (!gpu) return {};
    stageInputs(inputs);
    vk::CommandBuffer cmd = gpu->beginNextCommandBuffer();
    const vk::MemoryBarrier barrier(vk::AccessFlagBits::eShaderWrite, vk::AccessFlagBits::eShaderRead);
    for (int i = 0; i < numLayers; ++i)
        if (!isInput(i)) gpu->recordLayer(cmd, forwardParams(i, false, 0.0f), i, &barrier);
    updateKept = false;
    gpu->submitAndWait(cmd);
    return lastOutputs();
}

// A layer's forward pass; where the last step kept the layer's update, mode 9
// applies it first, at that step's rate, over both windows' non-zero values.
TrainParams NeuralNetwork::forwardParams(int i, bool step, float rate) const {
    if (!updateKept || !keepsUpdate(i)) return layerParams(forwardMode(i, step), i, rate);
    TrainParams params = layerParams(MODE_KEPT_UPDATE_FORWARD, i, keptRate);
    params.valueExtent = std::max(params.valueExtent, keptExtent[i]);
    return params;
}

// After a step: the windows of the layers that keep their update, copied
// past the values for the next pass (the zeros first, since windows of
// several layers may overlap).
void NeuralNetwork::keepWindows(float rate) {
    float* values = static_cast<float*>(gpu->pO);
    float* kept = values + KeptWindowsStart(h_outputs.size());
    for (int i = 0; i < numLayers; ++i) {
        if (!keepsUpdate(i)) continue;
        const int64_t start = layerLayout.layers[i].windowStart;
        std::fill(kept + start + std::min(valueExtent(i), keptExtent[i]), kept + start + keptExtent[i], 0.0f);
    }
    for (int i = 0; i < numLayers; ++i) {
        if (!keepsUpdate(i)) continue;
        const int64_t start = layerLayout.layers[i].windowStart;
        keptExtent[i] = valueExtent(i);
        std::copy_n(values + start, keptExtent[i], kept + start);
        updateKept = true;
    }
    keptRate = rate;
}

// The kept update as the step would have given it, for whoever reads or
// writes the parameters: its window and errors are still in the buffers,
// since only a pass stages new inputs, and a pass applies the update first.
void NeuralNetwork::applyKeptUpdate() const {
    if (!updateKept) return;
    vk::CommandBuffer cmd = gpu->beginNextCommandBuffer();
    for (int i = 0; i < numLayers; ++i)
        if (keepsUpdate(i)) gpu->recordLayer(cmd, layerParams(MODE_UPDATE, i, keptRate), i, nullptr);
    updateKept = false;
    gpu->submitAndWait(cmd);
}

std::vector<double> NeuralNetwork::lastOutputs() const { return lastValues(numLayers - 1); }

std::vector<double> NeuralNetwork::lastValues(int layer) const {
    if (!gpu) return {};
    const float* values = static_cast<const float*>(gpu->pO) + firstValue(layer);
    return std::vector<double>(values, values + size(layer));
}

double NeuralNetwork::lastMeanUpdate(int layer, double lr) const {
    if (!gpu || isInput(layer)) return 0.0;
    const size_t n = size(layer);
    const size_t m = inputWidth(layer);
    const double errors = SumOfMagnitudes(static_cast<const float*>(gpu->pE) + firstValue(layer), n);
    // The window as the shader reads it, from the first source on; past its
    // extent it holds zeros, which add nothing.
    const double window =
        SumOfMagnitudes(static_cast<const float*>(gpu->pO) + layerLayout.layers[layer].windowStart, valueExtent(layer));
    const double rate = std::fabs(static_cast<double>(static_cast<float>(lr)));
    return rate * errors * (window + 1.0) / (static_cast<double>(n) * static_cast<double>(m + 1));
}

uint64_t NeuralNetwork::storageBufferLimit() const {
    if (!gpu) return 0;
    return gpu->physDev.getProperties().limits.maxStorageBufferRange;
}

// A backward pass writes the errors of the layer's sources, and nothing reads
// an input layer's errors: for a layer fed by input layers alone it is skipped.
bool NeuralNetwork::readsOnlyInputLayers(int i) const { return ReadsOnlyInputLayers(layerList, i); }

// Where the shader runs mode 9 and reads the kept windows through the value
// view.
bool NeuralNetwork::keepsUpdate(int i) const {
    return gpu && gpu->keptUpdates && texelReads && MayKeepUpdate(layerList, static_cast<size_t>(i));
}

double NeuralNetwork::train(const NetworkInput& inputs, const std::vector<double>& target, double lr) {
    const uint32_t outputs = size(numLayers - 1);
    if (target.size() != outputs)
        throw std::invalid_argument("train: the target holds " + std::to_string(target.size()) +
                                    " values, but the output layer has " + std::to_string(outputs) + " neurons");
    if (!gpu) return 0.0;
    VulkanContext& c = *gpu;
    stageInputs(inputs);
    float* t = static_cast<float*>(c.pT);
    for (size_t k = 0; k < target.size(); ++k) t[k] = static_cast<float>(target[k]);

    vk::CommandBuffer cmd = c.beginNextCommandBuffer();
    const vk::AccessFlags readWrite = vk::AccessFlagBits::eShaderRead | vk::AccessFlagBits::eShaderWrite;
    const vk::MemoryBarrier barrier(readWrite, readWrite);
    const float rate = static_cast<float>(lr);
    const int last = numLayers - 1;

    // Mode 8 sums its partial errors into zeros.
    const int shared = c.sharedSource;
    if (shared >= 0) std::fill_n(static_cast<float*>(c.pE) + PartialSumsStart(h_errors.size()), partialFloats(), 0.0f);

    auto separate = [&](int i) { return !isInput(i) && !(c.outputStep && i == last); };
    for (int i = 0; i < numLayers; ++i)
        if (separate(i)) c.recordLayer(cmd, forwardParams(i, true, rate), i, &barrier);
    updateKept = false;
    if (c.outputStep) {
        c.recordLayer(cmd, layerParams(MODE_OUTPUT_STEP, last, rate), last, &barrier);
    } else if (!c.spreadModes) {
        const TrainParams outputError{MODE_OUTPUT_ERROR, 0, outputs, 0, 0, 0, firstValue(last), rate, 0};
        c.recordDispatch(cmd, outputError, WorkgroupsFor(outputs), &barrier, c.boundWindow);
    }
    for (int i = last; i >= 0; --i)
        if (separate(i) && !readsOnlyInputLayers(i) && !(shared >= 0 && i == last))
            c.recordLayer(cmd, layerParams(MODE_BACKWARD, i, rate), i, &barrier);
    // The output layer's update gives its source's errors first, which that
    // layer's update then reads.
    if (shared >= 0) c.recordLayer(cmd, layerParams(MODE_UPDATE_BACKWARD, last, rate), last, &barrier);
    for (int i = 0; i < numLayers; ++i) {
        if (!separate(i) || (shared >= 0 && i == last) || keepsUpdate(i)) continue;
        c.recordLayer(cmd, layerParams(MODE_UPDATE, i, rate), i, nullptr);
    }
    c.submitAndWait(cmd);
    keepWindows(rate);

    const float* out = static_cast<const float*>(c.pO) + firstValue(last);
    double mse = 0.0;
    for (uint32_t k = 0; k < outputs; ++k) {
        const double d = target[k] - static_cast<double>(out[k]);
        mse += d * d;
    }
    return mse / outputs;
}
