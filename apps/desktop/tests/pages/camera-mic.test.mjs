// lib/camera and lib/mic: the words for each failure, the requests made of the web view (ideals,
// raw audio, the fall-back to the default device), the format texts, and the meter's maths: the
// level of a block, the held peak and how the meter draws them.
import { test } from "node:test";
import assert from "node:assert/strict";
import {
  DISCONNECTED,
  cameraConstraints,
  createCamera,
  describeCameraError,
  describeFormat,
  deviceEntries,
} from "../../../../apps/desktop/ui/lib/camera.js";
import {
  FLOOR_DB,
  createMic,
  describeMicError,
  levelDb,
  meterView,
  micConstraints,
  nextPeak,
} from "../../../../apps/desktop/ui/lib/mic.js";

const named = (name, message) => Object.assign(new Error(message ?? ""), { name });

test("camera and microphone failures are described by the error's name", () => {
  const cases = [
    { error: named("NotAllowedError"), camera: ["denied", "Camera access is off", "Allow Orvanta in System Settings, under Privacy & Security, then Camera."], mic: ["denied", "Microphone access is off."] },
    { error: named("SecurityError"), camera: ["denied", "Camera access is off"], mic: ["denied", "Microphone access is off."] },
    { error: named("NotFoundError"), camera: ["none", "No camera found", "Connect a camera, or check that another app is not using it."], mic: ["none", "No microphone found."] },
    { error: named("OverconstrainedError"), camera: ["none", "No camera found"], mic: ["none", "No microphone found."] },
    { error: named("NotReadableError"), camera: ["busy", "The camera is busy", "Another app is using it. Close that app, then try again."], mic: ["busy", "Another app is using the microphone."] },
    { error: named("AbortError"), camera: ["busy", "The camera is busy"], mic: ["busy", "Another app is using the microphone."] },
    { error: named("TypeError", "Bad constraints"), camera: ["other", "The camera did not start", "Bad constraints"], mic: ["other", "Bad constraints"] },
    { error: named("TypeError"), camera: ["other", "The camera did not start", "Something went wrong while opening the camera."], mic: ["other", "The microphone did not start."] },
    { error: undefined, camera: ["other", "The camera did not start", "Something went wrong while opening the camera."], mic: ["other", "The microphone did not start."] },
    { error: "not an error", camera: ["other", "The camera did not start", "Something went wrong while opening the camera."], mic: ["other", "The microphone did not start."] },
  ];
  for (const c of cases) {
    const what = `${c.error?.name ?? c.error}`;
    const cam = describeCameraError(c.error);
    assert.deepEqual([cam.kind, cam.title, cam.text].slice(0, c.camera.length), c.camera, what);
    const mic = describeMicError(c.error);
    assert.deepEqual([mic.kind, mic.text], c.mic, what);
  }
  assert.deepEqual({ ...DISCONNECTED }, {
    kind: "other",
    title: "The camera was disconnected",
    text: "Reconnect it, or pick another camera, then try again.",
  });
});

test("the camera is asked for with ideals and the microphone raw", () => {
  assert.deepEqual(cameraConstraints(""), {
    video: { width: { ideal: 1920 }, height: { ideal: 1080 }, frameRate: { ideal: 30 } },
    audio: false,
  });
  assert.deepEqual(cameraConstraints("cam-2").video.deviceId, { exact: "cam-2" });
  const raw = { echoCancellation: false, noiseSuppression: false, autoGainControl: false };
  assert.deepEqual(micConstraints(""), { audio: raw, video: false });
  assert.deepEqual(micConstraints("mic-1"), { audio: { ...raw, deviceId: { exact: "mic-1" } }, video: false });
});

test("the camera's format reads as the page and the chip show it", () => {
  const cases = [
    { settings: { width: 1280, height: 720, frameRate: 29.97 }, line: "1280 × 720 · 30 fps", chip: "720p · 30 fps" },
    { settings: { width: 1920, height: 1080, frameRate: 30 }, line: "1920 × 1080 · 30 fps", chip: "1080p · 30 fps" },
    { settings: { width: 720, height: 1280 }, line: "720 × 1280", chip: "720p" }, // a portrait camera
    { settings: { width: 640, height: 480, frameRate: 0 }, line: "640 × 480", chip: "480p" },
  ];
  for (const c of cases) assert.deepEqual(describeFormat(c.settings), { line: c.line, chip: c.chip }, c.line);
});

