// Auto-frame in the page: from the faces of a sighting a wanted view, dead zones that keep the
// picture still while the user talks, and a critically damped spring toward the goal, with the
// native engine's constants. Also carries show-and-tell's focus, and glides back to the manual
// framing before handing over to it. Times are in seconds.
const f = Math.fround;

export const AUTO = Object.freeze({
  maxZoom: 2.2,
  faceHeightsTall: 3.6,
  sideSpace: 0.9,
  minFaceShare: 0.45,
  faceLine: 0.4,
  deadZone: 0.08,
  resizeZone: 0.12,
  lostSeconds: 2.0,
  spring: 4.0,
  step: 1 / 60,
  dtCap: 0.25,
});

const MIN_SIZE = f(1 / f(AUTO.maxZoom));
const CENTRE_DROP = f(0.5 - AUTO.faceLine);
const ROOM_AROUND = 2.6;
const PULL = f(AUTO.spring * AUTO.spring);
const DAMPING = f(2 * AUTO.spring);

function bound(v, lo, hi) {
  if (!(v >= lo)) return lo;
  return v > hi ? hi : v;
}

function number(value, fallback) {
  return typeof value === "number" && Number.isFinite(value) ? value : fallback;
}

// The crop of a framing (zoom, pans) of an inW x inH picture shown at outW x outH.
export function cropRect(inW, inH, outW, outH, framing) {
  if (!(inW > 0 && inH > 0 && Number.isFinite(inW) && Number.isFinite(inH))) {
    return { x: 0, y: 0, width: 0, height: 0 };
  }
  const aspect = outW > 0 && outH > 0 && Number.isFinite(outW) && Number.isFinite(outH) ? outW / outH : inW / inH;
  const zoom = bound(number(framing?.zoom, 1), 1, 4);
  const panX = bound(number(framing?.pan_x, 0), -1, 1);
  const panY = bound(number(framing?.pan_y, 0), -1, 1);
  const width = Math.min(inW, inH * aspect) / zoom;
  const height = Math.min(inH, inW / aspect) / zoom;
  return {
    x: ((inW - width) * (panX + 1)) / 2,
    y: ((inH - height) * (panY + 1)) / 2,
    width,
    height,
  };
}

function geometry([fw, fh], [W, H]) {
  const largest = cropRect(fw, fh, W, H, {});
  return { iw: f(fw), ih: f(fh), maxW: f(largest.width), maxH: f(largest.height) };
}

function fit(g, v) {
  const size = bound(f(v.size), MIN_SIZE, 1);
  const halfW = g.iw > 0 ? f(f(f(g.maxW * size) * 0.5) / g.iw) : 0.5;
  const halfH = g.ih > 0 ? f(f(f(g.maxH * size) * 0.5) / g.ih) : 0.5;
  return { cx: bound(f(v.cx), halfW, f(1 - halfW)), cy: bound(f(v.cy), halfH, f(1 - halfH)), size };
}

function viewOf(framing, source, output, g) {
  if (!(g.maxH > 0)) return { cx: 0.5, cy: 0.5, size: 1 };
  const r = cropRect(source[0], source[1], output[0], output[1], framing);
  const [x, y, w, h] = [f(r.x), f(r.y), f(r.width), f(r.height)];
  return { cx: f(f(x + f(w / 2)) / g.iw), cy: f(f(y + f(h / 2)) / g.ih), size: f(h / g.maxH) };
}

function pan(centre, extent, length) {
  const margin = f(extent - length);
  if (!(margin > 0.5)) return 0;
  return bound(f(f(f(f(f(centre * extent) - f(length / 2)) / margin) * 2) - 1), -1, 1);
}

function framingOf(view, g, start) {
  return {
    ...start,
    zoom: bound(f(1 / view.size), 1, 4),
    pan_x: pan(view.cx, g.iw, f(g.maxW * view.size)),
    pan_y: pan(view.cy, g.ih, f(g.maxH * view.size)),
  };
}

function usable(faces) {
  return (Array.isArray(faces) ? faces : []).filter(
    (b) => b && [b.x, b.y, b.width, b.height].every((v) => typeof v === "number" && Number.isFinite(v))
  );
}

// Seconds from `earlier` to `later`, 0 when not later, counted in whole microseconds as the
// native engine's clock does, so that a limit of 0.8 s is not missed by a rounding of the sum.
function elapsedSeconds(earlier, later) {
  return Math.max(0, Math.round((later - earlier) * 1e6)) / 1e6;
}

