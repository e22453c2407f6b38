#!/usr/bin/env node
// The reference for bench/ocr_bench: the bare det+rec inference of the same
// OCR models on the same input tensors (recorded by ocr_bench in DIR) under
// onnxruntime-node, with the sessions set up as the engine sets up its own
// (one intra-op and one inter-op thread, sequential execution, memory pattern
// off, the CPU provider). Prints both medians, of wall and of CPU time, and
// their ratios; exits 1 when the engine's whole recognition takes more than
// 1.08 times the CPU time of the bare inference, or when the engine loaded
// another ONNX Runtime version than the one here. Both run on one thread, so
// on quiet cores the two ratios agree; CPU time keeps the comparison when
// other work shares the cores.
// Usage: node ocr_anchor.js DIR   (onnxruntime-node on NODE_PATH; scripts/bench.sh)
'use strict';

// Before the runtime loads, as norva does: its telemetry client stays off, so
// neither side of the comparison looks up or posts to a collector.
process.env.ORT_DISABLE_TELEMETRY = '1';

const fs = require('fs');
const path = require('path');
const ort = require('onnxruntime-node');

const RUNS = 15;
const LIMIT = 1.08;

function readFloats(file) {
  const bytes = fs.readFileSync(file);
  const copy = new ArrayBuffer(bytes.length);
  new Uint8Array(copy).set(bytes);
  return new Float32Array(copy);
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

async function main() {
  const dir = process.argv[2];
  if (!dir) throw new Error('usage: node ocr_anchor.js DIR');
  const manifest = JSON.parse(fs.readFileSync(path.join(dir, 'ocr_bench.json'), 'utf8'));
  const options = {
    executionProviders: ['cpu'],
    intraOpNumThreads: 1,
    interOpNumThreads: 1,
    executionMode: 'sequential',
    enableMemPattern: false,
    graphOptimizationLevel: 'all',
  };
  const sessions = {};
  for (const [name, file] of Object.entries(manifest.models)) {
    sessions[name] = await ort.InferenceSession.create(file, options);
  }
  const inputs = manifest.inputs.map((input) => ({
    session: sessions[input.model],
    tensor: new ort.Tensor('float32', readFloats(path.join(dir, input.file)), input.shape),
  }));
  const once = async () => {
    for (const { session, tensor } of inputs) await session.run({ [session.inputNames[0]]: tensor });
  };
  await once();  // warm
  const runs = [];
  const cpuRuns = [];
  for (let i = 0; i < RUNS; ++i) {
    const cpuStarted = process.cpuUsage();
    const started = process.hrtime.bigint();
    await once();
    runs.push(Number(process.hrtime.bigint() - started) / 1e6);
    const cpu = process.cpuUsage(cpuStarted);
    cpuRuns.push((cpu.user + cpu.system) / 1000);
  }
  const anchor = median(runs);
  const anchorCpu = median(cpuRuns);
  const engine = manifest.recognize_median_ms;
  const engineCpu = manifest.recognize_median_cpu_ms;
  const ratio = engine / anchor;
  const cpuRatio = engineCpu / anchorCpu;
  const version = ort.env.versions ? ort.env.versions.common : '';
  console.log(`onnxruntime-node ${version} det+rec median ${anchor.toFixed(1)} ms (CPU ${anchorCpu.toFixed(1)} ms) ` +
              `over ${inputs.length} model runs; engine (ONNX Runtime ${manifest.runtime_version}) recognize median ` +
              `${engine.toFixed(1)} ms (CPU ${Number(engineCpu).toFixed(1)} ms); ratio ${ratio.toFixed(3)}, ` +
              `CPU ratio ${cpuRatio.toFixed(3)} (limit ${LIMIT})`);
  if (manifest.runtime_version !== version) {
    console.error(`ocr_anchor: the engine ran ONNX Runtime ${manifest.runtime_version}, the anchor ${version}`);
    process.exitCode = 1;
  }
  if (!(cpuRatio <= LIMIT)) process.exitCode = 1;
}

main().catch((error) => {
  console.error(`ocr_anchor: ${error.message}`);
  process.exitCode = 1;
});
