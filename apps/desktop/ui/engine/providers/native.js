// Person masks from the native segmentation service: each captured region is scaled to at most
// 1280 pixels wide, encoded as JPEG and sent with `segment_person`; the "OVM1" reply is the mask.
import { hasBackend, invoke as bridgeInvoke } from "../../lib/bridge.js";
import { ProviderControl } from "./control.js";
import { decodeMask, encodeFrame } from "./protocol.js";

const WIDEST = 1280;
const JPEG_QUALITY = 0.97;
const DEADLINE_MS = 1800;

export function nativeInvoke(command, body, options) {
  if (!hasBackend()) return Promise.reject(new Error("Native segmentation command unavailable"));
  return bridgeInvoke(command, body, options);
}

function makeCanvas() {
  return typeof OffscreenCanvas === "function" ? new OffscreenCanvas(1, 1) : document.createElement("canvas");
}

async function jpegOf(canvas, quality) {
  if (typeof canvas.convertToBlob === "function") {
    return canvas.convertToBlob({ type: "image/jpeg", quality });
  }
  return new Promise((resolve) => canvas.toBlob(resolve, "image/jpeg", quality));
}

export class NativeProvider {
  constructor({ invoke = nativeInvoke, quality = "balanced", control } = {}) {
    this.name = "native";
    this.backend = "apple-vision";
    this.invoke = invoke;
    this.quality = quality;
    this.control = control ?? new ProviderControl({ timeoutMs: DEADLINE_MS });
    this.canvas = makeCanvas();
    this.stages = null;
  }

  get ready() {
    return this.control.ready;
  }

  // No abort: after a deadline the native request runs on and its answer is ignored.
  segment(frame) {
    return this.control.run(async () => {
      const started = performance.now();
      this.stages = { phase: "capture" };
      const image = frame.image;
      const scale = Math.min(1, WIDEST / image.width);
      this.canvas.width = Math.max(1, Math.round(image.width * scale));
      this.canvas.height = Math.max(1, Math.round(image.height * scale));
      const g = this.canvas.getContext("2d");
      g.imageSmoothingEnabled = true;
      g.imageSmoothingQuality = "high";
      g.drawImage(image, 0, 0, this.canvas.width, this.canvas.height);
      const blob = await jpegOf(this.canvas, JPEG_QUALITY);
      if (!blob) throw new Error("JPEG capture failed");
      const jpeg = new Uint8Array(await blob.arrayBuffer());
      this.stages = { phase: "ipc", jpegMs: performance.now() - started };
      const reply = await this.invoke("segment_person", encodeFrame(frame.id, jpeg, this.quality, frame.epoch));
      this.stages = { ...this.stages, phase: "done", totalMs: performance.now() - started };
      const mask = decodeMask(reply, frame.id);
      return { ...mask, epoch: frame.epoch, mediaTime: frame.mediaTime };
    });
  }

  dispose() {
    this.control.cancel();
    this.canvas.width = 1;
    this.canvas.height = 1;
  }
}