test("devices without a label are named by their position", () => {
  const entries = deviceEntries(
    [{ deviceId: "a", label: "Desk camera" }, { deviceId: "b", label: "" }, { deviceId: "c" }],
    "Camera"
  );
  assert.deepEqual(entries, [
    { value: "a", text: "Desk camera" },
    { value: "b", text: "Camera 2" },
    { value: "c", text: "Camera 3" },
  ]);
});

// A web view's media devices that answer each request by the device it asks for.
function fakeMedia(answers, devices = []) {
  const asked = [];
  const streams = [];
  return {
    asked,
    streams,
    async getUserMedia(constraints) {
      const kind = constraints.video ? "video" : "audio";
      const id = constraints[kind].deviceId?.exact ?? "";
      asked.push(id);
      const answer = answers[id];
      if (answer instanceof Error) throw answer;
      const track = {
        kind,
        label: answer?.label ?? "",
        stopped: false,
        listeners: {},
        stop() {
          this.stopped = true;
        },
        getSettings: () => ({ deviceId: answer?.deviceId ?? id, width: 1280, height: 720, frameRate: 30 }),
        addEventListener(name, f) {
          this.listeners[name] = f;
        },
      };
      const stream = {
        track,
        getTracks: () => [track],
        getVideoTracks: () => (kind === "video" ? [track] : []),
        getAudioTracks: () => (kind === "audio" ? [track] : []),
      };
      streams.push(stream);
      return stream;
    },
    enumerateDevices: async () => devices,
  };
}

function fakeVideo() {
  return { srcObject: null, played: 0, play() { this.played += 1; return Promise.reject(new Error("not yet")); } };
}

test("a camera start tries the saved camera, and the default one only when that one has gone", async () => {
  const cases = [
    { name: "the saved camera opens", id: "desk", answers: { desk: { deviceId: "desk" } }, asked: ["desk"], ok: true, opened: "desk" },
    { name: "an unplugged camera gives way to the default", id: "gone", answers: { gone: named("NotFoundError"), "": { deviceId: "built-in" } }, asked: ["gone", ""], ok: true, opened: "built-in" },
    { name: "a camera without the asked device gives way too", id: "odd", answers: { odd: named("OverconstrainedError"), "": { deviceId: "built-in" } }, asked: ["odd", ""], ok: true, opened: "built-in" },
    { name: "a refusal ends the attempts", id: "desk", answers: { desk: named("NotAllowedError") }, asked: ["desk"], ok: false, title: "Camera access is off" },
    { name: "a busy camera ends the attempts", id: "desk", answers: { desk: named("NotReadableError"), "": {} }, asked: ["desk"], ok: false, title: "The camera is busy" },
    { name: "no camera at all reports the last error", id: "gone", answers: { gone: named("NotFoundError"), "": named("NotReadableError") }, asked: ["gone", ""], ok: false, title: "The camera is busy" },
    { name: "no saved camera asks for the default alone", id: "", answers: { "": named("NotFoundError") }, asked: [""], ok: false, title: "No camera found" },
  ];
  for (const c of cases) {
    const media = fakeMedia(c.answers);
    const video = fakeVideo();
    const camera = createCamera(video, media);
    const answer = await camera.start(c.id, () => {});
    assert.deepEqual(media.asked, c.asked, c.name);
    assert.equal(answer.ok, c.ok, c.name);
    if (c.ok) {
      assert.equal(answer.deviceId, c.opened, c.name);
      assert.equal(answer.settings.width, 1280, c.name);
      assert.equal(video.srcObject, media.streams.at(-1), c.name);
      assert.equal(video.played, 1, `${c.name}: a refused play is not a failure`);
    } else {
      assert.equal(answer.problem.title, c.title, c.name);
      assert.equal(video.srcObject, null, c.name);
    }
  }
});

