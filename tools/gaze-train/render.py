"""Eye crops drawn procedurally, cut and resampled the way eye contact cuts them.

An eye is drawn at the size of its crop in the frame (1.5 eye widths wide, 4:3, its centre 7/12
of the height from the top), then resampled to the 64 x 48 map at the cells' centres with the
engine's bilinear rule, and its six outline points go to map coordinates. Everything is drawn
in the one orientation the network sees (the engine mirrors the second eye first): x grows to
the right, y downwards.

Geometry is in eye widths around the eye's centre. A gaze is two angles in degrees relative to
the camera's direction: vertical (positive down) and horizontal (positive right in the crop).
Realism comes from variety: skin tones, iris colours, lid shapes, brows, light, blur, noise,
block compression, small rotations and detector errors are all drawn at random per eye.
"""

import math

import torch
import torch.nn.functional as F

from gaze_net import MAP_H, MAP_W

IRIS_COLOURS = torch.tensor([
    [0.30, 0.18, 0.10], [0.18, 0.10, 0.06], [0.45, 0.30, 0.15], [0.30, 0.42, 0.55],
    [0.38, 0.48, 0.35], [0.42, 0.44, 0.46], [0.12, 0.08, 0.05], [0.50, 0.38, 0.20]])
SKIN_TONES = torch.tensor([
    [0.96, 0.80, 0.69], [0.90, 0.72, 0.58], [0.80, 0.60, 0.45], [0.65, 0.45, 0.32],
    [0.50, 0.33, 0.22], [0.36, 0.23, 0.15], [0.25, 0.16, 0.11], [0.93, 0.76, 0.66]])


def _u(g, n, lo, hi):
    return lo + (hi - lo) * torch.rand(n, generator=g)


def _pick(g, table, n):
    i = torch.randint(len(table), (n,), generator=g)
    return table[i] * _u(g, n, 0.85, 1.15)[:, None]


def person(g, n):
    """What stays the same between the two halves of a pair: the face, the light, the camera."""
    p = {
        'skin': _pick(g, SKIN_TONES, n).clamp(0, 1),
        'iris': _pick(g, IRIS_COLOURS, n).clamp(0, 1),
        'iris_r': _u(g, n, 0.18, 0.24),        # iris radius
        'pupil': _u(g, n, 0.30, 0.50),         # pupil radius over iris radius
        'ball': _u(g, n, 0.40, 0.47),          # eyeball radius: iris travel per unit sine
        'rest': torch.stack([_u(g, n, -0.03, 0.03), _u(g, n, -0.03, 0.03)], 1),  # iris at camera gaze
        'upper': _u(g, n, 0.17, 0.30),         # upper lid height at the middle
        'lower': _u(g, n, 0.09, 0.17),
        'tilt_up': _u(g, n, -0.12, 0.12),      # where along the eye the lid is highest
        'tilt_lo': _u(g, n, -0.12, 0.12),
        'lash': _u(g, n, 0.015, 0.05),         # lash line thickness
        'crease': _u(g, n, 0.10, 0.22),        # lid crease above the lid
        'brow_y': _u(g, n, -0.75, -0.48),      # brow's lower edge
        'brow': torch.rand(n, generator=g) < 0.7,
        'rotation': _u(g, n, -0.17, 0.17),     # radians
        'scale': _u(g, n, 0.92, 1.08),         # true eye width over the outline's
        'shift': torch.stack([_u(g, n, -0.04, 0.04), _u(g, n, -0.04, 0.04)], 1),
        'streaks': torch.randint(5, 14, (n,), generator=g).float(),
        'phase': _u(g, n, 0, 2 * math.pi),
        'limbal': _u(g, n, 0.2, 0.7),
        'sclera': torch.stack([_u(g, n, 0.82, 0.97), _u(g, n, 0.76, 0.92), _u(g, n, 0.72, 0.90)], 1),
        'light': _u(g, n, 0.55, 1.25),
        'light_dir': torch.stack([_u(g, n, -0.6, 0.6), _u(g, n, -0.6, 0.6)], 1),
        'cast': torch.stack([_u(g, n, 0.9, 1.1), _u(g, n, 0.95, 1.05), _u(g, n, 0.9, 1.1)], 1),
        'glint': torch.stack([_u(g, n, -0.5, 0.5), _u(g, n, -0.6, 0.1)], 1),
        'glint_r': _u(g, n, 0.015, 0.04),
        'glints': torch.rand(n, generator=g) < 0.85,
        'blur': _u(g, n, 0.0, 1.3),            # in crop pixels
        'noise': _u(g, n, 0.0, 0.035),
        'block': torch.rand(n, generator=g) < 0.5,
        'quant': _u(g, n, 0.01, 0.06),
        'outline_noise': _u(g, n, 0.0, 0.03),
    }
    return p


