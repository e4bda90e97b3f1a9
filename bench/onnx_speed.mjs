// Times one forward pass of an exported model in ONNX Runtime on a window of
// 16 ids and on a full one, with 6 threads and with the runtime's default.
//
// usage: node bench/onnx_speed.mjs MODEL RUNTIME_FOLDER [RUNS]
// Prints `onnxruntime <threads> <tokens>-token forward_ms: X`, the median of RUNS.
import { createRequire } from "node:module";
import path from "node:path";

const [modelPath, runtimeFolder, runsText = "50"] = process.argv.slice(2);
const ort = createRequire(path.join(path.resolve(runtimeFolder), "index.js"))("onnxruntime-node");
const runs = Number(runsText);

const median = (values) => values.sort((a, b) => a - b)[Math.floor(values.length / 2)];

async function time(session, context, ids, paddingId) {
    const window = new BigInt64Array(context).fill(paddingId);
    for (let k = 0; k < ids; ++k) window[k] = BigInt(4 + (k % 200));
    const feeds = { tokens: new ort.Tensor("int64", window, [1, context]) };
    await session.run(feeds);  // warm-up
    const ms = [];
    for (let r = 0; r < runs; ++r) {
        const start = process.hrtime.bigint();
        await session.run(feeds);
        ms.push(Number(process.hrtime.bigint() - start) / 1e6);
    }
    return median(ms);
}

for (const [label, options] of [["6-threads", { intraOpNumThreads: 6 }], ["default-threads", {}]]) {
    const session = await ort.InferenceSession.create(modelPath, options);
    const context = session.inputMetadata?.[0]?.shape?.[1] ?? 512;
    const width = typeof context === "number" ? context : 512;
    for (const ids of [16, width]) {
        const ms = await time(session, width, ids, BigInt(process.env.ONDARI_PADDING_ID ?? 300));
        console.log(`onnxruntime ${label} ${ids}-token forward_ms: ${ms.toFixed(3)}`);
    }
}
