// The microphone inside the page, only for the level meter: opened raw (no voice processing, so a
// meeting app's microphone is left alone), analysed and connected to nothing, so nothing is heard.

export const FLOOR_DB = -60;
export const BLOCK = 1024;
export const SMOOTHING = 0.3;
export const PEAK_HOLD_MS = 1200;

// Raw: with echo cancellation, noise suppression or gain control on, the system starts voice
// processing for the whole application and can turn down a meeting app's microphone.
export function micConstraints(deviceId) {
  const audio = { echoCancellation: false, noiseSuppression: false, autoGainControl: false };
  if (deviceId) audio.deviceId = { exact: deviceId };
  return { audio, video: false };
}

const PROBLEMS = [
  { names: ["NotAllowedError", "SecurityError"], kind: "denied", text: "Microphone access is off." },
  { names: ["NotFoundError", "OverconstrainedError"], kind: "none", text: "No microphone found." },
  { names: ["NotReadableError", "AbortError"], kind: "busy", text: "Another app is using the microphone." },
];

export function describeMicError(error) {
  const known = PROBLEMS.find((p) => p.names.includes(error?.name));
  if (known) return { kind: known.kind, text: known.text };
  const message = error?.message;
  return {
    kind: "other",
    text: typeof message === "string" && message !== "" ? message : "The microphone did not start.",
  };
}

// The level of a block of samples in dB, never below the floor (silence is the floor).
export function levelDb(samples) {
  if (!samples.length) return FLOOR_DB;
  let sum = 0;
  for (const v of samples) sum += v * v;
  const rms = Math.sqrt(sum / samples.length);
  if (!(rms > 0)) return FLOOR_DB;
  return Math.max(FLOOR_DB, 20 * Math.log10(rms));
}

// The held peak: the level replaces it when it is as loud or the peak is older than the hold.
export function nextPeak(peak, level, now) {
  if (level >= peak.db || now - peak.at > PEAK_HOLD_MS) return { db: level, at: now };
  return peak;
}

const share = (db) => Math.min(1, Math.max(0, (db - FLOOR_DB) / -FLOOR_DB));

// How the meter draws a level and a peak: the bar's share of the width, its tone (hot above
// -12 dB, clip above -3 dB), the peak marker's share and whether it shows, the spoken value.
export function meterView(level, peak) {
  return {
    bar: share(level),
    tone: level > -3 ? "clip" : level > -12 ? "hot" : "ok",
    peak: share(peak),
    peakShown: peak > -59,
    value: Math.round(level),
  };
}

const GONE = new Set(["NotFoundError", "OverconstrainedError"]);

// The microphone and its meter: onLevel(level dB, peak dB) on every display frame while open.
// `env` carries the web view's parts (a seam for tests).
export function createMic(onLevel, env = {}) {
  const media = env.media ?? globalThis.navigator?.mediaDevices;
  const AudioContextType = env.AudioContext ?? globalThis.AudioContext;
  const frame = env.requestFrame ?? ((f) => globalThis.requestAnimationFrame(f));
  const cancelFrame = env.cancelFrame ?? ((id) => globalThis.cancelAnimationFrame(id));
  const hidden = env.hidden ?? (() => globalThis.document?.visibilityState === "hidden");
  const now = env.now ?? (() => performance.now());

  let stream = null;
  let context = null;
  let frameId = null;
  let peak = { db: FLOOR_DB, at: 0 };

  function measure(analyser, block) {
    frameId = frame(() => measure(analyser, block));
    if (hidden()) return;
    analyser.getFloatTimeDomainData(block);
    const level = levelDb(block);
    peak = nextPeak(peak, level, now());
    onLevel?.(level, peak.db);
  }

  function stop() {
    if (frameId !== null) cancelFrame(frameId);
    frameId = null;
    if (stream) for (const track of stream.getTracks()) track.stop();
    stream = null;
    if (context) {
      try {
        context.close()?.catch?.(() => {});
      } catch {}
    }
    context = null;
    peak = { db: FLOOR_DB, at: 0 };
    onLevel?.(FLOOR_DB, FLOOR_DB);
  }

  async function open(deviceId) {
    try {
      return await media.getUserMedia(micConstraints(deviceId));
    } catch (error) {
      // an unplugged microphone gives way to the default one
      if (deviceId && GONE.has(error?.name)) return media.getUserMedia(micConstraints(""));
      throw error;
    }
  }

  return {
    async start({ deviceId = "" } = {}) {
      stop();
      let opened;
      try {
        opened = await open(deviceId);
      } catch (error) {
        return { ok: false, problem: describeMicError(error) };
      }
      let audio = null;
      try {
        audio = new AudioContextType();
        if (audio.state === "suspended") audio.resume()?.catch?.(() => {});
        const analyser = audio.createAnalyser();
        analyser.fftSize = BLOCK;
        analyser.smoothingTimeConstant = SMOOTHING;
        audio.createMediaStreamSource(opened).connect(analyser); // and to nothing else
        stream = opened;
        context = audio;
        const block = new Float32Array(BLOCK);
        frameId = frame(() => measure(analyser, block));
      } catch (error) {
        for (const track of opened.getTracks()) track.stop();
        try {
          audio?.close()?.catch?.(() => {});
        } catch {}
        return { ok: false, problem: describeMicError(error) };
      }
      const track = opened.getAudioTracks()[0];
      return { ok: true, deviceId: track?.getSettings?.().deviceId ?? "", label: track?.label ?? "" };
    },
    stop,
    async list() {
      const devices = await media.enumerateDevices();
      return devices.filter((d) => d.kind === "audioinput");
    },
  };
}
