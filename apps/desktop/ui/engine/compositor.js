// All pixel work of the preview on the graphics processor, through one WebGL2 context: the
// touch-up, the guided upsampling of the person mask in output space, the matte's contrast
// curve, the blur pyramid over a premultiplied background, the eye fix and the lighting spot,
// blended in linear light. A failure surfaces as an exception or a status report, never as a
// picture without the effect that was asked for.
import { tuningParams } from "./tuning.js";

const HALF = "half";
const FULL = "full";
// Target layout: 0..5 mask moments and coefficients, 6 the matte, 7..13 the blur pyramid
// (levels 1 to 7), 14..17 the touch-up's guided filter.
const TARGETS = [
  ...Array.from({ length: 6 }, () => ({ size: HALF, half: true })),
  { size: FULL, half: false },
  ...Array.from({ length: 7 }, (_, i) => ({ size: i + 1, half: true })),
  ...Array.from({ length: 4 }, () => ({ size: HALF, half: true })),
];
const TEXTURES = ["camera", "mask", "background", "eyeA", "eyeB"];
const EYE_MAP_SIZE = [64, 48];

const VERTEX = `#version 300 es
in vec2 position;
out vec2 uv;
void main() {
  uv = position * 0.5 + 0.5;
  gl_Position = vec4(position, 0.0, 1.0);
}`;

// Shared functions of every pass: where an output point falls in the camera picture, the eye
// fix, the skin weight, the touched-up colour, the guide and linear light.
const PRELUDE = `#version 300 es
precision highp float;
precision highp int;
in vec2 uv;
out vec4 outColor;
uniform sampler2D uCamera;
uniform sampler2D uEyeA;
uniform sampler2D uEyeB;
uniform sampler2D uTouchA;
uniform sampler2D uTouchB;
uniform vec4 uCrop;
uniform int uMirror;
uniform int uCameraFlip;
uniform int uEyes;
uniform float uEyeStrength;
uniform vec4 uEyeBoxA;
uniform vec4 uEyeBoxB;
uniform int uEyeMirrorA;
uniform int uEyeMirrorB;
uniform int uLook;
uniform int uSmooth;
uniform float uMix;
uniform float uGain;
uniform float uWarmth;
uniform int uSpot;
uniform vec4 uSpotCentre;
uniform float uSpotPresence;
uniform vec4 uSpotShape;
uniform vec2 uOutput;

vec2 cameraPoint(vec2 v) {
  float x = uMirror == 1 ? 1.0 - v.x : v.x;
  return vec2(uCrop.x + x * uCrop.z, uCrop.y + (1.0 - v.y) * uCrop.w);
}
vec4 cameraAt(vec2 p, float level) {
  vec2 t = vec2(p.x, uCameraFlip == 1 ? 1.0 - p.y : p.y);
  return textureLod(uCamera, t, level);
}
vec3 eyeFix(vec3 colour, vec2 c, vec4 box, int mirrored, sampler2D map) {
  vec2 u = (c - box.xy) / max(box.zw, vec2(1e-6));
  if (u.x < 0.0 || u.x > 1.0 || u.y < 0.0 || u.y > 1.0) return colour;
  vec2 g = 2.0 * u - 1.0;
  float fade = clamp((1.0 - max(pow(abs(g.x), 4.0), pow(abs(g.y), 4.0))) * 3.0, 0.0, 1.0) * uEyeStrength;
  vec4 m = texture(map, mirrored == 1 ? vec2(1.0 - u.x, u.y) : u);
  vec2 shift = (mirrored == 1 ? vec2(-m.x, m.y) : m.xy) * 0.5;
  vec3 redrawn = cameraAt(box.xy + (u + shift) * box.zw, 0.0).rgb * m.z + (1.0 - m.z);
  return mix(colour, redrawn, fade);
}
vec3 rawColour(vec2 v) {
  vec2 c = cameraPoint(v);
  vec3 colour = cameraAt(c, 0.0).rgb;
  if (uEyes == 1) {
    colour = eyeFix(colour, c, uEyeBoxA, uEyeMirrorA, uEyeA);
    colour = eyeFix(colour, c, uEyeBoxB, uEyeMirrorB, uEyeB);
  }
  return colour;
}
float band(float x, float lo, float hi, float soft) {
  return smoothstep(lo - soft, lo + soft, x) * (1.0 - smoothstep(hi - soft, hi + soft, x));
}
float skinWeight(vec3 c) {
  float y = 255.0 * dot(c, vec3(0.299, 0.587, 0.114));
  float cb = 128.0 + 255.0 * dot(c, vec3(-0.168736, -0.331264, 0.5));
  float cr = 128.0 + 255.0 * dot(c, vec3(0.5, -0.418688, -0.081312));
  return band(cb, 77.0, 127.0, 6.0) * band(cr, 133.0, 173.0, 6.0) * band(y, 35.0, 250.0, 15.0);
}
vec3 touchedColour(vec2 v) {
  vec3 c = rawColour(v);
  if (uLook == 0) return c;
  if (uSmooth == 1) {
    vec4 a4 = texture(uTouchA, v);
    vec3 q = a4.rgb * c + texture(uTouchB, v).rgb;
    c = mix(c, q, a4.a * skinWeight(c) * uMix);
  }
  c = clamp(c, 0.0, 1.0);
  c = c * uGain / (1.0 + (uGain - 1.0) * c);
  c *= vec3(1.0 + uWarmth, 1.0, 1.0 - uWarmth);
  c = clamp(c, 0.0, 1.0);
  if (uSpot == 1) {
    vec2 d = (vec2(v.x, 1.0 - v.y) * uOutput - uSpotCentre.xy) / uSpotCentre.zw;
    float k = 1.0 - smoothstep(uSpotShape.z, uSpotShape.w, length(d));
    vec3 dark = c * (1.0 - uSpotShape.x);
    vec3 bright = c * (1.0 + uSpotShape.y) / (1.0 + uSpotShape.y * c);
    c = mix(c, mix(dark, bright, k), uSpotPresence);
  }
  return clamp(c, 0.0, 1.0);
}
float guideAt(vec2 v) {
  return dot(cameraAt(cameraPoint(v), 1.0).rgb, vec3(0.2126, 0.7152, 0.0722));
}
vec3 linearize(vec3 x) { return pow(max(x, vec3(0.0)), vec3(2.2)); }
vec3 encodeLight(vec3 x) { return pow(max(x, vec3(0.0)), vec3(1.0 / 2.2)); }
`;

