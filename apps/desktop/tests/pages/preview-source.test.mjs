// lib/preview-source: what the preview shows (camera, recorded clip, sample clip), the sample
// commands it sends, the request counter that drops late answers and releases what they made,
// the recording job with its size cap and timers, and the texts of the Sample videos page.
import { test } from "node:test";
import assert from "node:assert/strict";
import {
  PLAY_LIMIT_MS,
  RECORD_LIMIT,
  createPreviewSources,
  sampleSize,
  secondsLeft,
} from "../../../../apps/desktop/ui/lib/preview-source.js";

const settle = async () => {
  for (let i = 0; i < 10; i++) await new Promise((resolve) => setImmediate(resolve));
};

// A promise the test resolves or rejects later.
function later() {
  let resolve, reject;
  const promise = new Promise((a, b) => ((resolve = a), (reject = b)));
  return { promise, resolve, reject };
}

class FakeVideo {
  constructor(rig) {
    this.rig = rig;
    this.paused = true;
    this.src = "";
    this.loads = 0;
  }
  play() {
    const answer = this.rig.play(this);
    return Promise.resolve(answer).then(() => {
      this.paused = false;
    });
  }
  pause() {
    this.paused = true;
  }
  removeAttribute(name) {
    if (name === "src") this.src = "";
  }
  load() {
    this.loads += 1;
  }
}

// The web view's parts, the native side's answers and what the sources report.
function rig({ manifest, clips = {}, failManifest = null } = {}) {
  const r = {
    sent: [],
    sources: [],
    changes: [],
    urls: new Map(), // url -> revoked?
    timers: new Map(),
    now: 0,
    nextTimer: 1,
    pending: {}, // command -> later() that answers it, when the test wants to hold an answer
    play: () => undefined, // how a video answers play()
    manifest,
    clips,
    failManifest,
  };
  const camera = { srcObject: null, name: "camera" };
  r.camera = camera;
  const invoke = (cmd, args) => {
    r.sent.push(args?.id ? `${cmd} ${args.id}` : cmd);
    const held = r.pending[args?.id ? `${cmd} ${args.id}` : cmd];
    if (held) return held.promise;
    if (cmd === "sample_manifest") {
      return r.failManifest ? Promise.reject(new Error(r.failManifest)) : Promise.resolve(structuredClone(r.manifest));
    }
    const bytes = r.clips[args.id];
    return bytes instanceof Error ? Promise.reject(bytes) : Promise.resolve(bytes ?? new Uint8Array([1, 2, 3]));
  };
  let nextUrl = 1;
  const env = {
    document: { createElement: () => new FakeVideo(r) },
    URL: {
      createObjectURL: () => {
        const url = `blob:${nextUrl++}`;
        r.urls.set(url, false);
        return url;
      },
      revokeObjectURL: (url) => r.urls.set(url, true),
    },
    Blob,
    MediaStream: class {
      constructor(tracks) {
        this.tracks = tracks;
      }
    },
    MediaRecorder: undefined,
    setTimeout: (f, ms) => {
      const id = r.nextTimer++;
      r.timers.set(id, { f, at: r.now + ms });
      return id;
    },
    clearTimeout: (id) => r.timers.delete(id),
    setInterval: (f, ms) => {
      const id = r.nextTimer++;
      r.timers.set(id, { f, at: r.now + ms, every: ms });
      return id;
    },
    clearInterval: (id) => r.timers.delete(id),
    now: () => r.now,
  };
  r.env = env;
  r.advance = (ms) => {
    const end = r.now + ms;
    for (;;) {
      const due = [...r.timers.entries()].filter(([, t]) => t.at <= end).sort((a, b) => a[1].at - b[1].at)[0];
      if (!due) break;
      const [id, t] = due;
      r.now = t.at;
      if (t.every) t.at += t.every;
      else r.timers.delete(id);
      t.f();
    }
    r.now = end;
  };
  r.make = () => {
    r.s = createPreviewSources({
      camera,
      invoke,
      onChange: (state) => r.changes.push(state),
      onSource: (video) => r.sources.push(video),
      env,
    });
    return r.s;
  };
  r.live = () => [...r.urls.entries()].filter(([, revoked]) => !revoked).map(([u]) => u);
  return r;
}