test("each camera start stops the stream before, stop releases it, and a track's end is reported", async () => {
  const media = fakeMedia({ a: { deviceId: "a" }, b: { deviceId: "b" } }, [
    { kind: "audioinput", deviceId: "m" },
    { kind: "videoinput", deviceId: "a" },
    { kind: "videoinput", deviceId: "b" },
  ]);
  const video = fakeVideo();
  const camera = createCamera(video, media);
  let ended = 0;
  await camera.start("a", () => (ended += 1));
  await camera.start("b", () => {});
  const [first, second] = media.streams;
  assert.equal(first.track.stopped, true);
  assert.equal(second.track.stopped, false);
  first.track.listeners.ended();
  assert.equal(ended, 1);
  camera.stop();
  assert.equal(second.track.stopped, true);
  assert.equal(video.srcObject, null);
  assert.deepEqual((await camera.list()).map((d) => d.deviceId), ["a", "b"]);

  // two starts that overlap leave one stream open, the later one's
  const both = [camera.start("a"), camera.start("b")];
  await Promise.all(both);
  const open = media.streams.filter((s) => !s.track.stopped);
  assert.equal(open.length, 1);
  assert.equal(video.srcObject, open[0]);
});

test("the level of a block in dB, never below the floor", () => {
  const steady = (amplitude) => new Float32Array(1024).fill(amplitude);
  const sine = Float32Array.from({ length: 1024 }, (_, i) => Math.sin((2 * Math.PI * i) / 64));
  const cases = [
    { name: "silence", block: steady(0), want: -60 },
    { name: "an empty block", block: new Float32Array(0), want: -60 },
    { name: "full scale", block: steady(1), want: 0 },
    { name: "half scale", block: steady(0.5), want: 20 * Math.log10(0.5) },
    { name: "-6 dB", block: steady(10 ** (-6 / 20)), want: -6 },
    { name: "below the floor", block: steady(1e-4), want: -60 },
    { name: "a full-scale sine is 3 dB under its peak", block: sine, want: 20 * Math.log10(Math.SQRT1_2) },
  ];
  for (const c of cases) assert.ok(Math.abs(levelDb(c.block) - c.want) < 1e-4, `${c.name}: ${levelDb(c.block)}`);
});

test("the peak is held for 1200 ms, then follows the level down", () => {
  let peak = { db: FLOOR_DB, at: 0 };
  const steps = [
    { at: 0, level: -6, want: -6 },
    { at: 500, level: -20, want: -6 },
    { at: 1200, level: -30, want: -6 }, // exactly the hold: still held
    { at: 1201, level: -30, want: -30 },
    { at: 1300, level: -10, want: -10 }, // louder replaces at once
    { at: 1400, level: -10, want: -10 },
    { at: 2601, level: -40, want: -40 }, // the equal level renewed the hold at 1400
  ];
  for (const s of steps) {
    peak = nextPeak(peak, s.level, s.at);
    assert.equal(peak.db, s.want, `at ${s.at} ms`);
  }
});

test("the meter draws the level's share, its tone and the peak marker", () => {
  const cases = [
    { level: -60, peak: -60, want: { bar: 0, tone: "ok", peak: 0, peakShown: false, value: -60 } },
    { level: -30, peak: -12, want: { bar: 0.5, tone: "ok", peak: 0.8, peakShown: true, value: -30 } },
    { level: -12, peak: -12, want: { bar: 0.8, tone: "ok", peak: 0.8, peakShown: true, value: -12 } },
    { level: -6, peak: -6, want: { bar: 0.9, tone: "hot", peak: 0.9, peakShown: true, value: -6 } },
    { level: -3, peak: -3, want: { bar: 0.95, tone: "hot", peak: 0.95, peakShown: true, value: -3 } },
    { level: -2, peak: -2, want: { bar: 1 - 2 / 60, tone: "clip", peak: 1 - 2 / 60, peakShown: true, value: -2 } },
    { level: -59.4, peak: -59, want: { bar: 0.6 / 60, tone: "ok", peak: 1 / 60, peakShown: false, value: -59 } },
    { level: 3, peak: 3, want: { bar: 1, tone: "clip", peak: 1, peakShown: true, value: 3 } },
  ];
  for (const c of cases) {
    const got = meterView(c.level, c.peak);
    for (const key of ["bar", "peak"]) assert.ok(Math.abs(got[key] - c.want[key]) < 1e-9, `${c.level}: ${key} ${got[key]}`);
    assert.deepEqual({ tone: got.tone, peakShown: got.peakShown, value: got.value }, { tone: c.want.tone, peakShown: c.want.peakShown, value: c.want.value }, `${c.level}`);
  }
});

