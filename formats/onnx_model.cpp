/*
 * Joins the ONNX encoder and decoder to files, to the live network and to the weights file format.
 * Exports of a network stream the model piece by piece into an atomically written file, while the
 * two file-to-file conversions build the whole result in memory and write it only once every check
 * has passed. Failures come back as text, with the empty string for success, and running out of
 * memory while a model is built or read is turned into such a text too.
 */
#include "formats/onnx_model.h"

#include <new>
#include <string>
#include <utility>
#include <vector>

#include "Ondari/token/token.h"
#include "data/vocabulary.h"
#include "formats/onnx_parts.h"
#include "formats/onnx_vocabulary.h"

using OnnxParts::EncodeInto;
using OnnxParts::RunOf;
using OnnxParts::StreamOnnx;

std::string OnnxLayerListProblem(const std::vector<LayerStructure_t>& layers) {
    // The general rules come first, since the checks below add only what the graph needs and
    // layers.back() must not be reached with an empty list.
    std::string problem = LayerListProblem(layers, true);
    if (!problem.empty()) return problem;
    for (size_t i = 0; i < layers.size(); ++i)
        if (layers[i].size < 1) return "layer " + std::to_string(i) + " has no neurons";
    if (layers.back().sources.empty()) return "the last layer, the output, has no sources";
    return "";
}

OnnxTokenInput TokenInputOf(const Tokenizer& tok, const Embedder& emb, int32_t contextLength) {
    OnnxTokenInput tokens{contextLength, emb.matrix, {}};
    tokens.vocabulary.reserve(static_cast<size_t>(tok.size()));
    // Ids run from 0 without gaps, so an entry's position in the list is its id, matching the row
    // order of the table.
    for (int32_t id = 0; id < tok.size(); ++id) tokens.vocabulary.push_back(tok.getWord(id));
    return tokens;
}

std::string EncodeOnnx(const std::vector<LayerStructure_t>& layers, const std::vector<float>& weights,
                       const std::vector<float>& biases, std::vector<uint8_t>& bytes) {
    // The null token input selects the form whose inputs are the layers' values; the overload
    // below passes its tokens instead.
    return EncodeInto(layers, weights, biases, nullptr, bytes);
}

std::string EncodeOnnx(const std::vector<LayerStructure_t>& layers, const std::vector<float>& weights,
                       const std::vector<float>& biases, const OnnxTokenInput& tokens, std::vector<uint8_t>& bytes) {
    return EncodeInto(layers, weights, biases, &tokens, bytes);
}

std::string ExportOnnx(const std::vector<LayerStructure_t>& layers, const std::vector<float>& weights,
                       const std::vector<float>& biases, const std::string& path) {
    try {
        // StreamOnnx hands its output to the sink, so the encoded model is never gathered in a
        // byte vector here.
        return WriteFileAtomicallyInPieces(
            path, [&](const ByteSink& sink) { return StreamOnnx(layers, RunOf(weights, biases), nullptr, sink); });
    } catch (const std::bad_alloc&) {
        return "not enough memory to build the model";
    }
}

namespace {

// The parameters go from the network's memory into the file under its lock,
// as Save Weights writes them, so that the export holds no copy of them.
std::string ExportNetwork(const GuardedNetwork& net, const OnnxTokenInput* tokens, const std::string& path) {
    try {
        // The layer list and the parameters are read within a single Pass, so both describe the
        // same state of the network. The lock lasts as long as the streaming, because the sink is
        // called from inside it.
        return WriteFileAtomicallyInPieces(path, [&](const ByteSink& sink) {
            return net.Pass([&](NeuralNetwork& nn) { return StreamOnnx(nn.layers(), RunOf(nn), tokens, sink); });
        });
    } catch (const std::bad_alloc&) {
        return "not enough memory to build the model";
    }
}

}  // namespace

std::string ExportOnnx(const GuardedNetwork& net, const std::string& path) { return ExportNetwork(net, nullptr, path); }

std::string ExportOnnx(const GuardedNetwork& net, const OnnxTokenInput& tokens, const std::string& path) {
    return ExportNetwork(net, &tokens, path);
}

