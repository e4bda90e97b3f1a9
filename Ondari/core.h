#pragma once
// The network engine: layer records, the training status snapshot, the
// push-constant record of the compute shader and the Vulkan-backed network.
// Its Vulkan objects are defined in core.cpp alone, so that no other source
// compiles the Vulkan headers.

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

// What a layer applies to its scores. A hidden layer applies its own (Tanh
// unless chosen); the output layer always applies Softmax and an input layer
// nothing, so their records keep the default.
enum class Activation : uint8_t { Tanh = 0, ReLU = 1, Sigmoid = 2, Linear = 3, Softmax = 4 };

struct LayerStructure_t {
    int32_t size = 0;
    std::vector<int32_t> sources;
    std::vector<int32_t> sourceBranches;
    int32_t branch = -1;
    bool isSplit = false;
    Activation activation = Activation::Tanh;

    LayerStructure_t() = default;
    LayerStructure_t(int32_t s, const std::vector<int32_t>& src)
        : size(s), sources(src), sourceBranches(src.size(), -1) {}
};

struct TrainStatus {
    int32_t epoch = 0;
    int32_t totalEpochs = 0;
    int32_t step = 0;
    int32_t totalSteps = 0;
    double loss = 0.0;
    double totalLoss = 0.0;
    double lastEpochLoss = 0.0;
    double speed = 0.0;
    double eta = 0.0;
    float progress = 0.0f;
    int64_t params = 0;
};

struct TrainParams {
    uint32_t mode;
    uint32_t prevSize;
    uint32_t nextSize;
    uint32_t wOff;
    uint32_t bOff;
    uint32_t oOff;
    uint32_t nextOOff;
    float lr;
    // The leading values of the layer's window that may be non-zero (the
    // rest are zeros of its input layers), a multiple of 4 or the window's
    // length: the forward sums and updates stop there. A shader whose block
    // ends at lr reads the whole window, with the same result.
    uint32_t valueExtent;
};
static_assert(sizeof(TrainParams) == 36, "TrainParams must match the shader's 36-byte push-constant block");

// How a layer list lies in the network's buffers, derived from the list
// alone. Counts and offsets are in values (floats); a source outside the
// list adds nothing, and a count too large for 64 bits stays at INT64_MAX,
// so that a list read from a file can be reported before it is checked.
struct LayerLayout {
    int64_t inputWidth = 0;   // the values it reads: the sizes of its sources, each as often as listed
    int64_t weights = 0;      // inputWidth x size, its block (none for an input layer)
    int64_t biases = 0;       // one per neuron (none for an input layer)
    int64_t firstWeight = 0;  // where its blocks start (0 for an input layer)
    int64_t firstBias = 0;
    int64_t firstValue = 0;   // its values, and its errors
    int64_t windowStart = 0;  // the first value of its window: its first source's (0 for an input layer)
    // What it computes: Linear for an input layer (its values as staged),
    // Softmax for the output layer, its record's for a hidden layer.
    Activation activation = Activation::Linear;
    bool isInput = true;         // it has no sources
    int64_t parameters() const;  // weights and biases
};
struct NetworkLayout {
    std::vector<LayerLayout> layers;
    int64_t weights = 0, biases = 0, values = 0;  // the lengths of the three arrays
};
// The sizes of the layers that layer i reads, each as often as listed.
int64_t InputWidthOf(const std::vector<LayerStructure_t>& layers, size_t i);
// What layer i of the list computes (see LayerLayout::activation).
Activation ActivationOf(const std::vector<LayerStructure_t>& layers, size_t i);
// Layer i's counts and activation, without the offsets that the layers
// before it give it.
LayerLayout LayerCountsOf(const std::vector<LayerStructure_t>& layers, size_t i);
NetworkLayout LayoutOf(const std::vector<LayerStructure_t>& layers);

// The activations by name: `name` as the files write it, `label` as the
// editor shows it, `onnxOp` the ONNX operator that computes it ("" for none:
// Linear is the scores themselves). In enum order.
struct ActivationInfo {
    Activation activation;
    const char* name;
    const char* label;
    const char* onnxOp;
};
constexpr size_t kActivationCount = 5;
const ActivationInfo (&Activations())[kActivationCount];
const ActivationInfo& InfoOf(Activation activation);
// The activation a file names, or false.
bool ActivationNamed(const std::string& name, Activation& out);

