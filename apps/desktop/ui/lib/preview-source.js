// What the preview shows: the live camera, five seconds of it recorded in the page, or a sample
// clip that the native side downloads. Only the preview changes (the virtual camera always sends
// the real camera), and the media lives in memory alone. A request counter orders overlapping
// choices: only the newest may change what is shown, and a late answer releases what it made.

export const RECORD_MS = 5000;
export const SLICE_MS = 250;
export const RECORD_BITS = 6_000_000;
export const RECORD_LIMIT = 26_214_400; // 25 MiB
export const PLAY_LIMIT_MS = 15_000;
export const PROGRESS_MS = 100;
export const RECORD_FORMATS = Object.freeze([
  "video/mp4;codecs=avc1.42E01E",
  "video/mp4",
  "video/webm;codecs=vp8",
  "video/webm",
]);

const KINDS = ["camera", "clip", "sample"];
const NO_SAMPLES = "No samples are available yet. Try again later.";

function messageOf(error) {
  return error?.message ? String(error.message) : String(error);
}

// A clip's size on its tag: megabytes with one decimal, at least 0.1.
export function sampleSize(bytes) {
  return `${Math.max(0.1, (Number(bytes) || 0) / 1_000_000).toFixed(1)} MB`;
}

// The whole seconds a recording still has, at least 1.
export function secondsLeft(progress) {
  return Math.max(1, Math.ceil(RECORD_MS / 1000 - progress));
}

function webView() {
  return {
    document: globalThis.document,
    URL: globalThis.URL,
    Blob: globalThis.Blob,
    MediaRecorder: globalThis.MediaRecorder,
    MediaStream: globalThis.MediaStream,
    setTimeout: (f, ms) => globalThis.setTimeout(f, ms),
    clearTimeout: (id) => globalThis.clearTimeout(id),
    setInterval: (f, ms) => globalThis.setInterval(f, ms),
    clearInterval: (id) => globalThis.clearInterval(id),
    now: () => performance.now(),
  };
}

