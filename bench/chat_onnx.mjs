// Chats with a model that File > "Export ONNX" or `ondari-bench export`
// wrote, in ONNX Runtime, with nothing but the model: it tokenises each line
// with the model's own vocabulary by the longest match, as the studio does,
// and generates the reply greedily until the end marker.
//
// usage: node bench/chat_onnx.mjs MODEL [--ids] [--max-tokens N] [--runtime FOLDER]
//   reads one line a turn from standard input and prints the reply;
//   --ids         prints the reply's token ids instead of its text
//   --max-tokens  the most tokens a reply takes (the studio's 128 by default)
//   --runtime     a folder whose node_modules holds onnxruntime-node
// install: npm install --ignore-scripts onnxruntime-node
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import readline from "node:readline";

const END_OF_REPLY_ID = 0;

function parseArguments(argv) {
    const options = { model: null, ids: false, maxTokens: 128, runtime: null };
    for (let i = 0; i < argv.length; ++i) {
        if (argv[i] === "--ids") options.ids = true;
        else if (argv[i] === "--max-tokens") options.maxTokens = Number(argv[++i]);
        else if (argv[i] === "--runtime") options.runtime = argv[++i];
        else if (!options.model) options.model = argv[i];
        else throw new Error(`unknown argument ${argv[i]}`);
    }
    if (!options.model || !(options.maxTokens >= 0)) throw new Error("usage: chat_onnx.mjs MODEL [--ids] [--max-tokens N] [--runtime FOLDER]");
    return options;
}

function loadRuntime(folder) {
    const from = folder ? path.join(path.resolve(folder), "index.js") : import.meta.url;
    return createRequire(from)("onnxruntime-node");
}

// The studio's tokenizer: at each byte the longest entry that starts there,
// or the byte is skipped. Bytes are compared, as the studio compares them,
// through latin1 strings that hold one byte a character.
class Vocabulary {
    constructor(entries) {
        this.entries = entries;
        this.ids = new Map();
        this.longest = 0;
        entries.forEach((entry, id) => {
            const bytes = Buffer.from(entry, "utf8").toString("latin1");
            if (bytes.length === 0 || this.ids.has(bytes)) return;
            this.ids.set(bytes, id);
            this.longest = Math.max(this.longest, bytes.length);
        });
    }

    tokens(text) {
        const bytes = Buffer.from(text, "utf8").toString("latin1");
        const ids = [];
        for (let pos = 0; pos < bytes.length;) {
            let length = Math.min(this.longest, bytes.length - pos);
            while (length > 0 && !this.ids.has(bytes.substr(pos, length))) --length;
            if (length === 0) {
                ++pos;
                continue;
            }
            ids.push(this.ids.get(bytes.substr(pos, length)));
            pos += length;
        }
        return ids;
    }
}

class Chat {
    static async open(ort, modelPath) {
        const session = await ort.InferenceSession.create(modelPath);
        const metadata = readMetadata(readFileSync(modelPath));
        return new Chat(ort, session, metadata);
    }

    constructor(ort, session, metadata) {
        this.ort = ort;
        this.session = session;
        this.vocabulary = new Vocabulary(JSON.parse(metadata["ondari.vocabulary"]));
        this.contextLength = Number(metadata["ondari.context_length"]);
        this.paddingId = BigInt(metadata["ondari.padding_id"]);
    }

    // The window the model reads: the newest ids from the first slot on.
    window(context) {
        const window = new BigInt64Array(this.contextLength).fill(this.paddingId);
        context.slice(-this.contextLength).forEach((id, k) => (window[k] = BigInt(id)));
        return new this.ort.Tensor("int64", window, [1, this.contextLength]);
    }

    async nextId(context) {
        const { probabilities } = await this.session.run({ tokens: this.window(context) });
        let best = 0;
        for (let k = 1; k < probabilities.data.length; ++k) if (probabilities.data[k] > probabilities.data[best]) best = k;
        return best;
    }

    // As the studio replies: an id without a word (the end marker, an
    // output past the vocabulary) ends the reply.
    async reply(line, maxTokens) {
        const context = this.vocabulary.tokens(line);
        const ids = [];
        for (let g = 0; g < maxTokens; ++g) {
            const id = await this.nextId(context);
            if (id === END_OF_REPLY_ID || !this.vocabulary.entries[id]) break;
            ids.push(id);
            context.push(id);
        }
        return ids;
    }
}

// ONNX Runtime's Node.js API does not show a model's metadata, so it is read
// from the file: ModelProto's field 14 holds each entry, whose fields 1 and 2
// are its key and value; every other field is skipped by its wire type.
function readMetadata(bytes) {
    let pos = 0;
    const varint = () => {
        let value = 0n;
        for (let shift = 0n; ; shift += 7n) {
            const byte = bytes[pos++];
            value |= BigInt(byte & 0x7f) << shift;
            if (byte < 0x80) return value;
        }
    };
    const fields = (end, visit) => {
        while (pos < end) {
            const tag = Number(varint()), field = tag >> 3, wire = tag & 7;
            if (wire === 0) varint();
            else if (wire === 1) pos += 8;
            else if (wire === 5) pos += 4;
            else if (wire === 2) {
                const length = Number(varint()), start = pos;
                visit(field, start, start + length);
                pos = start + length;
            } else throw new Error("not an ONNX model");
        }
    };
    const metadata = {};
    fields(bytes.length, (field, start, end) => {
        if (field !== 14) return;
        const entry = {};
        fields(end, (inner, from, to) => (entry[inner] = bytes.toString("utf8", from, to)));
        metadata[entry[1]] = entry[2];
    });
    return metadata;
}

const options = parseArguments(process.argv.slice(2));
const chat = await Chat.open(loadRuntime(options.runtime), options.model);
for await (const line of readline.createInterface({ input: process.stdin, crlfDelay: Infinity })) {
    const ids = await chat.reply(line, options.maxTokens);
    console.log(options.ids ? ids.join(" ") : ids.map((id) => chat.vocabulary.entries[id]).join(""));
}