// Layer index -> that input layer's values, in neuron order.
using NetworkInput = std::map<int, std::vector<double>>;

// The most layers a list may have: enough for any network this engine
// trains, few enough that checking, drawing and feeding the list stay quick.
constexpr size_t kMaxLayers = 1000;

// Why a layer list cannot be built into a network ("" when it can), and the
// index of the layer that the reason concerns (-1 when none does, as for an
// empty list). The layers are checked in list order and the first that fails
// is named, so a list fails whenever a list of its first layers does.
// Always refused: an empty list, more than kMaxLayers layers, a source outside
// the list, a source that is not before its reader, a size below 1, a branch
// other than -1 (none), 0 or 1, an activation other than the default on an
// input or output layer (which the output may also name: Softmax), Softmax
// on a hidden layer, an activation outside the enum, and a network whose weight or value counts do
// not fit the 32-bit offsets and counts the shader receives. With
// requireContiguousSources, also a multi-source layer whose sources are not
// consecutive ascending layers (the engine reads such a layer's input as one
// run of values starting at its first source).
struct LayerListCheck {
    std::string problem;
    int layer = -1;
};
LayerListCheck CheckLayerList(const std::vector<LayerStructure_t>& layers, bool requireContiguousSources);
// The reason alone.
std::string LayerListProblem(const std::vector<LayerStructure_t>& layers, bool requireContiguousSources);

// The rows one workgroup of the compute shader covers: a layer divided into
// pieces is divided into multiples of them.
constexpr uint32_t kRowsPerWorkgroup = 64;

// Through how many storage-buffer ranges of rangeBytes a layer's weights
// (`rows` rows of `inputs` weights) are bound: 1 when they fit one range,
// more when they are divided into pieces of whole rows, each in a range and
// a dispatch of its own; 0 when kRowsPerWorkgroup rows take more than a range.
uint64_t WeightRangesOfLayer(uint64_t rows, uint64_t inputs, uint64_t rangeBytes);

// Index of the first queue family that can run compute work, or -1, given
// each family's queue flags (VkQueueFlags) in index order.
int FirstComputeQueueFamily(const std::vector<uint32_t>& queueFlags);

// How the compute shader reads the weights, and with them the windows of
// its vector paths: through RGBA32F uniform texel buffer views of the weight
// and value buffers, which lavapipe fetches without a bounds check per lane,
// when the device can take views of all of them; or always from the storage
// buffers, as devices that cannot take the views do.
enum class WeightReads { TexelBufferWhereSupported, StorageBuffer };

// Whether a device can read weightCount weights and valueCount values
// through the texel views: it must allow RGBA32F uniform texel buffers, and
// a view holds 4 floats a texel, so ceil(count / 4) texels must not exceed
// maxTexelBufferElements for either.
bool TexelViewsFit(uint64_t weightCount, uint64_t valueCount, uint32_t maxTexelBufferElements, bool uniformTexelFormat);

// What the network's constructor throws when no network at all can be built
// here, whatever its layers: the machine has no Vulkan device, or its device
// no compute queue family, or the compute shader file is missing or empty.
// The message is the reason alone, as "Failed to load shader.comp.spv!".
struct EngineUnavailable : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The network's Vulkan objects; defined in core.cpp.
struct VulkanContext;

