// The delay line of captured frames: each person mask is painted over the very frame it was made
// from, so frames wait here, a few more than the mask latency covers, until their mask arrives.
export const MAX_DEPTH = 12;
const LEAST_HELD = 3;

function closeOnce(thing) {
  try {
    thing?.close?.();
  } catch {
    // a bitmap or canvas that cannot be closed is only dropped
  }
}

export class FrameRing {
  constructor({ maxDepth = MAX_DEPTH, frameMs = 1000 / 30 } = {}) {
    this.maxDepth = maxDepth;
    this.frameMs = frameMs;
    this.depth = 1;
    this.frames = new Map(); // by id, oldest first
    this.epoch = 0;
    this.nextId = 1;
    this.pinned = null;
  }

  get size() {
    return this.frames.size;
  }

  // Gives the record its id and the ring's epoch, then lets go of the oldest frames beyond what
  // the latency needs; the frame on display is never let go.
  add(record) {
    record.id = this.nextId++;
    record.epoch = this.epoch;
    this.frames.set(record.id, record);
    const keep = Math.min(this.maxDepth, Math.max(LEAST_HELD, this.depth + 1));
    while (this.frames.size > keep) {
      const oldest = [...this.frames.keys()].find((id) => id !== this.pinned);
      if (oldest === undefined) break;
      this.release(oldest);
    }
    return record;
  }

  latest(afterId) {
    let newest = null;
    for (const frame of this.frames.values()) newest = frame;
    return newest && newest.id > afterId ? newest : null;
  }

  // The frame a mask was made from, while it is held and of the ring's epoch.
  align(mask) {
    const frame = this.frames.get(mask?.id);
    if (!frame || frame.epoch !== mask.epoch || mask.epoch !== this.epoch) return null;
    return frame;
  }

  observeLatency(ms) {
    const frames = Math.ceil(ms / this.frameMs) + 1;
    this.depth = Math.min(this.maxDepth, Math.max(1, Number.isFinite(frames) ? frames : 1));
  }

  release(id) {
    const frame = this.frames.get(id);
    if (!frame) return;
    this.frames.delete(id);
    if (this.pinned === id) this.pinned = null;
    closeOnce(frame.bitmap);
    closeOnce(frame.image);
  }

  clear() {
    for (const id of [...this.frames.keys()]) this.release(id);
    this.epoch += 1;
    this.depth = 1;
  }

  pin(id) {
    this.pinned = id;
  }

  unpin() {
    this.pinned = null;
  }
}
