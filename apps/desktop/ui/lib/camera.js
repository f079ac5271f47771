// The camera inside the page, for the preview only: opens a camera by its device id (falling back
// to the default camera when that one has gone), and turns what goes wrong into words.

// Ideals, not demands: a camera without 1080p still opens, and without a size the web view would
// hand back 640 x 480.
const IDEAL = Object.freeze({
  width: { ideal: 1920 },
  height: { ideal: 1080 },
  frameRate: { ideal: 30 },
});

export function cameraConstraints(deviceId) {
  const video = deviceId ? { ...IDEAL, deviceId: { exact: deviceId } } : { ...IDEAL };
  return { video, audio: false };
}

const PROBLEMS = [
  {
    names: ["NotAllowedError", "SecurityError"],
    kind: "denied",
    title: "Camera access is off",
    text: "Allow Orvanta in System Settings, under Privacy & Security, then Camera.",
  },
  {
    names: ["NotFoundError", "OverconstrainedError"],
    kind: "none",
    title: "No camera found",
    text: "Connect a camera, or check that another app is not using it.",
  },
  {
    names: ["NotReadableError", "AbortError"],
    kind: "busy",
    title: "The camera is busy",
    text: "Another app is using it. Close that app, then try again.",
  },
];

function messageOf(error) {
  const message = error?.message;
  return typeof message === "string" && message !== "" ? message : "";
}

// The kind, title and text the page shows for a failed camera start.
export function describeCameraError(error) {
  const name = error?.name;
  const known = PROBLEMS.find((p) => p.names.includes(name));
  if (known) return { kind: known.kind, title: known.title, text: known.text };
  return {
    kind: "other",
    title: "The camera did not start",
    text: messageOf(error) || "Something went wrong while opening the camera.",
  };
}

export const DISCONNECTED = Object.freeze({
  kind: "other",
  title: "The camera was disconnected",
  text: "Reconnect it, or pick another camera, then try again.",
});

// The problem shown when the preview engine could not be loaded.
export function pictureProblem(error) {
  return { kind: "other", title: "The picture could not start", text: messageOf(error) || String(error) };
}

// What the camera delivers: the Camera page's line ("1280 × 720 · 30 fps") and the chip's
// format ("720p · 30 fps"); the frame rate only when the track reports one.
export function describeFormat(settings = {}) {
  const width = Number(settings.width) || 0;
  const height = Number(settings.height) || 0;
  const rate = Number(settings.frameRate);
  const fps = Number.isFinite(rate) && rate > 0 ? ` · ${Math.round(rate)} fps` : "";
  return { line: `${width} × ${height}${fps}`, chip: `${Math.min(width, height)}p${fps}` };
}

// One entry per device: its id and its label, or "{noun} {position}" without one.
export function deviceEntries(devices, noun) {
  return devices.map((d, i) => ({ value: d.deviceId ?? "", text: d.label || `${noun} ${i + 1}` }));
}

const GONE = new Set(["NotFoundError", "OverconstrainedError"]);

// The camera over the page's source video element. `media` is the web view's media devices
// (a seam for tests).
export function createCamera(video, media = globalThis.navigator?.mediaDevices) {
  let stream = null;

  function stop() {
    if (stream) for (const track of stream.getTracks()) track.stop();
    stream = null;
    if (video) video.srcObject = null;
  }

  return {
    // Opens the camera of that id (or the default one), calling onEnded when its track ends.
    async start(deviceId, onEnded) {
      stop();
      const attempts = deviceId ? [deviceId, ""] : [""];
      let last = null;
      for (const id of attempts) {
        try {
          const opened = await media.getUserMedia(cameraConstraints(id));
          const track = opened.getVideoTracks()[0];
          const settings = track?.getSettings?.() ?? {};
          track?.addEventListener?.("ended", () => onEnded?.());
          stop(); // a start that overlapped this one leaves no second stream open
          stream = opened;
          video.srcObject = opened;
          video.play?.()?.catch?.(() => {}); // frames arrive once it can play
          return { ok: true, deviceId: settings.deviceId ?? "", settings };
        } catch (error) {
          last = error;
          // only a camera that has gone away falls back to the default one
          if (!GONE.has(error?.name)) break;
        }
      }
      return { ok: false, problem: describeCameraError(last) };
    },
    stop,
    async list() {
      const devices = await media.enumerateDevices();
      return devices.filter((d) => d.kind === "videoinput");
    },
  };
}