// A failed Vulkan call, here and in the passes, throws Vulkan-Hpp's
// vk::SystemError, a std::system_error whose message names the call (as
// "vk::Device::allocateMemory: ErrorOutOfDeviceMemory").
class NeuralNetwork {
public:
    // Without the GPU side (useVulkanParam false) it makes no Vulkan call.
    // Throws, having released every Vulkan object it created:
    // - std::invalid_argument when LayerListProblem(list, false) reports a
    //   problem, before any GPU object exists, and when the Vulkan device
    //   cannot hold the network (its memory heap, its largest allocation or
    //   its storage buffer range),
    //   before any buffer exists and before a weight is drawn;
    // - EngineUnavailable when there is no Vulkan device or compute queue
    //   family, and when the shader file Ondari/shader.comp.spv (from the
    //   working directory) is empty or cannot be opened; the latter first
    //   prints "ERROR: Cannot open file: Ondari/shader.comp.spv" on standard
    //   error;
    // - vk::SystemError when a Vulkan call fails;
    // - std::bad_alloc when the host's memory runs out.
    // The weights are bound in windows of at most the device's storage
    // buffer range (maxStorageBufferRange), or of storageRangeCap bytes when
    // that is smaller (0: the device's), each layer's block inside one; a
    // layer whose block fits no window, and any other buffer beyond the
    // range, is refused as one the device cannot hold.
    NeuralNetwork(LayerStructure_t* layers, int count, bool useVulkanParam,
                  WeightReads weightReads = WeightReads::TexelBufferWhereSupported, uint64_t storageRangeCap = 0);
    // Waits for the device, then releases the Vulkan objects in reverse order
    // of creation. A failed wait ends the process (std::terminate), since a
    // destructor lets no exception out.
    ~NeuralNetwork();
    NeuralNetwork(const NeuralNetwork&) = delete;
    NeuralNetwork& operator=(const NeuralNetwork&) = delete;

    // Both throw vk::SystemError when a Vulkan call of the pass fails (as
    // "vk::Queue::submit"). train throws std::invalid_argument when target
    // does not hold one value per output neuron. A training step records no
    // backward pass for a layer fed by input layers alone, since nothing
    // reads an input layer's errors, and gives an output layer of at most
    // 2^17 weights one MODE_OUTPUT_STEP dispatch in place of its four when
    // the shader declares that it runs it. Where the shader runs mode 9, a
    // layer fed by input layers alone gets its update from the next pass
    // (or from the next reader or writer of the parameters): to every
    // caller the step has updated the parameters when it returns.
    // train returns the step's mean squared error: (target[k] - output[k])^2
    // averaged over the output neurons, output being the forward phase's
    // values, from before the update (as lastOutputs gives them); 0.0
    // without the GPU side.
    double train(const NetworkInput& inputs, const std::vector<double>& target, double lr);
    std::vector<double> feedForward(const NetworkInput& inputs);
    // The output layer's values as the last feedForward or train left them:
    // after train, the outputs of its forward phase, from before its update.
    // Empty without the GPU side.
    std::vector<double> lastOutputs() const;
    // The same of any layer: its values in neuron order (an input layer's as
    // staged). Empty without the GPU side.
    std::vector<double> lastValues(int layer) const;
    // How much the last train step, given rate lr, changed the weights and
    // biases of a layer with sources: their mean absolute change. The update
    // is W[j,k] -= lr*e_j*x_k and B[j] -= lr*e_j, so over n neurons reading a
    // window of m values it is exactly lr*sum|e|*(sum|x| + 1) / (n*(m + 1)),
    // taken from the errors and the window the step left in the buffers. 0
    // for an input layer and without the GPU side.
    double lastMeanUpdate(int layer, double lr) const;
    // The most bytes the device lets one storage buffer hold (its
    // maxStorageBufferRange); 0 without the GPU side.
    uint64_t storageBufferLimit() const;
    // Why this network's device could not hold a network of `layers`, which
    // LayerListProblem passes, as that network's constructor would refuse it
    // ("" when it could, and without the GPU side): for asking before
    // anything is replaced.
    std::string deviceCannotHold(const std::vector<LayerStructure_t>& layers) const;

    void syncToCPU();
    void syncToGPU();
    // Replaces every parameter (in the layout of the host copies) and uploads
    // them. Throws std::invalid_argument, leaving the network as it was, when
    // a count differs from the network's.
    void setParameters(std::vector<float> weights, std::vector<float> biases);
    // The parameters as one run, all weights and then all biases, copied in
    // pieces between the caller's buffer and where the network keeps them
    // (the mapped buffers with the GPU side), so that saving and loading need
    // no second full copy. The host copies are left alone. Both throw
    // std::out_of_range when [first, first + count) leaves the run.
    size_t getParameterCount() const { return weightCount + h_biases.size(); }
    void readParameters(size_t first, size_t count, float* out) const;
    void writeParameters(size_t first, size_t count, const float* values);

