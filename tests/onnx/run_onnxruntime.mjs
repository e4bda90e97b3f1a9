// Runs a model that reads token ids in ONNX Runtime on a batch of windows and
// compares its probabilities with the engine's for them.
//
// usage: node run_onnxruntime.mjs ORT_FOLDER MODEL WINDOWS EXPECTED ROWS
//   WINDOWS   ROWS windows of int64 ids, little-endian, as wide as the model's input
//   EXPECTED  the engine's probabilities for them, float64, little-endian
// Prints the largest difference; exit status 1 when a window differs by more
// than 1e-5 or has another largest output.
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";

const [ortFolder, modelPath, windowsPath, expectedPath, rowsText] = process.argv.slice(2);
const ort = createRequire(path.join(path.resolve(ortFolder), "index.js"))("onnxruntime-node");
const rows = Number(rowsText);
const windows = new BigInt64Array(new Uint8Array(readFileSync(windowsPath)).buffer);
const expected = new Float64Array(new Uint8Array(readFileSync(expectedPath)).buffer);
const context = windows.length / rows;
const outputs = expected.length / rows;

const session = await ort.InferenceSession.create(modelPath);
const result = await session.run({ tokens: new ort.Tensor("int64", windows, [rows, context]) });
const probabilities = result.probabilities;
if (probabilities.dims.join() !== [rows, outputs].join()) {
    console.log(`probabilities of shape [${probabilities.dims}], not [${rows}, ${outputs}]`);
    process.exit(1);
}

const argmax = (values, start) => {
    let best = start;
    for (let k = start; k < start + outputs; ++k) if (values[k] > values[best]) best = k;
    return best - start;
};
let failed = false;
for (let r = 0; r < rows; ++r) {
    let largest = 0;
    for (let k = r * outputs; k < (r + 1) * outputs; ++k)
        largest = Math.max(largest, Math.abs(probabilities.data[k] - expected[k]));
    const ours = argmax(probabilities.data, r * outputs), engine = argmax(expected, r * outputs);
    const ok = largest <= 1e-5 && ours === engine;
    failed ||= !ok;
    console.log(`window ${r}: largest difference ${largest.toExponential(2)}, argmax ${ours} (engine ${engine})` +
                (ok ? "" : "  MISMATCH"));
}
process.exit(failed ? 1 : 0);