def _smooth(d, width):
    """1 inside (d < 0), 0 outside, over about one pixel."""
    return torch.sigmoid(-d / width)


def _rotate(x, y, angle):
    c, s = torch.cos(angle), torch.sin(angle)
    return c * x + s * y, -s * x + c * y


def _lids(x, p, gaze_dy):
    """Upper and lower lid curves at x (eye widths from the centre, y down): the upper lid
    follows a downward gaze, the lower one a little."""
    upper = (p['upper'] - 0.55 * gaze_dy)[:, None, None]
    lower = (p['lower'] + 0.15 * gaze_dy)[:, None, None]
    t_up = x - p['tilt_up'][:, None, None] * (1 - 4 * x * x)
    t_lo = x - p['tilt_lo'][:, None, None] * (1 - 4 * x * x)
    top = -upper * (1 - 4 * t_up * t_up).clamp(min=0) ** 0.8
    bottom = lower * (1 - 4 * t_lo * t_lo).clamp(min=0) ** 0.9
    return top, bottom


def iris_offset(p, gaze):
    """Where the iris centre lies, in eye widths from the eye's centre, for a gaze (B, 2) of
    (vertical, horizontal) degrees."""
    v = torch.deg2rad(gaze[:, 0])
    h = torch.deg2rad(gaze[:, 1])
    return p['rest'] + p['ball'][:, None] * torch.stack([torch.sin(h), torch.sin(v)], 1)


