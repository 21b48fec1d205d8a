// ONNX Runtime's side of bench/engine_vs_ort.py, speaking the same
// line protocol as engine_runner: one command a line on standard input,
// "ok ..." or "error <message>" a line on standard output.
//
//   node ort_runner.js MODULE_DIR THREADS
//   load NAME ONNX   creates a session (graph optimisation "all", THREADS
//                    intra-op threads, one inter-op thread, sequential);
//                    replies the milliseconds InferenceSession.create took
//   run NAME COUNT   runs COUNT times on one random input; replies each
//                    run's milliseconds
//   maxrss           replies the process's peak resident size in KiB
//   version          replies ONNX Runtime's version
//   quit
'use strict';

const fs = require('fs');
const path = require('path');
const readline = require('readline');

const ort = require(path.resolve(process.argv[2], 'node_modules', 'onnxruntime-node'));
const threads = parseInt(process.argv[3], 10);
const sessions = new Map();

function ms(start) {
  return Number(process.hrtime.bigint() - start) / 1e6;
}

// Uniform values in [0, 1) from a fixed seed, for every input of `session`.
function randomFeeds(session) {
  let state = 1;
  const next = () => {
    state = (state * 1103515245 + 12345) % 2147483648;
    return state / 2147483648;
  };
  const feeds = {};
  session.inputNames.forEach((name, k) => {
    const meta = session.inputMetadata[k];
    const dims = meta.shape.map((d) => (typeof d === 'number' && d > 0 ? d : 1));
    const data = new Float32Array(dims.reduce((a, b) => a * b, 1));
    for (let i = 0; i < data.length; ++i) data[i] = next();
    feeds[name] = new ort.Tensor('float32', data, dims);
  });
  return feeds;
}

async function answer(line) {
  const [command, name, arg] = line.trim().split(/\s+/);
  if (command === 'load') {
    sessions.delete(name);
    const start = process.hrtime.bigint();
    const session = await ort.InferenceSession.create(arg, {
      graphOptimizationLevel: 'all',
      intraOpNumThreads: threads,
      interOpNumThreads: 1,
      executionMode: 'sequential',
    });
    const took = ms(start);
    sessions.set(name, { session, feeds: randomFeeds(session) });
    return String(took);
  }
  if (command === 'run') {
    const loaded = sessions.get(name);
    if (!loaded) throw new Error(`no model '${name}' loaded`);
    const times = [];
    for (let k = 0; k < parseInt(arg, 10); ++k) {
      const start = process.hrtime.bigint();
      await loaded.session.run(loaded.feeds);
      times.push(ms(start));
    }
    return times.join(' ');
  }
  if (command === 'maxrss') {
    // VmHWM starts afresh at exec; getrusage's maxrss carries the parent's.
    const status = fs.readFileSync('/proc/self/status', 'utf8');
    return status.match(/^VmHWM:\s*(\d+)/m)[1];
  }
  if (command === 'version') return ort.env.versions.node;
  throw new Error(`unknown command '${command}'`);
}

async function main() {
  const lines = readline.createInterface({ input: process.stdin, terminal: false });
  for await (const line of lines) {
    if (line.trim() === 'quit') break;
    try {
      process.stdout.write(`ok ${await answer(line)}\n`);
    } catch (e) {
      process.stdout.write(`error ${String(e.message).replace(/\n/g, ' ')}\n`);
    }
  }
  process.exit(0);
}

main();
