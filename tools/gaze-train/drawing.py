"""Eye contact's own drawing at the map's 64 x 48 cells, differentiable, and the outline order.

The drawing reads the warp at each cell, takes the colour from the source point
((1 + L + fx) x 0.5 x width, (1 + G + fy) x 0.5 x height) bilinearly with positions clamped to
the crop, replaces what is not kept by white, and fades the result into the crop's own colour
towards its border, where nothing changes. The fade is the drawing's, not learned.
"""

import torch
import torch.nn.functional as F

from gaze_net import MAP_H, MAP_W


def _axes():
    L = 2 * torch.arange(MAP_W, dtype=torch.float32) / (MAP_W - 1) - 1
    G = 2 * torch.arange(MAP_H, dtype=torch.float32) / (MAP_H - 1) - 1
    return L[None, :].expand(MAP_H, MAP_W), G[:, None].expand(MAP_H, MAP_W)


L_AXIS, G_AXIS = _axes()
FADE = ((1 - torch.maximum(L_AXIS ** 4, G_AXIS ** 4)) * 3).clamp(0, 1)


def source_sample(values, flow):
    """values (B, C, 48, 64) at each cell's source point under the flow (B, 2, 48, 64): the
    bilinear lookup between floor and floor + 1, positions clamped to the map, which is
    grid_sample's border rule over pixel centres."""
    sx = (1 + L_AXIS + flow[:, 0]) * 0.5 * MAP_W
    sy = (1 + G_AXIS + flow[:, 1]) * 0.5 * MAP_H
    grid = torch.stack([2 * sx / (MAP_W - 1) - 1, 2 * sy / (MAP_H - 1) - 1], -1)
    return F.grid_sample(values, grid, mode='bilinear', padding_mode='border', align_corners=True)


def redraw(image, flow, keep, strength=1.0):
    """The drawn crop: image (B, 3, 48, 64), flow (B, 2, 48, 64), keep (B, 48, 64)."""
    k = keep[:, None]
    redrawn = k * source_sample(image, flow) + (1 - k)
    return (image + (redrawn - image) * (FADE * strength)).clamp(0, 1)


def move_mask(mask, flow, keep):
    """A mask (B, 48, 64) moved by the warp with the drawing's rule; what turns white is no
    longer part of it."""
    moved = keep * source_sample(mask[:, None], flow)[:, 0]
    return mask + (moved - mask) * FADE


def canonical(points):
    """Six (x, y) points in the outline's fixed order: the left corner, the upper lid left to
    right, the right corner, the lower lid right to left."""
    pts = [tuple(map(float, p)) for p in points]
    a = min(range(6), key=lambda i: pts[i][0])                      # first of the left-most
    b = max(range(6), key=lambda i: (pts[i][0], i))                 # last of the right-most
    (ax, ay), (bx, by) = pts[a], pts[b]
    run = max(bx - ax, 0.001)
    upper, lower = [], []
    for i, p in enumerate(pts):
        if i in (a, b):
            continue
        (upper if p[1] <= ay + (by - ay) * (p[0] - ax) / run else lower).append(p)
    if len(upper) == 2:
        up, down = upper, lower
    else:
        rest = sorted(upper + lower, key=lambda p: p[1])
        up, down = rest[:2], rest[2:]
    up = sorted(up, key=lambda p: p[0])
    down = sorted(down, key=lambda p: -p[0])
    return [pts[a], up[0], up[1], pts[b], down[0], down[1]]