const MANIFEST = {
  version: 1,
  clips: [
    { id: "wave", title: "A wave", bytes: 2_400_000, credit: "Filmed by someone", cached: false },
    { id: "desk", title: "At the desk", bytes: 30_000, credit: "", cached: true },
  ],
};

test("making the sources sends nothing; the first sample choice sends the list and the clip once", async () => {
  const r = rig({ manifest: MANIFEST });
  const s = r.make();
  assert.deepEqual(r.sent, []);
  assert.equal(s.video, r.camera);
  await s.select("sample");
  assert.deepEqual(r.sent, ["sample_manifest", "sample_clip wave"]);
  const state = s.get();
  assert.equal(state.active, "sample");
  assert.equal(state.activeSampleId, "wave");
  assert.equal(state.status, "idle");
  assert.equal(state.manifest.clips[0].cached, true, "the downloaded clip is marked as cached");
  const shown = r.sources.at(-1);
  assert.equal(s.video, shown);
  assert.ok(shown.muted && shown.loop && shown.playsInline && shown.preload === "auto");
  assert.equal(shown.paused, false);

  // camera, then the same sample again: no new download, the sample paused meanwhile
  await s.select("camera");
  assert.equal(r.sources.at(-1), r.camera);
  assert.equal(shown.paused, true);
  await s.select("sample");
  assert.deepEqual(r.sent, ["sample_manifest", "sample_clip wave"]);
  assert.equal(r.sources.at(-1), shown);
  assert.equal(shown.paused, false);

  // another clip is downloaded and shown; the first one released
  await s.chooseClip("desk");
  assert.deepEqual(r.sent.slice(2), ["sample_clip desk"]);
  assert.equal(s.get().activeSampleId, "desk");
  assert.equal(r.live().length, 1);
  assert.equal(shown.src, "", "the released video lost its source");

  s.dispose();
  assert.deepEqual(r.live(), [], "disposing releases the shown sample");
});

test("choices that are refused", async () => {
  const r = rig({ manifest: MANIFEST });
  const s = r.make();
  assert.throws(() => s.select("screen"), { name: "RangeError", message: "Unknown preview source" });
  assert.throws(() => s.chooseClip("wave"), { name: "RangeError", message: "Unknown sample" }, "no manifest yet");
  await s.listSamples();
  assert.throws(() => s.chooseClip("nowhere"), { name: "RangeError", message: "Unknown sample" });
  assert.deepEqual(r.sent, ["sample_manifest"]);
});

test("a failing native side keeps what was shown and says why; Try again shows the sample", async () => {
  const r = rig({ manifest: MANIFEST, failManifest: "Offline" });
  const s = r.make();
  await s.select("sample");
  let state = s.get();
  assert.equal(state.status, "error");
  assert.equal(state.error, "Sample unavailable. Offline You can use Camera or My clip, or try again.");
  assert.equal(state.active, "camera");
  assert.deepEqual(r.sources, [], "the camera stays shown");
  r.failManifest = null;
  await s.retry();
  state = s.get();
  assert.equal(state.active, "sample");
  assert.equal(state.error, "");

  // a manifest without clips
  const empty = rig({ manifest: { version: 1, clips: [] } });
  await empty.make().select("sample");
  assert.equal(empty.s.get().error, "Sample unavailable. No samples are available yet. Try again later. You can use Camera or My clip, or try again.");
});

test("a failed second download keeps the first sample and its id on show", async () => {
  const r = rig({ manifest: MANIFEST, clips: { desk: new Error("Sample checksum did not match") } });
  const s = r.make();
  await s.select("sample");
  const first = r.sources.at(-1);
  await s.chooseClip("desk");
  const state = s.get();
  assert.equal(state.status, "error");
  assert.equal(state.clipId, "desk");
  assert.equal(state.activeSampleId, "wave", "the credit shown stays the first sample's");
  assert.equal(s.video, first);
  assert.match(state.error, /^Sample unavailable\. Sample checksum did not match /);
});

