// Person masks from the offline segmenter in the module worker "orvanta-person". The first
// request includes loading the model (a long deadline); any failure resets the worker and moves
// every later one to the CPU delegate.
import { ProviderControl } from "./control.js";

const LOADING_DEADLINE_MS = 15000;
const READY_DEADLINE_MS = 2000;
const SIDE = 256;

export class MediaPipeProvider {
  // `workerUrl` and `makeWorker` stand in for the real worker in tests.
  constructor({ control, workerUrl, makeWorker, preferCpu = false } = {}) {
    this.name = "mediapipe";
    this.backend = "loading";
    this.preferCpu = preferCpu;
    this.control = control ?? new ProviderControl({ timeoutMs: LOADING_DEADLINE_MS });
    this.workerUrl = workerUrl ?? new URL("./mediapipe-worker.js", import.meta.url);
    this.makeWorker = makeWorker ?? ((url) => new Worker(url, { type: "module", name: "orvanta-person" }));
    this.worker = null;
    this.pending = null;
    this.clock = 0;
    this.loading = null;
  }

  get ready() {
    return this.control.ready;
  }

  // Waits as the pending answer; `id` is the frame's, or undefined for the init.
  await(id) {
    return new Promise((resolve, reject) => {
      this.pending = { id, resolve, reject };
    });
  }

  take(message) {
    const pending = this.pending;
    this.pending = null;
    if (message.type === "error") pending.reject(new Error(message.message));
    else pending.resolve(message);
  }

  initialize() {
    if (this.worker) return this.loading;
    const worker = this.makeWorker(this.workerUrl);
    this.worker = worker;
    worker.onmessage = (event) => {
      if (worker !== this.worker) return;
      const message = event.data ?? {};
      if (message.type === "ready") {
        this.backend = message.backend;
        this.control.timeoutMs = READY_DEADLINE_MS;
      }
      if (this.pending && (message.type === "ready" || message.id === this.pending.id)) this.take(message);
    };
    worker.onerror = (event) => {
      event.preventDefault?.();
      if (worker !== this.worker || !this.pending) return;
      const pending = this.pending;
      this.pending = null;
      pending.reject(new Error(event.message || "MediaPipe worker failed"));
    };
    this.loading = this.await(undefined);
    this.loading.catch(() => {}); // a failed load is answered to whoever awaits it
    worker.postMessage({ type: "init", delegate: this.preferCpu ? "CPU" : "GPU" });
    return this.loading;
  }

  segment(frame) {
    return this.control
      .run(async () => {
        const worker = (await this.initialize(), this.worker);
        const bitmap = await createImageBitmap(frame.image, {
          resizeWidth: SIDE,
          resizeHeight: SIDE,
          resizeQuality: "high",
        });
        if (this.worker !== worker || !worker) {
          bitmap.close();
          throw new Error("MediaPipe worker was reset");
        }
        const at = Number.isFinite(frame.capturedAt) ? frame.capturedAt : frame.mediaTime * 1000;
        this.clock = Math.max(this.clock + 0.001, at);
        const answer = this.await(frame.id);
        worker.postMessage(
          { type: "frame", id: frame.id, epoch: frame.epoch, timestamp: this.clock, bitmap },
          [bitmap]
        );
        const mask = await answer;
        return {
          id: mask.id,
          epoch: mask.epoch,
          width: mask.width,
          height: mask.height,
          segmentMs: mask.segmentMs,
          values: new Float32Array(mask.values),
          mediaTime: frame.mediaTime,
        };
      }, () => this.reset())
      .catch((error) => {
        this.preferCpu = true;
        this.reset();
        throw error;
      });
  }

  reset() {
    const worker = this.worker;
    this.worker = null;
    this.loading = null;
    worker?.terminate();
    if (this.pending) {
      const pending = this.pending;
      this.pending = null;
      pending.reject(new Error("MediaPipe worker reset"));
    }
  }

  dispose() {
    this.reset();
    this.control.cancel();
  }
}