// `env` replaces the web view's parts (document, URL, Blob, MediaRecorder, MediaStream, timers,
// now) for tests.
export function createPreviewSources({ camera, invoke, onChange, onSource, env: given } = {}) {
  const env = { ...webView(), ...given };
  const state = {
    selected: "camera",
    active: "camera",
    status: "idle",
    error: "",
    hasClip: false,
    recording: false,
    progress: 0,
    manifest: null,
    clipId: "wave",
    activeSampleId: null,
    listing: "idle",
    listError: "",
  };
  let request = 0;
  let disposed = false;
  let clip = null; // { video, url }
  let sample = null; // { video, url, id }
  let job = null;
  let listing = null; // the listing in flight

  const copy = () => ({ ...state });
  function changed() {
    if (!disposed) onChange?.(copy());
  }

  function release(media) {
    if (!media) return;
    const { video, url } = media;
    try {
      video.pause();
      video.removeAttribute("src");
      video.load();
    } catch {}
    env.URL.revokeObjectURL(url);
  }

  // Plays a video, failing when it has not started within the limit.
  function playWithin(video) {
    return new Promise((resolve, reject) => {
      const timer = env.setTimeout(
        () => reject(new Error("The clip could not start. Try again.")),
        PLAY_LIMIT_MS
      );
      Promise.resolve()
        .then(() => video.play())
        .then(
          () => {
            env.clearTimeout(timer);
            resolve();
          },
          (error) => {
            env.clearTimeout(timer);
            reject(error);
          }
        );
    });
  }

  // A muted, looping video playing the blob; released again when it cannot play.
  async function playable(blob) {
    const url = env.URL.createObjectURL(blob);
    const video = env.document.createElement("video");
    video.muted = true;
    video.loop = true;
    video.playsInline = true;
    video.preload = "auto";
    video.src = url;
    try {
      await playWithin(video);
    } catch (error) {
      release({ video, url });
      throw error;
    }
    return { video, url };
  }

  function elementOf(kind) {
    if (kind === "clip" && clip) return clip.video;
    if (kind === "sample" && sample) return sample.video;
    return camera;
  }

  function activate(kind) {
    if (state.active === "clip" && kind !== "clip") clip?.video.pause();
    if (state.active === "sample" && kind !== "sample") sample?.video.pause();
    onSource?.(elementOf(kind));
    Object.assign(state, {
      active: kind,
      activeSampleId: kind === "sample" ? sample.id : null,
      status: "idle",
      error: "",
    });
    changed();
  }

  function endJob(target) {
    env.clearTimeout(target.stopTimer);
    env.clearInterval(target.tickTimer);
    if (job === target) {
      job = null;
      state.recording = false;
      state.progress = 0;
    }
  }

  function cancelRecording() {
    if (!job) return;
    const target = job;
    target.cancelled = true;
    endJob(target);
    if (target.recorder.state !== "inactive") {
      try {
        target.recorder.stop();
      } catch {}
    }
    changed();
  }

  async function showSample(mine) {
    const current = () => mine === request && !disposed;
    state.status = "loading";
    changed();
    try {
      const manifest = state.manifest ?? (await invoke("sample_manifest", {}));
      if (!current()) return;
      if (!Array.isArray(manifest?.clips) || manifest.clips.length === 0) throw new Error(NO_SAMPLES);
      const chosen = manifest.clips.find((c) => c.id === state.clipId) ?? manifest.clips[0];
      state.manifest = manifest;
      state.clipId = chosen.id;
      if (sample && sample.id === chosen.id) {
        await playWithin(sample.video);
        if (current()) activate("sample");
        return;
      }
      const bytes = await invoke("sample_clip", { id: chosen.id });
      if (!current()) return;
      const made = await playable(new env.Blob([bytes], { type: "video/mp4" }));
      if (!current()) {
        release(made);
        return;
      }
      const previous = sample;
      sample = { ...made, id: chosen.id };
      state.manifest = {
        ...state.manifest,
        clips: state.manifest.clips.map((c) => (c.id === chosen.id ? { ...c, cached: true } : c)),
      };
      activate("sample");
      release(previous);
    } catch (error) {
      if (!current()) return;
      state.status = "error";
      state.error = `Sample unavailable. ${messageOf(error)} You can use Camera or My clip, or try again.`;
      changed();
    }
  }

  async function showClip(mine) {
    if (!clip) {
      activate("camera"); // the choice stays "clip", so that Record is offered
      return;
    }
    try {
      await playWithin(clip.video);
      if (mine === request && !disposed) activate("clip");
    } catch {
      if (mine !== request || disposed) return;
      state.error = "Your clip could not play. Record again.";
      changed();
    }
  }

  function select(kind) {
    if (!KINDS.includes(kind)) throw new RangeError("Unknown preview source");
    if (disposed) return Promise.resolve();
    const mine = ++request;
    if (kind !== "clip") cancelRecording();
    Object.assign(state, { selected: kind, error: "", status: "idle" });
    changed();
    if (kind === "camera") {
      activate("camera");
      return Promise.resolve();
    }
    return kind === "clip" ? showClip(mine) : showSample(mine);
  }

  function fail(text) {
    state.error = text;
    changed();
  }

  async function finish(target) {
    endJob(target);
    changed();
    if (target.cancelled || disposed) return;
    const mine = request;
    try {
      if (target.chunks.length === 0) throw new Error("The camera returned an empty recording. Try again.");
      const made = await playable(new env.Blob(target.chunks, { type: target.recorder.mimeType || target.format }));
      if (mine !== request || disposed) {
        release(made);
        return;
      }
      release(clip);
      clip = made;
      state.hasClip = true;
      activate("clip");
    } catch (error) {
      if (mine === request && !disposed) fail(messageOf(error));
    }
  }

  function record() {
    if (disposed || job || state.selected !== "clip") return;
    const tracks = (camera?.srcObject?.getVideoTracks?.() ?? []).filter((t) => t.readyState === "live");
    if (tracks.length === 0) return fail("Open your camera before recording.");
    const Recorder = env.MediaRecorder;
    if (typeof Recorder !== "function") {
      return fail("Recording is unavailable in this web view. Try Sample instead.");
    }
    const format = RECORD_FORMATS.find((f) => Recorder.isTypeSupported?.(f));
    if (!format) return fail("This web view has no supported recording format. Try Sample instead.");
    let recorder;
    try {
      // the video tracks alone: no sound can be recorded
      recorder = new Recorder(new env.MediaStream(tracks), {
        mimeType: format,
        videoBitsPerSecond: RECORD_BITS,
      });
    } catch (error) {
      return fail(messageOf(error));
    }
    const target = { recorder, format, cancelled: false, chunks: [], size: 0, stopTimer: null, tickTimer: null };
    recorder.ondataavailable = (e) => {
      if (target.cancelled || !e.data || e.data.size === 0) return;
      target.size += e.data.size;
      if (target.size > RECORD_LIMIT) {
        cancelRecording();
        fail("The recording was too large. Try recording again.");
        return;
      }
      target.chunks.push(e.data);
    };
    recorder.onerror = () => {
      if (target.cancelled) return;
      cancelRecording();
      fail("Recording failed. Try recording again.");
    };
    recorder.onstop = () => finish(target);
    try {
      recorder.start(SLICE_MS);
    } catch (error) {
      return fail(messageOf(error));
    }
    job = target;
    request += 1; // outdates any choice in flight
    activate("camera");
    Object.assign(state, { recording: true, progress: 0 });
    changed();
    const began = env.now();
    target.stopTimer = env.setTimeout(() => {
      if (recorder.state !== "inactive") recorder.stop();
    }, RECORD_MS);
    target.tickTimer = env.setInterval(() => {
      if (job !== target) return;
      state.progress = Math.min(5, ((env.now() - began) / RECORD_MS) * 5);
      changed();
    }, PROGRESS_MS);
  }

  async function listSamples() {
    if (state.manifest || disposed) return state.manifest;
    if (listing) return listing;
    state.listing = "loading";
    state.listError = "";
    changed();
    listing = (async () => {
      try {
        const manifest = await invoke("sample_manifest", {});
        if (!Array.isArray(manifest?.clips) || manifest.clips.length === 0) throw new Error(NO_SAMPLES);
        // a manifest that came with a download meanwhile has the fresher cached flags
        if (!state.manifest) state.manifest = manifest;
        state.listing = "ready";
        changed();
        return state.manifest;
      } catch (error) {
        state.listing = "error";
        state.listError = `Samples could not be listed. ${messageOf(error)}`;
        changed();
        return null;
      } finally {
        listing = null;
      }
    })();
    return listing;
  }

  return {
    get: copy,
    get video() {
      return elementOf(state.active);
    },
    select,
    chooseClip(id) {
      if (!state.manifest?.clips?.some((c) => c.id === id)) throw new RangeError("Unknown sample");
      state.clipId = id;
      return select("sample");
    },
    listSamples,
    retry: () => select(state.selected),
    record,
    dispose() {
      if (disposed) return;
      cancelRecording();
      disposed = true;
      request += 1;
      release(clip);
      release(sample);
      clip = null;
      sample = null;
    },
  };
}