test("late answers are dropped and what they made is released", async () => {
  const cases = [
    { name: "the clip bytes arrive after the camera was chosen", hold: "sample_clip wave" },
    { name: "the list arrives after the camera was chosen", hold: "sample_manifest" },
  ];
  for (const c of cases) {
    const r = rig({ manifest: MANIFEST });
    const s = r.make();
    r.pending[c.hold] = later();
    const choosing = s.select("sample");
    await settle();
    await s.select("camera");
    r.pending[c.hold].resolve(c.hold === "sample_manifest" ? structuredClone(MANIFEST) : new Uint8Array([9]));
    await choosing;
    await settle();
    const state = s.get();
    assert.equal(state.active, "camera", c.name);
    assert.equal(state.selected, "camera", c.name);
    assert.equal(state.status, "idle", c.name);
    assert.deepEqual(r.live(), [], c.name);
    assert.ok(r.sources.every((v) => v === r.camera), c.name);
  }

  // a video that is still starting when a newer choice comes is released once it plays
  const r = rig({ manifest: MANIFEST });
  const s = r.make();
  const starting = later();
  r.play = () => starting.promise;
  const choosing = s.select("sample");
  await settle();
  assert.equal(r.live().length, 1);
  await s.select("camera");
  starting.resolve();
  await choosing;
  assert.deepEqual(r.live(), []);
  assert.equal(s.get().active, "camera");
});

test("a clip that does not start within 15 s is released with its sentence", async () => {
  const r = rig({ manifest: MANIFEST });
  const s = r.make();
  r.play = () => new Promise(() => {}); // never starts
  const choosing = s.select("sample");
  await settle();
  r.advance(PLAY_LIMIT_MS - 1);
  await settle();
  assert.equal(s.get().status, "loading");
  r.advance(1);
  await choosing;
  assert.equal(s.get().error, "Sample unavailable. The clip could not start. Try again. You can use Camera or My clip, or try again.");
  assert.deepEqual(r.live(), []);
});

test("listing fetches only the manifest, once, and its failure stays apart from the choice's error", async () => {
  const r = rig({ manifest: MANIFEST });
  const s = r.make();
  const [a, b] = await Promise.all([s.listSamples(), s.listSamples()]);
  assert.deepEqual(a, MANIFEST);
  assert.equal(b, a);
  await s.listSamples();
  assert.deepEqual(r.sent, ["sample_manifest"]);
  const state = s.get();
  assert.deepEqual([state.listing, state.selected, state.active], ["ready", "camera", "camera"]);

  const failing = rig({ failManifest: "Download failed: timed out" });
  const f = failing.make();
  assert.equal(await f.listSamples(), null);
  const failed = f.get();
  assert.equal(failed.listing, "error");
  assert.equal(failed.listError, "Samples could not be listed. Download failed: timed out");
  assert.equal(failed.error, "");
});

test("a listing that ends after a download keeps the download's manifest", async () => {
  const r = rig({ manifest: MANIFEST });
  const s = r.make();
  const held = later();
  r.pending.sample_manifest = held;
  const listing = s.listSamples();
  await settle();
  delete r.pending.sample_manifest;
  await s.select("sample"); // its own manifest; wave is cached now
  held.resolve(structuredClone(MANIFEST)); // the listing's answer, with the older flags, last
  const answered = await listing;
  assert.equal(answered.clips[0].cached, true);
  assert.equal(s.get().manifest.clips[0].cached, true);
  assert.equal(s.get().listing, "ready");
});

// A media recorder the test drives: it records the slices the test hands it.
function recorderClass(r, { supports = (f) => f === "video/mp4" } = {}) {
  return class FakeRecorder {
    static isTypeSupported(format) {
      return supports(format);
    }
    constructor(stream, options) {
      this.stream = stream;
      this.options = options;
      this.state = "inactive";
      this.mimeType = options.mimeType;
      r.recorder = this;
    }
    start(slice) {
      this.slice = slice;
      this.state = "recording";
    }
    stop() {
      if (this.state === "inactive") return;
      this.state = "inactive";
      queueMicrotask(() => this.onstop?.());
    }
    slice_(bytes) {
      this.ondataavailable?.({ data: new Blob([new Uint8Array(bytes)]) });
    }
  };
}

function liveCamera(r, readyState = "live") {
  r.camera.srcObject = { getVideoTracks: () => [{ kind: "video", readyState }] };
}