export function createAutoFramer() {
  let view = null;
  let target = null;
  let focus = null;
  let manual = false;
  let velocity = [0, 0, 0];
  let lastFaceAt = null;
  let lastAt = null;

  return {
    // Faces as shares of the source picture; sizes as [width, height].
    observe(faces, source, output, seconds) {
      const list = usable(faces);
      if (!(source[0] > 0 && source[1] > 0) || list.length === 0) return;
      const tallest = list.reduce((most, b) => Math.max(most, f(b.height)), 0);
      if (!(tallest > 0)) return;
      const shortest = f(f(AUTO.minFaceShare) * tallest);
      let [left, top, right, bottom] = [Infinity, Infinity, -Infinity, -Infinity];
      for (const b of list) {
        if (!(f(b.height) >= shortest)) continue;
        left = Math.min(left, f(b.x));
        top = Math.min(top, f(b.y));
        right = Math.max(right, f(f(b.x) + f(b.width)));
        bottom = Math.max(bottom, f(f(b.y) + f(b.height)));
      }
      const g = geometry(source, output);
      const [x0, x1, y0, y1] = [f(left * g.iw), f(right * g.iw), f(top * g.ih), f(bottom * g.ih)];
      const faceH = f(tallest * g.ih);
      const aspect = f(g.maxW / g.maxH);
      const window = Math.max(
        f(faceH * f(AUTO.faceHeightsTall)),
        f(f(f(x1 - x0) + f(faceH * f(2 * f(AUTO.sideSpace)))) / aspect),
        f(f(y1 - y0) + f(faceH * f(ROOM_AROUND)))
      );
      const size = bound(f(window / g.maxH), MIN_SIZE, 1);
      const cx = f(f(f(x0 + x1) * 0.5) / g.iw);
      const cy = f(f(f(f(y0 + y1) * 0.5) + f(f(g.maxH * size) * CENTRE_DROP)) / g.ih);
      const wanted = fit(g, { cx, cy, size });
      lastFaceAt = seconds;
      if (!target) {
        target = wanted;
        return;
      }
      const moved =
        Math.abs(f(wanted.cx - target.cx)) > f(f(f(f(AUTO.deadZone) * g.maxW) * target.size) / g.iw) ||
        Math.abs(f(wanted.cy - target.cy)) > f(f(f(f(AUTO.deadZone) * g.maxH) * target.size) / g.ih) ||
        Math.abs(f(wanted.size - target.size)) > f(f(AUTO.resizeZone) * target.size);
      if (moved) target = wanted;
    },
    // Follow faces (auto-frame on) and show-and-tell's focus ({cx, cy, width, height}) or null.
    setAim(follow, nextFocus) {
      manual = !follow;
      focus = nextFocus ? { ...nextFocus } : null;
    },
    // The framing for one frame; `start` is the manual framing, whose mirror passes through.
    step(start, source, output, seconds) {
      if (!(source[0] > 0 && source[1] > 0)) return { ...start };
      const g = geometry(source, output);
      const home = fit(g, viewOf(start, source, output, g));
      const current = view ?? home;
      if (lastFaceAt !== null && elapsedSeconds(lastFaceAt, seconds) > AUTO.lostSeconds) {
        target = { cx: 0.5, cy: 0.5, size: 1 };
      }
      let goal = current;
      if (focus) {
        const size = Math.max(f(f(f(focus.height) * g.ih) / g.maxH), f(f(f(focus.width) * g.iw) / g.maxW));
        goal = fit(g, { cx: focus.cx, cy: focus.cy, size });
      } else if (manual) {
        goal = home;
      } else if (target) {
        goal = fit(g, target);
      }
      let dt = lastAt !== null && seconds > lastAt ? Math.min(seconds - lastAt, AUTO.dtCap) : 0;
      lastAt = seconds;
      const x = [current.cx, current.cy, current.size];
      const aim = [goal.cx, goal.cy, goal.size];
      // Steps of 1/60 s; a remainder below a microsecond's share is rounding, not time.
      while (dt > 1e-9) {
        const h = f(Math.min(dt, AUTO.step));
        for (let i = 0; i < 3; i++) {
          const a = f(f(PULL * f(aim[i] - x[i])) - f(DAMPING * velocity[i]));
          velocity[i] = f(velocity[i] + f(a * h));
          x[i] = f(x[i] + f(velocity[i] * h));
        }
        dt -= Math.min(dt, AUTO.step);
      }
      const atHome = [home.cx, home.cy, home.size].every(
        (v, i) => Math.abs(x[i] - v) < 0.002 && Math.abs(velocity[i]) < 0.01
      );
      if (manual && !focus && atHome) {
        view = null;
        velocity = [0, 0, 0];
        lastAt = null;
        return { ...start };
      }
      view = fit(g, { cx: x[0], cy: x[1], size: x[2] });
      return framingOf(view, g, start);
    },
    // Moving toward a goal: a glide back is still running.
    busy() {
      return view !== null;
    },
    reset() {
      view = target = focus = null;
      manual = false;
      velocity = [0, 0, 0];
      lastFaceAt = lastAt = null;
    },
  };
}