def draw(p, gaze, width, height, noise_field):
    """The crops (B, 3, height, width) of eyes looking along `gaze`, and the visible iris and
    the eye opening as masks (B, height, width)."""
    n = gaze.shape[0]
    e = width / 1.5                                    # the outline's eye width in pixels
    cx, cy = width / 2.0, height * 7.0 / 12.0
    px = 1.0 / e                                       # one pixel in eye widths
    u = torch.arange(width, dtype=torch.float32)[None, None, :]
    v = torch.arange(height, dtype=torch.float32)[None, :, None]
    # The true eye: the outline's, moved, turned and scaled a little (the detector's error).
    s = p['scale'][:, None, None]
    X0 = (u - cx) / e - p['shift'][:, 0, None, None]
    Y0 = (v - cy) / e - p['shift'][:, 1, None, None]
    X, Y = _rotate(X0, Y0, p['rotation'][:, None, None])
    X, Y = X / s, Y / s

    off = iris_offset(p, gaze)
    top, bottom = _lids(X, p, off[:, 1] - p['rest'][:, 1])
    inside_x = _smooth(X.abs() - 0.5, px)
    opening = _smooth(top - Y, px) * _smooth(Y - bottom, px) * inside_x

    # Sclera, darker towards the corners and under the upper lid.
    shade = (1 - 0.35 * (2 * X).abs() ** 2) * (1 - 0.35 * torch.exp(-(Y - top) / 0.06))
    rgb = p['sclera'][:, :, None, None] * shade[:, None]

    # Iris: radial streaks, a darker limbal ring, the pupil; a little narrower across the gaze.
    ix = X - off[:, 0, None, None]
    iy = Y - off[:, 1, None, None]
    squash = torch.cos(torch.deg2rad(gaze.abs().clamp(max=60))) * 0.25 + 0.75
    r = torch.sqrt((ix / squash[:, 1, None, None]) ** 2 + (iy / squash[:, 0, None, None]) ** 2 + 1e-12)
    ri = p['iris_r'][:, None, None]
    angle = torch.atan2(iy, ix)
    streak = 1 + 0.18 * torch.sin(p['streaks'][:, None, None] * angle + p['phase'][:, None, None]) \
        * torch.sin(3 * p['streaks'][:, None, None] * angle)
    radial = 0.75 + 0.5 * (r / ri)
    ring = 1 - p['limbal'][:, None, None] * torch.exp(-((ri - r) / (0.12 * ri)) ** 2)
    iris_rgb = p['iris'][:, :, None, None] * (streak * radial * ring).clamp(0, 2)[:, None]
    pupil = _smooth(r - ri * p['pupil'][:, None, None], px)
    iris_rgb = iris_rgb * (1 - pupil[:, None]) + 0.03 * pupil[:, None]
    iris = _smooth(r - ri, px)
    rgb = rgb * (1 - iris[:, None]) + iris_rgb * iris[:, None]
    # Highlights on the cornea.
    gx = ix - p['glint'][:, 0, None, None] * ri
    gy = iy - p['glint'][:, 1, None, None] * ri
    glint = _smooth(torch.sqrt(gx * gx + gy * gy) - p['glint_r'][:, None, None], px * 0.7)
    glint = glint * p['glints'][:, None, None] * iris
    rgb = rgb * (1 - glint[:, None]) + glint[:, None]

    # Skin with the lid crease, the lash lines and the brow.
    skin = p['skin'][:, :, None, None].expand(n, 3, height, width)
    crease = torch.exp(-((Y - (top - p['crease'][:, None, None])) / 0.03) ** 2) * inside_x
    skin = skin * (1 - 0.25 * crease[:, None])
    lash = p['lash'][:, None, None]
    lashes = torch.exp(-((Y - top) / lash) ** 2) * _smooth(X.abs() - 0.52, px)
    strands = 0.5 + 0.5 * torch.sin(X * 120) ** 2
    lashes = lashes.clamp(max=1) * (0.7 + 0.3 * strands)
    lower_lash = 0.5 * torch.exp(-((Y - bottom) / (0.5 * lash)) ** 2) * inside_x
    brow_mask = _smooth(p['brow_y'][:, None, None] - Y + 0.05 * X * X, 2 * px)
    brow_mask = brow_mask * _smooth(X.abs() - 0.8, 3 * px) * p['brow'][:, None, None]
    brow_rgb = p['skin'][:, :, None, None] * 0.35 * (0.8 + 0.2 * torch.sin(X * 90 + Y * 40))[:, None]
    skin = skin * (1 - brow_mask[:, None]) + brow_rgb * brow_mask[:, None]
    rgb = skin * (1 - opening[:, None]) + rgb * opening[:, None]
    dark = torch.maximum(lashes, lower_lash)[:, None]
    rgb = rgb * (1 - 0.85 * dark) + 0.04 * dark

    # Light: a gain, a slope across the crop and a colour cast.
    slope = 1 + p['light_dir'][:, 0, None, None] * X0 * 0.5 + p['light_dir'][:, 1, None, None] * Y0 * 0.5
    rgb = rgb * (p['light'][:, None, None, None] * slope[:, None]) * p['cast'][:, :, None, None]

    rgb = camera(rgb, p, noise_field)
    return rgb, iris * opening, opening


def _blur(x, sigma):
    """A Gaussian blur of each sample by its own sigma (crop pixels), 7 taps per axis."""
    taps = torch.arange(-3, 4, dtype=torch.float32)
    k = torch.exp(-taps[None] ** 2 / (2 * sigma[:, None].clamp(min=1e-3) ** 2))
    k = k / k.sum(1, keepdim=True)
    n, c, h, w = x.shape
    y = F.pad(x, (3, 3, 3, 3), mode='replicate')
    y = sum(k[:, i, None, None, None] * y[:, :, :, i:i + w] for i in range(7))
    y = sum(k[:, i, None, None, None] * y[:, :, i:i + h, :] for i in range(7))
    return y


def _dct_matrix(size=8):
    i = torch.arange(size, dtype=torch.float32)
    m = torch.cos(math.pi * (2 * i[None] + 1) * i[:, None] / (2 * size)) * math.sqrt(2 / size)
    m[0] /= math.sqrt(2)
    return m


DCT = _dct_matrix()