std::string ImportOnnx(const std::string& path, WeightsFile& out, std::string* note, OnnxVocabulary* vocabulary) {
    try {
        std::vector<uint8_t> bytes;
        std::string problem = ReadWholeFile(path, bytes);
        // Decoding runs only on a file that was read completely; a read problem is returned as it
        // is.
        if (problem.empty()) problem = DecodeOnnx(bytes, out, note, vocabulary);
        return problem;
    } catch (const std::bad_alloc&) {
        return "not enough memory to read the model";
    }
}

std::string WeightsFileToOnnx(const std::string& weightsPath, const std::string& onnxPath,
                              const VocabularyStamp& vocabulary, const OnnxTokenInput* tokens,
                              const std::vector<std::string>& entries) {
    // Declared outside the try block so that the decoded weights are freed before the model is
    // written.
    std::vector<uint8_t> model;
    try {
        WeightsFile file;
        {
            // This inner scope frees the raw file bytes before encoding, so that they, the decoded
            // weights and the model are not all held at once.
            std::vector<uint8_t> bytes;
            std::string problem = ReadWholeFile(weightsPath, bytes);
            if (problem.empty()) problem = DecodeWeights(bytes, file);
            // Compared before encoding, so that weights of another vocabulary are refused before
            // any model is built.
            if (problem.empty()) problem = VocabularyDifference(file.vocabulary, vocabulary);
            if (!problem.empty()) return weightsPath + ": " + problem;
        }
        const std::string problem = EncodeInto(file.layers, file.weights, file.biases, tokens, model, entries);
        if (!problem.empty()) return weightsPath + ": " + problem;
    } catch (const std::bad_alloc&) {
        return "not enough memory to convert " + weightsPath;
    }
    // The first step to touch onnxPath: a failure above leaves a file already there as it was.
    const std::string problem = WriteFileAtomically(onnxPath, model);
    return problem.empty() ? "" : onnxPath + ": " + problem;
}

// The model's vocabulary must be the one named; a model that records none
// gets the one named, or the built-in one.
std::string ImportedVocabulary(const OnnxImportRequest& request, const OnnxVocabulary& recorded, WeightsFile& file) {
    // Without a recorded vocabulary, the stamp in use replaces the decoded one, and with none in
    // use the file keeps what decoding gave it. A requested vocabulary file is refused here,
    // before anything is written.
    if (!recorded.recorded) {
        if (!request.vocabularyOut.empty())
            return "it records no vocabulary, so there is none to write to " + request.vocabularyOut;
        if (request.inUse) file.vocabulary = *request.inUse;
        return "";
    }
    // With no vocabulary named there is nothing to compare, and the model's own stamp stays in the
    // file.
    if (!request.inUse) return "";
    const std::string difference = VocabularyDifference(file.vocabulary, *request.inUse);
    return difference.empty() ? "" : "its vocabulary is not the one in use: " + difference;
}

std::string OnnxToWeightsFile(const std::string& onnxPath, const std::string& weightsPath,
                              const OnnxImportRequest& request, OnnxImportResult* result) {
    std::vector<uint8_t> bytes;
    // Filled locally, so that the caller's result is untouched unless the weights file gets
    // written.
    OnnxImportResult imported;
    try {
        WeightsFile file;
        std::string problem = ImportOnnx(onnxPath, file, &imported.note, &imported.vocabulary);
        if (problem.empty()) problem = ImportedVocabulary(request, imported.vocabulary, file);
        if (!problem.empty()) return onnxPath + ": " + problem;
        // Encoded inside the try block, so that running out of memory here is reported as well and
        // the decoded network is freed before the write.
        bytes = EncodeWeights(file.layers, file.weights, file.biases, file.vocabulary);
    } catch (const std::bad_alloc&) {
        return "not enough memory to convert " + onnxPath;
    }
    std::string problem = WriteFileAtomically(weightsPath, bytes);
    if (!problem.empty()) return weightsPath + ": " + problem;
    // Set before the vocabulary file is attempted, so the caller has the note and the added words
    // even if that write fails.
    if (result) *result = imported;
    if (request.vocabularyOut.empty()) return "";
    // The two files are not written as one unit: when this second write fails, the weights file
    // remains, and the message says so.
    problem = WriteVocabularyFile(request.vocabularyOut, imported.vocabulary.addedWords);
    return problem.empty()
               ? ""
               : request.vocabularyOut + ": " + problem + " (the weights file " + weightsPath + " is written)";
}