// The passes' bodies.
const PASSES = {
  // Touch-up moments: the colour (select 0) or its square (select 1).
  touchMoments: `uniform int uSelect;
void main() {
  vec3 c = rawColour(uv);
  outColor = vec4(uSelect == 1 ? c * c : c, 1.0);
}`,
  // Seven equal taps along uStep (in texels of the source).
  box: `uniform sampler2D uSrc;
uniform vec2 uStep;
void main() {
  vec2 texel = uStep / vec2(textureSize(uSrc, 0));
  vec4 sum = vec4(0.0);
  for (int k = -3; k <= 3; k++) sum += texture(uSrc, uv + float(k) * texel);
  outColor = sum / 7.0;
}`,
  // Touch-up coefficients: (a, skin weight of the mean) (select 0) or b (select 1).
  touchCoefficients: `uniform sampler2D uMean;
uniform sampler2D uSquare;
uniform float uEpsilon;
uniform int uSelect;
void main() {
  vec3 mean = texture(uMean, uv).rgb;
  vec3 variance = max(texture(uSquare, uv).rgb - mean * mean, vec3(0.0));
  vec3 a = variance / (variance + uEpsilon);
  outColor = uSelect == 1 ? vec4(mean - a * mean, 1.0) : vec4(a, skinWeight(mean));
}`,
  maskMoments: `uniform sampler2D uMask;
void main() {
  float i = guideAt(uv);
  float p = texture(uMask, cameraPoint(uv)).r;
  outColor = vec4(i, p, i * i, i * p);
}`,
  maskCoefficients: `uniform sampler2D uSrc;
uniform float uEpsilon;
void main() {
  vec4 m = texture(uSrc, uv);
  float a = (m.w - m.x * m.y) / (max(0.0, m.z - m.x * m.x) + uEpsilon);
  outColor = vec4(a, m.y - a * m.x, 0.0, 1.0);
}`,
  alpha: `uniform sampler2D uSrc;
uniform int uHasMask;
uniform vec3 uCurve;
void main() {
  float a = 0.0;
  if (uHasMask == 1) {
    vec2 ab = texture(uSrc, uv).xy;
    a = clamp(ab.x * guideAt(uv) + ab.y, 0.0, 1.0);
  }
  a = mix(a, smoothstep(uCurve.x, uCurve.y, a), uCurve.z);
  outColor = vec4(a, a, a, 1.0);
}`,
  premultiply: `uniform sampler2D uMatte;
uniform int uHasMask;
void main() {
  float w = uHasMask == 1 ? 1.0 - texture(uMatte, uv).r : 1.0;
  outColor = vec4(linearize(touchedColour(uv)) * w, w);
}`,
  // (4 x centre + the four diagonal neighbours at uReach source texels) / 8.
  pyramid: `uniform sampler2D uSrc;
uniform float uReach;
void main() {
  vec2 t = uReach / vec2(textureSize(uSrc, 0));
  vec4 sum = 4.0 * texture(uSrc, uv);
  sum += texture(uSrc, uv + vec2(-t.x, -t.y));
  sum += texture(uSrc, uv + vec2(t.x, -t.y));
  sum += texture(uSrc, uv + vec2(-t.x, t.y));
  sum += texture(uSrc, uv + vec2(t.x, t.y));
  outColor = sum / 8.0;
}`,
  final: `uniform sampler2D uMatte;
uniform sampler2D uBlur;
uniform sampler2D uBackground;
uniform int uMode;
uniform int uAlphaOnly;
uniform float uFade;
uniform vec2 uPictureSize;
uniform int uBackgroundFlip;
void main() {
  if (uMode == 0) {
    outColor = vec4(touchedColour(uv), 1.0);
    return;
  }
  float a = texture(uMatte, uv).r * uFade;
  if (uAlphaOnly == 1) {
    outColor = vec4(vec3(a), 1.0);
    return;
  }
  vec3 background;
  if (uMode == 1) {
    vec4 b = texture(uBlur, uv);
    background = b.a > 0.002 ? b.rgb / b.a : vec3(0.025);
  } else {
    float out_aspect = uOutput.x / uOutput.y;
    float picture_aspect = uPictureSize.x / uPictureSize.y;
    vec2 size = vec2(min(1.0, out_aspect / picture_aspect), min(1.0, picture_aspect / out_aspect));
    vec2 p = (1.0 - size) * 0.5 + vec2(uv.x, 1.0 - uv.y) * size;
    background = linearize(texture(uBackground, vec2(p.x, uBackgroundFlip == 1 ? 1.0 - p.y : p.y)).rgb);
  }
  vec3 foreground = linearize(touchedColour(uv));
  outColor = vec4(encodeLight(mix(background, foreground, a)), 1.0);
}`,
};