    // The layer list the network was built from, and how it lies in the buffers.
    const std::vector<LayerStructure_t>& layers() const { return layerList; }
    const NetworkLayout& layout() const { return layerLayout; }
    // The layers' sizes, in list order.
    std::vector<int32_t> getSizes() const;
    // Host copies and offsets, for tests and benchmarks that compare the GPU
    // result against a reference (refresh the copies with syncToCPU first).
    // With the GPU side the weights stay empty until the first syncToCPU:
    // they are drawn straight into the mapped buffer.
    const std::vector<float>& getWeights() const { return h_weights; }
    const std::vector<float>& getBiases() const { return h_biases; }
    // The length of the weight array, also before the first syncToCPU.
    uint32_t getWeightCount() const { return weightCount; }
    // Whether the shader reads the weights and windows through the texel views.
    bool readsTexels() const { return texelReads; }

private:
    void initVulkan();
    std::vector<char> readShader();
    void initVulkanResources(WeightReads weightReads, const std::vector<char>& code);
    void createTexelViews(WeightReads weightReads);
    uint64_t windowLength(uint32_t window) const;
    void writeDescriptorSet(uint32_t window);
    void allocateHostCopies(uint32_t biases, uint32_t values);
    std::vector<char> readFile(const std::string& n);
    uint32_t valueExtent(int layerIdx) const;
    bool readsOnlyInputLayers(int layerIdx) const;
    bool keepsUpdate(int layerIdx) const;
    TrainParams forwardParams(int layerIdx, bool step, float rate) const;
    void keepWindows(float rate);
    void applyKeptUpdate() const;
    uint32_t widestDispatch() const;
    // Calls put(index, weight) for every initial weight, in draw order.
    template <typename Put>
    void drawInitialWeights(Put put) const;
    // Calls copy(array, from, n, done) for the part of [first, first + count)
    // in each of the weight (array 0) and bias (array 1) arrays: n values
    // from index `from` of the array, which are values done to done + n of
    // the run.
    template <typename Copy>
    void forEachParameterPiece(size_t first, size_t count, Copy copy) const;
    void stageInputs(const NetworkInput& inputs);
    TrainParams layerParams(uint32_t mode, int i, float lr) const;
    uint32_t forwardMode(int i, bool step) const;
    void writeSoftmaxBookkeeping();
    void writeLayerTable();
    uint64_t partialFloats() const;

    // The offsets and counts of a checked list fit the shader's 32-bit fields.
    uint32_t inputWidth(int i) const { return static_cast<uint32_t>(layerLayout.layers[i].inputWidth); }
    uint32_t firstValue(int i) const { return static_cast<uint32_t>(layerLayout.layers[i].firstValue); }
    uint32_t size(int i) const { return static_cast<uint32_t>(layerList[i].size); }
    bool isInput(int i) const { return layerList[i].sources.empty(); }

    bool texelReads = false;
    int32_t numLayers = 0;
    std::vector<LayerStructure_t> layerList;
    NetworkLayout layerLayout;
    uint32_t weightCount = 0;  // length of the weight array, whether or not h_weights holds it
    std::vector<float> h_weights;
    std::vector<float> h_biases;
    std::vector<float> h_outputs;
    std::vector<float> h_errors;
    // Per input layer, how many of its leading staged values may be non-zero
    // (its size until it is first staged).
    std::vector<uint32_t> stagedExtent;
    // A step leaves the update of each layer that keepsUpdate to the next
    // pass (which reads the layer's weights anyway) or to the next reader or
    // writer of the parameters, whichever comes first: until then updateKept
    // holds, and the value buffer keeps, past the values, the first keptValues
    // values as that step staged them, of which keptExtent[i] are layer i's
    // window's leading values that may be non-zero. Mutable: a const reader
    // of the parameters applies the kept update first, as if the step had.
    uint32_t keptValues = 0;
    std::vector<uint32_t> keptExtent;
    mutable bool updateKept = false;
    float keptRate = 0.0f;

    // The GPU side: the network's Vulkan objects and mapped buffers. Null
    // without it.
    std::unique_ptr<VulkanContext> gpu;
};
