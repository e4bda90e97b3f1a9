#pragma once
// The network as an ONNX model, so that it can be viewed, checked, run and
// trained elsewhere, and a model trained elsewhere can come back.
//
// The graph computes what the compute shader computes: one input per input
// layer, named "layer<i>" after its index, of shape [1, size]; per layer with
// sources, its sources joined by Concat when there are several, a Gemm with
// the layer's weights (transB = 1, so the engine's row-major block is the
// tensor as it stands) and biases, then Tanh, or Softmax for the last layer,
// whose output is "probabilities". The layer list itself travels in the
// metadata ("ondari.layers"), so that importing gives the weights file back
// byte for byte. The layout is documented in the README.
//
// Every function returns "" or the reason; a refused export writes nothing.

#include <cstdint>
#include <string>
#include <vector>
#include "training/guarded_network.h"

#include "Ondari/core.h"
#include "training/weights_file.h"

constexpr int64_t kOnnxIrVersion = 7;
constexpr int64_t kOnnxOpsetVersion = 13;

// The model's bytes. Refused: a layer list that the graph cannot express
// exactly (see OnnxLayerListProblem), parameter counts that do not fit it,
// and parameters beyond the 2 GiB a model without external data can hold.
std::string EncodeOnnx(const std::vector<LayerStructure_t>& layers, const std::vector<float>& weights,
                       const std::vector<float>& biases, std::vector<uint8_t>& bytes);
// Fills `out` only from a model whose metadata holds a layer list and whose
// graph is exactly what EncodeOnnx writes for that list (tensor names inside
// the graph may differ; inputs, output, operators, wiring and shapes may not).
std::string DecodeOnnx(const std::vector<uint8_t>& bytes, WeightsFile& out);

// Why the graph cannot compute what the engine computes for this list, or "".
// Beyond what any network needs: a layer reading several layers reads a run
// of consecutive ones in ascending order (the engine reads its input as one
// run of values, which only then is the Concat of its sources), every layer
// has neurons, and the last layer has sources.
std::string OnnxLayerListProblem(const std::vector<LayerStructure_t>& layers);

// Writes the model atomically (as WriteFileAtomically does).
std::string ExportOnnx(const std::vector<LayerStructure_t>& layers, const std::vector<float>& weights,
                       const std::vector<float>& biases, const std::string& path);
// The network's current parameters: holds its lock only while they are
// copied out, as SaveWeights does, so that a training run pauses briefly.
std::string ExportOnnx(const GuardedNetwork& net, const std::string& path);
std::string ImportOnnx(const std::string& path, WeightsFile& out);

// File to file; the reasons name the file they are about. A model records
// no vocabulary: the weights file must be of `vocabulary`, and the one
// written from a model records it.
std::string WeightsFileToOnnx(const std::string& weightsPath, const std::string& onnxPath,
                              const VocabularyStamp& vocabulary = {});
std::string OnnxToWeightsFile(const std::string& onnxPath, const std::string& weightsPath,
                              const VocabularyStamp& vocabulary = {});