const SAMPLERS = {
  uCamera: 0,
  uEyeA: 1,
  uEyeB: 2,
  uTouchA: 3,
  uTouchB: 4,
  uSrc: 5,
  uMask: 6,
  uMean: 7,
  uSquare: 8,
  uMatte: 9,
  uBlur: 10,
  uBackground: 11,
};

function pictureSize(picture) {
  const w = picture?.naturalWidth || picture?.videoWidth || picture?.width || 0;
  const h = picture?.naturalHeight || picture?.videoHeight || picture?.height || 0;
  return [w, h];
}

// Canvases and images are uploaded flipped and read with y inverted; image bitmaps are not.
function flips(picture) {
  return !(typeof ImageBitmap !== "undefined" && picture instanceof ImageBitmap);
}

export function createCompositor({ onStatus } = {}) {
  const canvas = document.createElement("canvas");
  canvas.width = 1;
  canvas.height = 1;
  const gl = canvas.getContext("webgl2", {
    alpha: false,
    antialias: false,
    depth: false,
    stencil: false,
    premultipliedAlpha: false,
    preserveDrawingBuffer: true,
  });
  if (!gl) throw new Error("WebGL2 is required for background effects");
  // Taken while the context lives: a lost context offers no extensions.
  const loser = gl.getExtension("WEBGL_lose_context");

  let lost = false;
  let disposed = false;
  let resources = null;
  let targets = null;
  let targetSize = null;
  let uploaded = {};
  const report = (state, message) => {
    try {
      onStatus?.(state, message);
    } catch (e) {
      console.error(e);
    }
  };

  function compile(type, source) {
    const shader = gl.createShader(type);
    gl.shaderSource(shader, source);
    gl.compileShader(shader);
    if (!gl.getShaderParameter(shader, gl.COMPILE_STATUS) && !gl.isContextLost()) {
      const log = gl.getShaderInfoLog(shader) || "A shader did not compile";
      gl.deleteShader(shader);
      throw new Error(log);
    }
    return shader;
  }

  function program(body) {
    const vertex = compile(gl.VERTEX_SHADER, VERTEX);
    const fragment = compile(gl.FRAGMENT_SHADER, PRELUDE + body);
    const p = gl.createProgram();
    gl.attachShader(p, vertex);
    gl.attachShader(p, fragment);
    gl.bindAttribLocation(p, 0, "position");
    gl.linkProgram(p);
    gl.deleteShader(vertex);
    gl.deleteShader(fragment);
    if (!gl.getProgramParameter(p, gl.LINK_STATUS) && !gl.isContextLost()) {
      const log = gl.getProgramInfoLog(p) || "A program did not link";
      gl.deleteProgram(p);
      throw new Error(log);
    }
    const uniforms = {};
    const count = gl.getProgramParameter(p, gl.ACTIVE_UNIFORMS) ?? 0;
    for (let i = 0; i < count; i++) {
      const info = gl.getActiveUniform(p, i);
      uniforms[info.name] = { location: gl.getUniformLocation(p, info.name), type: info.type };
    }
    return { program: p, uniforms };
  }

  function blankTexture() {
    const t = gl.createTexture();
    gl.bindTexture(gl.TEXTURE_2D, t);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.LINEAR);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, gl.LINEAR);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE);
    gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, 1, 1, 0, gl.RGBA, gl.UNSIGNED_BYTE, new Uint8Array([0, 0, 0, 255]));
    return t;
  }

  function initialise() {
    if (!gl.getExtension("EXT_color_buffer_float")) {
      throw new Error("Floating-point render targets unavailable");
    }
    const programs = {};
    for (const [name, body] of Object.entries(PASSES)) programs[name] = program(body);
    const buffer = gl.createBuffer();
    gl.bindBuffer(gl.ARRAY_BUFFER, buffer);
    gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([-1, -1, 1, -1, -1, 1, 1, 1]), gl.STATIC_DRAW);
    gl.enableVertexAttribArray(0);
    gl.vertexAttribPointer(0, 2, gl.FLOAT, false, 0, 0);
    const textures = {};
    for (const name of TEXTURES) textures[name] = blankTexture();
    resources = { programs, buffer, framebuffer: gl.createFramebuffer(), textures };
    targets = null;
    targetSize = null;
    uploaded = {};
  }

  function deleteTargets() {
    for (const t of targets ?? []) gl.deleteTexture(t.texture);
    targets = null;
    targetSize = null;
  }

  function makeTargets(width, height) {
    deleteTargets();
    const half = [Math.ceil(width / 2), Math.ceil(height / 2)];
    targets = TARGETS.map((spec) => {
      const [w, h] =
        spec.size === HALF
          ? half
          : spec.size === FULL
            ? [width, height]
            : [Math.max(1, width >> spec.size), Math.max(1, height >> spec.size)];
      const texture = gl.createTexture();
      gl.bindTexture(gl.TEXTURE_2D, texture);
      gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.LINEAR);
      gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, gl.LINEAR);
      gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE);
      gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE);
      if (spec.half) gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA16F, w, h, 0, gl.RGBA, gl.HALF_FLOAT, null);
      else gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA8, w, h, 0, gl.RGBA, gl.UNSIGNED_BYTE, null);
      return { texture, width: w, height: h };
    });
    targetSize = [width, height];
  }

  function uploadPicture(texture, picture, mipmaps) {
    gl.bindTexture(gl.TEXTURE_2D, texture);
    gl.pixelStorei(gl.UNPACK_FLIP_Y_WEBGL, flips(picture));
    gl.pixelStorei(gl.UNPACK_PREMULTIPLY_ALPHA_WEBGL, false);
    gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA8, gl.RGBA, gl.UNSIGNED_BYTE, picture);
    gl.pixelStorei(gl.UNPACK_FLIP_Y_WEBGL, false);
    if (mipmaps) {
      gl.generateMipmap(gl.TEXTURE_2D);
      gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.LINEAR_MIPMAP_LINEAR);
    } else {
      gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.LINEAR);
    }
  }

  function uploadInputs(input, eyesOn) {
    const t = resources.textures;
    if (uploaded.camera !== input.image || uploaded.frameKey !== input.frameKey) {
      uploadPicture(t.camera, input.image, true);
      uploaded.camera = input.image;
      uploaded.frameKey = input.frameKey;
      uploaded.cameraFlip = flips(input.image);
      uploads.camera += 1;
    }
    if (input.mask && uploaded.mask !== input.mask) {
      gl.bindTexture(gl.TEXTURE_2D, t.mask);
      gl.pixelStorei(gl.UNPACK_ALIGNMENT, 1);
      gl.texImage2D(gl.TEXTURE_2D, 0, gl.R8, input.mask.width, input.mask.height, 0, gl.RED, gl.UNSIGNED_BYTE, input.mask.alpha);
      gl.pixelStorei(gl.UNPACK_ALIGNMENT, 4);
      uploaded.mask = input.mask;
      uploads.mask += 1;
    }
    const picture = input.background?.mode === "replace" ? input.background.picture : null;
    if (picture && uploaded.background !== picture) {
      uploadPicture(t.background, picture, false);
      uploaded.background = picture;
      uploaded.backgroundFlip = flips(picture);
      uploads.background += 1;
    }
    const eyes = input.look?.eyes;
    if (eyesOn && eyes && (uploaded.eyeA !== eyes.maps[0] || uploaded.eyeB !== eyes.maps[1])) {
      for (const [i, name] of [[0, "eyeA"], [1, "eyeB"]]) {
        gl.bindTexture(gl.TEXTURE_2D, t[name]);
        gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA16F, ...EYE_MAP_SIZE, 0, gl.RGBA, gl.FLOAT, eyes.maps[i]);
        uploaded[name] = eyes.maps[i];
      }
      uploads.eyes += 1;
    }
  }

  // Binds the inputs, sets the uniforms the program has, and draws the quad into a target (or
  // the canvas when `target` is null).
  function pass(name, target, samplers, values) {
    const p = resources.programs[name];
    gl.useProgram(p.program);
    for (const [sampler, texture] of Object.entries(samplers)) {
      const unit = SAMPLERS[sampler];
      gl.activeTexture(gl.TEXTURE0 + unit);
      gl.bindTexture(gl.TEXTURE_2D, texture);
    }
    for (const [uniform, { location, type }] of Object.entries(p.uniforms)) {
      if (uniform in SAMPLERS) {
        gl.uniform1i(location, SAMPLERS[uniform]);
        continue;
      }
      const v = values[uniform];
      if (v === undefined) continue;
      if (type === gl.INT || type === gl.BOOL) gl.uniform1i(location, Number(v));
      else if (type === gl.FLOAT_VEC2) gl.uniform2fv(location, v);
      else if (type === gl.FLOAT_VEC3) gl.uniform3fv(location, v);
      else if (type === gl.FLOAT_VEC4) gl.uniform4fv(location, v);
      else gl.uniform1f(location, v);
    }
    if (target) {
      gl.bindFramebuffer(gl.FRAMEBUFFER, resources.framebuffer);
      gl.framebufferTexture2D(gl.FRAMEBUFFER, gl.COLOR_ATTACHMENT0, gl.TEXTURE_2D, target.texture, 0);
      gl.viewport(0, 0, target.width, target.height);
    } else {
      gl.bindFramebuffer(gl.FRAMEBUFFER, null);
      gl.viewport(0, 0, canvas.width, canvas.height);
    }
    gl.drawArrays(gl.TRIANGLE_STRIP, 0, 4);
    // a target is never read while it is being written: unbind the units this pass used
    for (const sampler of Object.keys(samplers)) {
      gl.activeTexture(gl.TEXTURE0 + SAMPLERS[sampler]);
      gl.bindTexture(gl.TEXTURE_2D, null);
    }
  }

  const uploads = { camera: 0, mask: 0, background: 0, eyes: 0 };

  function draw(input) {
    if (disposed) throw new Error("Graphics context unavailable");
    if (lost || gl.isContextLost() || !resources) throw new Error("Graphics context unavailable");
    const width = Math.max(1, Math.round(input.width));
    const height = Math.max(1, Math.round(input.height));
    if (canvas.width !== width || canvas.height !== height) {
      canvas.width = width;
      canvas.height = height;
    }
    if (!targets || targetSize[0] !== width || targetSize[1] !== height) makeTargets(width, height);

    const alphaOnly = input.alphaOnly === true;
    const look = input.look ?? null;
    const lookOn = Boolean(look) && !alphaOnly;
    const smoothOn = lookOn && look.smooth === true;
    const spotOn = lookOn && Boolean(look.spot);
    const eyesOn = lookOn && Boolean(look.eyes);
    const mode = input.background?.mode === "blur" ? 1 : input.background?.mode === "replace" ? 2 : 0;
    const params = tuningParams(input.tuning);
    const tapSpacing = params.radius / 6;
    const crop = input.crop ?? { x: 0, y: 0, width: 1, height: 1 };
    const mask = input.mask ?? null;

    uploadInputs(input, eyesOn);
    const t = resources.textures;
    const T = targets;
    const eyes = eyesOn ? look.eyes : null;
    const spot = spotOn ? look.spot : null;
    const shape = look?.spotShape ?? [0, 0, 1, 2];
    const common = {
      uCrop: [crop.x, crop.y, crop.width, crop.height],
      uMirror: input.mirror ? 1 : 0,
      uCameraFlip: uploaded.cameraFlip ? 1 : 0,
      uEyes: eyesOn ? 1 : 0,
      uEyeStrength: eyes ? eyes.strength : 0,
      uEyeBoxA: eyes ? eyes.boxes[0] : [0, 0, 0, 0],
      uEyeBoxB: eyes ? eyes.boxes[1] : [0, 0, 0, 0],
      uEyeMirrorA: eyes?.mirrored[0] ? 1 : 0,
      uEyeMirrorB: eyes?.mirrored[1] ? 1 : 0,
      uLook: lookOn ? 1 : 0,
      uSmooth: smoothOn ? 1 : 0,
      uMix: lookOn ? look.mix : 0,
      uGain: lookOn ? look.gain : 1,
      uWarmth: lookOn ? look.warmth : 0,
      uSpot: spotOn ? 1 : 0,
      uSpotCentre: spot ? [spot.cx, spot.cy, Math.max(1, spot.rx), Math.max(1, spot.ry)] : [0, 0, 1, 1],
      uSpotPresence: spotOn ? look.spotPresence ?? 0 : 0,
      uSpotShape: shape,
      uOutput: [width, height],
    };
    const cameraInputs = { uCamera: t.camera, uEyeA: t.eyeA, uEyeB: t.eyeB };
    const touch = { ...cameraInputs, uTouchA: T[16].texture, uTouchB: T[17].texture };

    // 1. touch-up smoothing: a guided filter of the picture with itself, at half size
    if (smoothOn) {
      const r = Math.max(1, Math.round(height * 0.006));
      const step = r / 3;
      const box = (src, dst, axis) =>
        pass("box", dst, { uSrc: src.texture }, { uStep: axis === "x" ? [step, 0] : [0, step] });
      pass("touchMoments", T[14], cameraInputs, { ...common, uSelect: 0 });
      pass("touchMoments", T[15], cameraInputs, { ...common, uSelect: 1 });
      box(T[14], T[16], "x");
      box(T[16], T[14], "y");
      box(T[15], T[16], "x");
      box(T[16], T[15], "y");
      const coefficients = { uMean: T[14].texture, uSquare: T[15].texture };
      pass("touchCoefficients", T[16], coefficients, { uEpsilon: look.epsilon, uSelect: 0 });
      pass("touchCoefficients", T[17], coefficients, { uEpsilon: look.epsilon, uSelect: 1 });
      box(T[16], T[14], "x");
      box(T[14], T[16], "y");
      box(T[17], T[14], "x");
      box(T[14], T[17], "y");
    }

    // 2. the mask's guided upsampling, guide = the picture's luminance
    if (mask) {
      const box = (src, dst, axis) =>
        pass("box", dst, { uSrc: src.texture }, { uStep: axis === "x" ? [tapSpacing, 0] : [0, tapSpacing] });
      pass("maskMoments", T[0], { ...cameraInputs, uMask: t.mask }, common);
      box(T[0], T[1], "x");
      box(T[1], T[2], "y");
      pass("maskCoefficients", T[3], { uSrc: T[2].texture }, { uEpsilon: params.epsilon });
      box(T[3], T[4], "x");
      box(T[4], T[5], "y");
    }

    // 3. the matte with its one contrast curve
    pass("alpha", T[6], { ...cameraInputs, uSrc: T[5].texture }, {
      ...common,
      uHasMask: mask ? 1 : 0,
      uCurve: [params.curveLow, params.curveHigh, params.curveMix],
    });

    // 4. the blur pyramid over the premultiplied background
    if (mode === 1) {
      pass("premultiply", T[7], { ...touch, uMatte: T[6].texture }, { ...common, uHasMask: mask ? 1 : 0 });
      const given = Number(input.background?.radius);
      const radius = mask ? Math.max(4, Number.isFinite(given) ? given : 8) : 50;
      const levels = Math.min(6, Math.max(2, Math.ceil(Math.log2(radius))));
      for (let level = 1; level <= levels; level++) {
        pass("pyramid", T[7 + level], { uSrc: T[6 + level].texture }, { uReach: 1 });
      }
      for (let level = levels - 1; level >= 0; level--) {
        pass("pyramid", T[7 + level], { uSrc: T[8 + level].texture }, { uReach: 0.5 });
      }
    }

    // 5. the final picture
    const [pw, ph] = pictureSize(input.background?.picture);
    pass("final", null, { ...touch, uMatte: T[6].texture, uBlur: T[7].texture, uBackground: t.background }, {
      ...common,
      uLook: alphaOnly ? 0 : common.uLook,
      uMode: mode,
      uAlphaOnly: alphaOnly ? 1 : 0,
      uFade: Math.min(1, Math.max(0, input.fade ?? 1)),
      uPictureSize: pw > 0 && ph > 0 ? [pw, ph] : [1, 1],
      uBackgroundFlip: uploaded.backgroundFlip ? 1 : 0,
    });
    return canvas;
  }

  canvas.addEventListener("webglcontextlost", (event) => {
    event.preventDefault();
    lost = true;
    report("error", "Graphics context lost; background remains covered.");
  });
  canvas.addEventListener("webglcontextrestored", () => {
    try {
      initialise();
      lost = false;
      report("restored", "Graphics restored; rebuilding person mask.");
    } catch (e) {
      lost = true;
      report("error", e?.message ?? String(e));
    }
  });

  initialise();

  return {
    canvas,
    draw,
    // Upload counts, for tests of the skipped uploads.
    uploads,
    loseContext() {
      loser?.loseContext();
    },
    restoreContext() {
      loser?.restoreContext();
    },
    dispose() {
      if (disposed) return;
      disposed = true;
      if (!lost && !gl.isContextLost() && resources) {
        for (const p of Object.values(resources.programs)) gl.deleteProgram(p.program);
        deleteTargets();
        for (const t of Object.values(resources.textures)) gl.deleteTexture(t);
        gl.deleteFramebuffer(resources.framebuffer);
        gl.deleteBuffer(resources.buffer);
      }
      resources = null;
      canvas.width = 1;
      canvas.height = 1;
    },
  };
}
