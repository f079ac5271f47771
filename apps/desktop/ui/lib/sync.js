// The settings sync: the settings record that the main page derives from the saved choices, the
// key that names the replacement picture, and the debounced sending of both to the native side.
export const SYNC_DELAY_MS = 200;
export const OUTPUT = Object.freeze({ width: 1280, height: 720, fps: 30 });

// Every 97th character of the text from the first, hash x 31 + its code, wrapped to 32 bits,
// read unsigned.
export function pictureHash(text) {
  let hash = 0;
  for (let i = 0; i < text.length; i += 97) hash = (Math.imul(hash, 31) + text.charCodeAt(i)) >>> 0;
  return hash;
}

// The key of the replacement picture in replace mode: "window:" and the preset's id, or for the
// user's own picture its length and hash once it is decoded; empty while there is none.
export function pictureKey(background, customDecoded) {
  if (background.preset !== "custom") return `window:${background.preset}`;
  const url = background.custom;
  if (typeof url !== "string" || url === "" || !customDecoded) return "";
  return `window:custom:${url.length}:${pictureHash(url)}`;
}

// The settings record sent with set_settings; `key` is the picture key ("" outside replace mode).
export function settingsRecord(s, { autoAvailable, key, output = OUTPUT }) {
  const bg = s.background;
  let background = { mode: "none" };
  if (bg.mode === "blur") background = { mode: "blur", radius: bg.radius };
  else if (bg.mode === "replace" && key !== "") background = { mode: "replace", image_path: key };
  return {
    framing: {
      zoom: s.zoom,
      pan_x: s.pan_x,
      pan_y: s.pan_y,
      mirror: s.mirror,
      auto_frame: s.autoFrame && autoAvailable,
      show_and_tell: s.showAndTell && autoAvailable,
    },
    background,
    noise: "off",
    output_width: output.width,
    output_height: output.height,
    output_fps: output.fps ?? OUTPUT.fps,
    cutout: { cutoff: bg.cutoff, softness: bg.softness, steadiness: bg.steadiness },
    appearance: { ...s.appearance },
  };
}

// The sync over the page's parts:
// - invoke(command, args, options): the bridge's invoke; null when there is no bridge;
// - state(): the saved choices now; context(): { autoAvailable, customDecoded, picture(s) } where
//   picture(s) is the replacement picture of the state (or null while it is not decoded);
// - encode(picture): a promise of its JPEG bytes for the native side, or of nothing.
export function createSettingsSync({ invoke, state, context, encode }) {
  let timer = null;
  let lastSentKey = "";

  function sendPicture(key, picture) {
    if (!picture) return;
    lastSentKey = key;
    const forget = () => {
      if (lastSentKey === key) lastSentKey = "";
    };
    Promise.resolve()
      .then(() => encode(picture))
      .then((bytes) => {
        if (!bytes || bytes.byteLength === 0) return forget();
        return invoke("set_window_picture", bytes, { headers: { key } }).then(() => {}, forget);
      })
      .catch(forget);
  }

  function run() {
    timer = null;
    if (!invoke) return;
    const s = state();
    const ctx = context();
    const key = s.background.mode === "replace" ? pictureKey(s.background, ctx.customDecoded) : "";
    const record = settingsRecord(s, { autoAvailable: ctx.autoAvailable, key });
    Promise.resolve()
      .then(() => invoke("set_settings", { settings: record }))
      .catch(() => {}); // the native copy is best effort
    if (key === "") {
      // the native side dropped its picture with this record; a return to Replace sends it again
      lastSentKey = "";
    } else if (key !== lastSentKey) {
      sendPicture(key, ctx.picture(s));
    }
  }

  return {
    // Cancels a pending sync and runs it SYNC_DELAY_MS after this call.
    schedule() {
      if (!invoke) return;
      if (timer !== null) clearTimeout(timer);
      timer = setTimeout(run, SYNC_DELAY_MS);
    },
    run,
    get lastSentKey() {
      return lastSentKey;
    },
  };
}