// An audio context whose analyser hands out the samples the test puts in `block.value`.
function fakeAudio(block, contexts) {
  return class {
    constructor() {
      this.state = "suspended";
      this.resumed = 0;
      this.closed = 0;
      this.connections = [];
      contexts.push(this);
    }
    resume() {
      this.resumed += 1;
      return Promise.reject(new Error("no gesture")); // ignored
    }
    close() {
      this.closed += 1;
      return Promise.reject(new Error("already closed")); // ignored
    }
    createAnalyser() {
      const analyser = { fftSize: 0, smoothingTimeConstant: 1, getFloatTimeDomainData: (into) => into.set(block.value) };
      this.analyser = analyser;
      return analyser;
    }
    createMediaStreamSource() {
      return { connect: (to) => this.connections.push(to) };
    }
  };
}

function micRig(answers, { hidden = false } = {}) {
  const media = fakeMedia(answers);
  const block = { value: new Float32Array(1024) };
  const contexts = [];
  const frames = new Map();
  let nextFrame = 1;
  const clock = { now: 0, hidden };
  const levels = [];
  const mic = createMic((level, peak) => levels.push([Math.round(level), Math.round(peak)]), {
    media,
    AudioContext: fakeAudio(block, contexts),
    requestFrame: (f) => {
      frames.set(nextFrame, f);
      return nextFrame++;
    },
    cancelFrame: (id) => frames.delete(id),
    hidden: () => clock.hidden,
    now: () => clock.now,
  });
  const tick = (ms = 16) => {
    clock.now += ms;
    const due = [...frames.values()];
    frames.clear();
    for (const f of due) f();
  };
  return { mic, media, block, contexts, frames, clock, levels, tick };
}

test("the microphone opens raw, meters on each frame, and reports the floor when stopped", async () => {
  const rig = micRig({ "": { deviceId: "built-in", label: "Built-in Microphone" } });
  const answer = await rig.mic.start({});
  assert.deepEqual(answer, { ok: true, deviceId: "built-in", label: "Built-in Microphone" });
  const [context] = rig.contexts;
  assert.equal(context.resumed, 1, "a suspended context is resumed");
  assert.equal(context.analyser.fftSize, 1024);
  assert.equal(context.analyser.smoothingTimeConstant, 0.3);
  assert.deepEqual(context.connections, [context.analyser], "the sound goes to the analyser alone");

  rig.levels.length = 0;
  rig.block.value = new Float32Array(1024).fill(0.5);
  rig.tick();
  rig.block.value = new Float32Array(1024).fill(0);
  rig.tick();
  assert.deepEqual(rig.levels, [[-6, -6], [-60, -6]]);

  rig.clock.hidden = true;
  rig.tick();
  assert.equal(rig.levels.length, 2, "nothing is measured while the page is hidden");
  assert.equal(rig.frames.size, 1, "the meter keeps its place in the display frames");

  rig.mic.stop();
  assert.deepEqual(rig.levels.at(-1), [-60, -60]);
  assert.equal(rig.media.streams[0].track.stopped, true);
  assert.equal(context.closed, 1);
  assert.equal(rig.frames.size, 0);
  rig.clock.hidden = false;
  rig.tick();
  assert.deepEqual(rig.levels.at(-1), [-60, -60], "a stopped meter measures nothing");
});

test("a chosen microphone falls back to the default only when it has gone", async () => {
  const cases = [
    { name: "unplugged", answers: { usb: named("NotFoundError"), "": { deviceId: "built-in" } }, asked: ["usb", ""], ok: true },
    { name: "over-constrained", answers: { usb: named("OverconstrainedError"), "": { deviceId: "built-in" } }, asked: ["usb", ""], ok: true },
    { name: "refused", answers: { usb: named("NotAllowedError") }, asked: ["usb"], ok: false, text: "Microphone access is off." },
    { name: "the default fails too", answers: { usb: named("NotFoundError"), "": named("NotReadableError") }, asked: ["usb", ""], ok: false, text: "Another app is using the microphone." },
  ];
  for (const c of cases) {
    const rig = micRig(c.answers);
    const answer = await rig.mic.start({ deviceId: "usb" });
    assert.deepEqual(rig.media.asked, c.asked, c.name);
    assert.equal(answer.ok, c.ok, c.name);
    if (!c.ok) assert.equal(answer.problem.text, c.text, c.name);
  }
});
