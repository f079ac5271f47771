// The offline person segmenter, in the module worker "orvanta-person": the MediaPipe Tasks image
// segmenter with the selfie model, all of it loaded from the application's own vendor folder.
// The worker's fetch is guarded first, so nothing the kit asks for (its WebAssembly, the model,
// usage reports) can leave the application's origin.
import { offlineFetch } from "../offline-fetch.js";

globalThis.fetch = offlineFetch(self.location.href, globalThis.fetch);

const vendor = new URL("../vendor/", import.meta.url);
let segmenter = null;

async function create(delegate) {
  const [{ ImageSegmenter }, loader] = await Promise.all([
    import(new URL("vision_bundle.mjs", vendor).href),
    import(new URL("wasm/vision_wasm_module_internal.js", vendor).href),
  ]);
  self.ModuleFactory = loader.default;
  return ImageSegmenter.createFromOptions(
    {
      wasmLoaderPath: "",
      wasmBinaryPath: new URL("wasm/vision_wasm_module_internal.wasm", vendor).href,
    },
    {
      baseOptions: { modelAssetPath: new URL("selfie_segmenter.tflite", vendor).href, delegate },
      runningMode: "VIDEO",
      outputConfidenceMasks: true,
      outputCategoryMask: false,
      canvas: new OffscreenCanvas(1, 1),
    }
  );
}

async function init(delegate) {
  segmenter?.close();
  segmenter = null;
  if (delegate !== "CPU") {
    try {
      segmenter = await create("GPU");
      return "gpu";
    } catch (error) {
      console.warn("The GPU delegate failed; using the CPU", error);
    }
  }
  segmenter = await create("CPU");
  return "cpu";
}

function personMask(result) {
  const masks = result?.confidenceMasks;
  if (!masks || masks.length === 0) return null;
  const labels = segmenter.getLabels?.() ?? [];
  const index = labels.findIndex((l) => /person|selfie/i.test(String(l)));
  return masks[index >= 0 && index < masks.length ? index : masks.length - 1];
}

function frame(message) {
  if (!segmenter) throw new Error("MediaPipe is not initialized");
  const started = performance.now();
  let reply = null;
  let answered = false;
  let missing = false;
  // The result's masks live only inside the callback: copied there.
  segmenter.segmentForVideo(message.bitmap, message.timestamp, (result) => {
    answered = true;
    const mask = personMask(result);
    if (!mask) {
      missing = true;
      return;
    }
    const values = new Float32Array(mask.getAsFloat32Array());
    reply = {
      type: "mask",
      id: message.id,
      epoch: message.epoch,
      width: mask.width,
      height: mask.height,
      values: values.buffer,
      segmentMs: performance.now() - started,
    };
  });
  if (missing) throw new Error("MediaPipe returned no person mask");
  if (!answered || !reply) throw new Error("MediaPipe did not return a mask");
  self.postMessage(reply, [reply.values]);
}

self.onmessage = async (event) => {
  const message = event.data ?? {};
  try {
    if (message.type === "init") {
      self.postMessage({ type: "ready", backend: await init(message.delegate) });
    } else if (message.type === "frame") {
      frame(message);
    } else if (message.type === "close") {
      segmenter?.close();
      segmenter = null;
      self.close();
    }
  } catch (error) {
    self.postMessage({ type: "error", id: message.id, message: error?.message ?? String(error) });
  } finally {
    message.bitmap?.close?.();
  }
};