def _blocks(x, quant):
    """Block compression: each 8 x 8 block's cosine coefficients rounded to steps that grow
    with frequency, as a JPEG encoder does."""
    n, c, h, w = x.shape
    ph, pw = (-h) % 8, (-w) % 8
    y = F.pad(x, (0, pw, 0, ph), mode='replicate')
    H, W = y.shape[2], y.shape[3]
    b = y.reshape(n, c, H // 8, 8, W // 8, 8).permute(0, 1, 2, 4, 3, 5)
    coef = DCT @ b @ DCT.t()
    f = torch.arange(8, dtype=torch.float32)
    step = quant[:, None, None, None, None, None] * (1 + f[:, None] + f[None, :])
    coef = torch.round(coef / step) * step
    b = DCT.t() @ coef @ DCT
    return b.permute(0, 1, 2, 4, 3, 5).reshape(n, c, H, W)[:, :, :h, :w]


def camera(rgb, p, noise_field):
    """What the camera and its encoder add, the same for both halves of a pair: blur, noise,
    block compression and the 8-bit frame."""
    rgb = _blur(rgb, p['blur'])
    rgb = rgb + p['noise'][:, None, None, None] * noise_field
    rgb = rgb.clamp(0, 1)
    blocked = _blocks(rgb, p['quant'])
    rgb = torch.where(p['block'][:, None, None, None], blocked, rgb)
    return torch.round(rgb.clamp(0, 1) * 255) / 255


def outline_points(p, gaze, width, height, g):
    """The detector's six points in crop pixels, in canonical order: the corners at the crop's
    nominal places, the lids at a third and two thirds of the eye, each off by a little."""
    e = width / 1.5
    cx, cy = width / 2.0, height * 7.0 / 12.0
    off = iris_offset(p, gaze)
    xs = torch.tensor([-0.5, -1 / 6, 1 / 6, 0.5, 1 / 6, -1 / 6])[None].expand(gaze.shape[0], 6)
    top, bottom = _lids(xs[:, None, :], p, off[:, 1] - p['rest'][:, 1])
    top, bottom = top[:, 0], bottom[:, 0]
    ys = torch.stack([torch.zeros_like(top[:, 0]), top[:, 1], top[:, 2],
                      torch.zeros_like(top[:, 0]), bottom[:, 4], bottom[:, 5]], 1)
    # Into the crop through the true eye's scale, turn and shift.
    s = p['scale'][:, None]
    x, y = xs * s, ys * s
    c, sn = torch.cos(p['rotation'])[:, None], torch.sin(p['rotation'])[:, None]
    x, y = c * x - sn * y, sn * x + c * y
    x = x + p['shift'][:, 0, None]
    y = y + p['shift'][:, 1, None]
    # The detector's own error.
    jitter = torch.randn(gaze.shape[0], 6, 2, generator=g) * p['outline_noise'][:, None, None]
    x = x + jitter[:, :, 0]
    y = y + jitter[:, :, 1]
    # The crop is cut around the detected corners: their midpoint is the crop's centre and they
    # lie one eye width apart; only their tilt and the lid points carry the detector's view.
    tilt = y[:, 3] - y[:, 0]
    x[:, 0], x[:, 3] = -0.5, 0.5
    y[:, 0], y[:, 3] = -tilt / 2, tilt / 2
    return torch.stack([cx + x * e, cy + y * e], 2)


def to_map(crop, width, height):
    """The crop (B, C, height, width) resampled to 64 x 48 at the cells' centres with the engine's
    bilinear rule (positions clamped to the crop)."""
    xs = ((torch.arange(MAP_W) + 0.5) * width / MAP_W - 0.5).clamp(0, width - 1)
    ys = ((torch.arange(MAP_H) + 0.5) * height / MAP_H - 0.5).clamp(0, height - 1)
    x0 = xs.floor().long()
    y0 = ys.floor().long()
    x1 = (x0 + 1).clamp(max=width - 1)
    y1 = (y0 + 1).clamp(max=height - 1)
    fx = (xs - x0)[None, None, None, :]
    fy = (ys - y0)[None, None, :, None]
    rows0 = crop[:, :, y0]
    rows1 = crop[:, :, y1]
    top = rows0[..., x0] * (1 - fx) + rows0[..., x1] * fx
    bottom = rows1[..., x0] * (1 - fx) + rows1[..., x1] * fx
    return top * (1 - fy) + bottom * fy


def points_to_map(outline, width, height):
    return outline * torch.tensor([MAP_W / width, MAP_H / height])
