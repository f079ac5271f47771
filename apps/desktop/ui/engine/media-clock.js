// A media time that only rises, one step per new video frame: through loops, seeks and cameras
// whose frame callbacks report a media time of zero with a rising frame count.
const LONGEST_MEDIA_STEP = 1; // seconds; a longer jump is a seek or a loop
const SHORTEST_STEP = 0.001;

export class MediaClock {
  constructor() {
    this.reset();
  }

  reset() {
    this.serial = null;
    this.raw = null;
    this.wall = null;
    this.time = 0;
  }

  // `timestamp` is the callback's time (ms), `metadata` the video frame callback's record (or
  // nothing), `currentTime` the video's. Answers the new time in seconds, or null for no new frame.
  advance(timestamp, metadata, currentTime) {
    const raw = Number.isFinite(metadata?.mediaTime) ? metadata.mediaTime : currentTime;
    if (!Number.isFinite(raw)) return null;
    const serial = Number.isFinite(metadata?.presentedFrames) ? metadata.presentedFrames : raw;
    if (this.serial !== null && serial === this.serial) return null;
    if (this.raw === null) {
      this.time = Math.max(0, raw);
    } else {
      const step = raw - this.raw;
      const wall = (timestamp - this.wall) / 1000;
      this.time +=
        step > 0 && step < LONGEST_MEDIA_STEP
          ? step
          : Math.max(SHORTEST_STEP, Number.isFinite(wall) ? wall : 0);
    }
    this.serial = serial;
    this.raw = raw;
    this.wall = timestamp;
    return this.time;
  }
}