test("recording five seconds gives a muted, looping clip that is shown at once", async () => {
  const r = rig();
  r.env.MediaRecorder = recorderClass(r);
  const s = r.make();
  liveCamera(r);
  await s.select("clip");
  assert.equal(s.get().active, "camera", "without a clip the camera is shown");
  s.record();
  assert.deepEqual(r.recorder.options, { mimeType: "video/mp4", videoBitsPerSecond: 6_000_000 });
  assert.equal(r.recorder.slice, 250);
  assert.equal(r.recorder.stream.tracks.length, 1, "the video tracks alone");
  assert.equal(s.get().recording, true);
  s.record(); // a second one while it runs does nothing
  r.advance(1000);
  assert.equal(s.get().progress, 1);
  r.recorder.slice_(1000);
  r.recorder.slice_(0); // an empty slice is ignored
  r.advance(4000);
  r.recorder.slice_(500);
  await settle();
  let state = s.get();
  assert.equal(state.recording, false);
  assert.equal(state.progress, 0);
  assert.equal(state.hasClip, true);
  assert.equal(state.active, "clip");
  const first = r.sources.at(-1);
  assert.ok(first.muted && first.loop);
  assert.equal(r.timers.size, 0, "both timers ended");

  // recording again replaces the clip and releases the first one's address
  s.record();
  r.recorder.slice_(10);
  r.advance(5000);
  await settle();
  assert.equal(r.live().length, 1);
  assert.notEqual(r.sources.at(-1), first);
  s.dispose();
  assert.deepEqual(r.live(), []);
});

test("a recording that goes wrong ends with its sentence and leaves no clip", async () => {
  const cases = [
    {
      name: "a final slice past 25 MiB",
      run: (r) => {
        r.recorder.slice_(RECORD_LIMIT - 10);
        r.advance(4900);
        r.recorder.slice_(11);
      },
      error: "The recording was too large. Try recording again.",
    },
    { name: "a recorder error", run: (r) => r.recorder.onerror(new Event("error")), error: "Recording failed. Try recording again." },
    { name: "no data at all", run: (r) => r.advance(5000), error: "The camera returned an empty recording. Try again." },
    { name: "choosing the camera", run: (r) => r.s.select("camera"), error: "" },
  ];
  for (const c of cases) {
    const r = rig();
    r.env.MediaRecorder = recorderClass(r);
    const s = r.make();
    liveCamera(r);
    await s.select("clip");
    s.record();
    await c.run(r);
    await settle();
    const state = s.get();
    assert.equal(state.error, c.error, c.name);
    assert.equal(state.recording, false, c.name);
    assert.equal(state.hasClip, false, c.name);
    assert.deepEqual(r.live(), [], c.name);
    assert.equal(r.timers.size, 0, `${c.name}: the timers ended`);
  }
});

test("recording needs a live camera, a recorder and a format", async () => {
  const cases = [
    { name: "no camera stream", camera: null, recorder: true, error: "Open your camera before recording." },
    { name: "an ended camera track", camera: "ended", recorder: true, error: "Open your camera before recording." },
    { name: "no media recorder", camera: "live", recorder: false, error: "Recording is unavailable in this web view. Try Sample instead." },
    { name: "no format", camera: "live", recorder: () => false, error: "This web view has no supported recording format. Try Sample instead." },
    { name: "WebM when MP4 is not there", camera: "live", recorder: (f) => f.startsWith("video/webm"), error: "", format: "video/webm;codecs=vp8" },
  ];
  for (const c of cases) {
    const r = rig();
    if (c.recorder) r.env.MediaRecorder = recorderClass(r, typeof c.recorder === "function" ? { supports: c.recorder } : {});
    const s = r.make();
    if (c.camera) liveCamera(r, c.camera);
    await s.select("clip");
    s.record();
    assert.equal(s.get().error, c.error, c.name);
    assert.equal(s.get().recording, c.error === "", c.name);
    if (c.format) assert.equal(r.recorder.options.mimeType, c.format, c.name);
  }

  // only while "My clip" is chosen
  const r = rig();
  r.env.MediaRecorder = recorderClass(r);
  const s = r.make();
  liveCamera(r);
  s.record();
  assert.equal(r.recorder, undefined);
});

test("the Sample videos page's numbers", () => {
  const sizes = [
    [2_400_000, "2.4 MB"],
    [30_000, "0.1 MB"],
    [0, "0.1 MB"],
    [26_214_400, "26.2 MB"],
  ];
  for (const [bytes, want] of sizes) assert.equal(sampleSize(bytes), want, String(bytes));
  const left = [
    [0, 5],
    [0.2, 5],
    [1, 4],
    [4.5, 1],
    [5, 1],
  ];
  for (const [progress, want] of left) assert.equal(secondsLeft(progress), want, String(progress));
});
