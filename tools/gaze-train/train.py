"""Trains the gaze-warp network on procedurally drawn eye pairs and writes its weight table.

Each sample is a pair drawn with the same face, light, blur, noise and block compression in both
halves: either an eye looking at the screen, whose target is the same eye looking into the
camera, or (as often) an eye looking anywhere else, whose target is itself. The loss is eye
contact's own drawing of the network's warp against the target, plus terms that keep the flow
smooth and the keep share near 1 where nothing needs whitening.

    /usr/bin/python3 tools/gaze-train/train.py --samples 100000 --seed 1 \
        --out libs/engine/data/gaze-warp.bin --grid build/gaze-grid.png
"""

import argparse
import math
import platform
import sys
import time
import zlib
import struct

import numpy as np
import torch
import torch.nn.functional as F

import drawing
import gaze_net
import render

SCREEN = (13.0, 0.0)   # the engine's condition: the screen 13 degrees below the lens
NEAR_SCREEN = 4.0      # gazes this close to the screen's direction count as looking at it
FAR_FROM_SCREEN = 9.0  # gazes looking elsewhere keep at least this far from it


def disk(g, n, radius):
    angle = torch.rand(n, generator=g) * 2 * math.pi
    r = radius * torch.sqrt(torch.rand(n, generator=g))
    return torch.stack([r * torch.sin(angle), r * torch.cos(angle)], 1)


def conditions(g, n, engine_share):
    varied = torch.stack([4 + 18 * torch.rand(n, generator=g), -12 + 24 * torch.rand(n, generator=g)], 1)
    engine = torch.rand(n, generator=g) < engine_share
    return torch.where(engine[:, None], torch.tensor(SCREEN).expand(n, 2), varied)


def elsewhere(g, screen):
    """Gazes anywhere but at the screen: a third near the camera, the rest over a wide field."""
    n = screen.shape[0]
    out = torch.empty(n, 2)
    for i in range(n):
        if torch.rand(1, generator=g) < 1 / 3:
            out[i] = disk(g, 1, 3.0)[0]
            continue
        while True:
            gz = torch.tensor([-25.0, -35.0]) + torch.rand(2, generator=g) * torch.tensor([55.0, 70.0])
            if torch.dist(gz, screen[i]) >= FAR_FROM_SCREEN:
                out[i] = gz
                break
    return out


def batch(g, n, width=None, engine_share=0.5, screen_share=0.5):
    """n pairs at one crop size: network inputs, targets and the masks the figures use."""
    if width is None:
        width = int(torch.randint(27, 150, (1,), generator=g))
    height = int(width * 0.75)
    p = render.person(g, n)
    screen = conditions(g, n, engine_share)
    looks = torch.rand(n, generator=g) < screen_share
    jitter = disk(g, n, NEAR_SCREEN)
    gaze_in = torch.where(looks[:, None], screen + jitter, elsewhere(g, screen))
    gaze_target = torch.where(looks[:, None], jitter, gaze_in)
    noise = torch.randn(n, 3, height, width, generator=g)
    crops, iris, opening = _draw_pair(p, gaze_in, gaze_target, width, height, noise)
    outline = render.outline_points(p, gaze_in, width, height, g)
    mapped = render.points_to_map(outline, width, height)
    points = torch.tensor([drawing.canonical(o) for o in mapped.tolist()])
    maps = render.to_map(torch.cat([crops, iris[:, None], opening[:, None]], 1), width, height)
    half = n
    return {
        'image': maps[:half, :3], 'target': maps[half:, :3],
        'iris': maps[:half, 3], 'iris_target': maps[half:, 3],
        'opening': maps[:half, 4], 'opening_target': maps[half:, 4],
        'points': points, 'condition': screen, 'looks': looks, 'width': width, 'gaze': gaze_in,
    }


def _draw_pair(p, gaze_in, gaze_target, width, height, noise):
    both = {k: torch.cat([v, v]) for k, v in p.items()}
    return render.draw(both, torch.cat([gaze_in, gaze_target]), width, height,
                       torch.cat([noise, noise]))


def near_identity(net):
    """A start close to the warp that changes nothing: no flow (the fine projection at 0) and
    nearly everything kept (the keep head answers K0 = 4, K1 = 0 until it learns otherwise)."""
    with torch.no_grad():
        net.fine.projection.conv.weight.zero_()
        net.k2.norm.bias[0] = 1.0
        w = net.k_projection.conv.weight
        w.mul_(0.1)
        w[0, 0] = 4.0
    return net


class Pairs(torch.utils.data.IterableDataset):
    """Training batches drawn in a worker process of one thread, while the network trains on the
    others; one worker, so the stream is the same on every run of a seed."""

    def __init__(self, seed, steps, size, screen_share):
        super().__init__()
        self.seed, self.steps, self.size, self.screen_share = seed, steps, size, screen_share

    def __iter__(self):
        torch.set_num_threads(1)
        g = torch.Generator().manual_seed(self.seed)
        for _ in range(self.steps):
            yield batch(g, self.size, screen_share=self.screen_share)


def loss_of(net, b, w):
    """The training loss; w holds the weights of its terms (see main's options)."""
    flow, keep = net(b['image'], gaze_net.point_maps(b['points']), b['condition'])
    drawn = drawing.redraw(b['image'], flow, keep)
    eye = torch.maximum(b['opening'], b['opening_target'])
    # Pairs whose target is the input itself may weigh more: an eye that needs no correction
    # should come out as it went in.
    still = 1 + w['still'] * (~b['looks']).float()[:, None, None]
    weight = (1 + w['opening'] * eye) * still
    picture = (weight[:, None] * (drawn - b['target']).abs()).mean()
    loss = picture
    if w['coarse']:
        # The same comparison on 4 x 4 means: a move that is still far off the target's place
        # still lowers this error, where the full-size one sees only the nearest edges.
        pool = lambda x: F.avg_pool2d(x, 4)
        loss = loss + w['coarse'] * (pool(weight[:, None]) *
                                     (pool(drawn) - pool(b['target'])).abs()).mean()
    if w['iris'] or w['centroid']:
        moved = drawing.move_mask(b['iris'], flow, keep)
        if w['iris']:
            loss = loss + w['iris'] * (moved - b['iris_target']).abs().mean()
        if w['centroid']:
            # The iris centre's miss in map cells, for eyes whose iris shows at all.
            shows = (b['iris_target'].sum((1, 2)) > 4) & (b['iris'].sum((1, 2)) > 4)
            miss = (centroid(moved) - centroid(b['iris_target'])).norm(dim=1)
            loss = loss + w['centroid'] * (miss * shows).sum() / (shows.sum().clamp(min=1) * 64)
    smooth = ((flow[:, :, 1:] - flow[:, :, :-1]).abs().mean() +
              (flow[:, :, :, 1:] - flow[:, :, :, :-1]).abs().mean())
    whitening = (1 - keep).mean()
    return loss + w['smooth'] * smooth + w['whiten'] * whitening


def centroid(mask):
    """The centre (x, y) in map cells of each mask (B, 48, 64)."""
    ys = torch.arange(gaze_net.MAP_H, dtype=torch.float32)[None, :, None]
    xs = torch.arange(gaze_net.MAP_W, dtype=torch.float32)[None, None, :]
    total = mask.sum((1, 2)).clamp(min=1e-6)
    return torch.stack([(mask * xs).sum((1, 2)) / total, (mask * ys).sum((1, 2)) / total], 1)


def evaluate(net, g, count, engine_share=1.0):
    """Held-out figures: iris centre error and eye-opening error before and after correction
    for eyes looking at the screen, and the change made to eyes looking elsewhere."""
    net.eval()
    sums = {'iris_before': 0.0, 'iris_after': 0.0, 'mae_before': 0.0, 'mae_after': 0.0,
            'screen': 0, 'change': 0.0, 'change_camera': 0.0, 'camera': 0, 'elsewhere': 0}
    with torch.no_grad():
        done = 0
        while done < count:
            b = batch(g, 32, engine_share=engine_share)
            flow, keep = net(b['image'], gaze_net.point_maps(b['points']), b['condition'])
            drawn = drawing.redraw(b['image'], flow, keep)
            moved = drawing.move_mask(b['iris'], flow, keep)
            looks = b['looks']
            target_centre = centroid(b['iris_target'])
            before = (centroid(b['iris']) - target_centre).norm(dim=1)
            after = (centroid(moved) - target_centre).norm(dim=1)
            eye = b['opening_target']
            area = eye.sum((1, 2)).clamp(min=1e-6)
            mae_before = ((b['image'] - b['target']).abs().mean(1) * eye).sum((1, 2)) / area
            mae_after = ((drawn - b['target']).abs().mean(1) * eye).sum((1, 2)) / area
            change = (drawn - b['image']).abs().mean((1, 2, 3))
            s = looks
            sums['iris_before'] += float(before[s].sum())
            sums['iris_after'] += float(after[s].sum())
            sums['mae_before'] += float(mae_before[s].sum())
            sums['mae_after'] += float(mae_after[s].sum())
            sums['screen'] += int(s.sum())
            e = ~looks
            sums['change'] += float(change[e].sum())
            sums['elsewhere'] += int(e.sum())
            done += 32
    net.train()
    n, m = max(sums['screen'], 1), max(sums['elsewhere'], 1)
    return {'iris_before': sums['iris_before'] / n, 'iris_after': sums['iris_after'] / n,
            'mae_before': 255 * sums['mae_before'] / n, 'mae_after': 255 * sums['mae_after'] / n,
            'change': 255 * sums['change'] / m, 'screen': sums['screen'], 'elsewhere': sums['elsewhere']}


def camera_change(net, g, count):
    """Mean absolute change per pixel (8-bit levels) of eyes already looking into the camera
    (within 3 degrees of it), at the engine's condition."""
    net.eval()
    total, n = 0.0, 0
    with torch.no_grad():
        while n < count:
            b = batch(g, 32, engine_share=1.0, screen_share=0.0)
            camera = b['gaze'].norm(dim=1) <= 3.0
            flow, keep = net(b['image'], gaze_net.point_maps(b['points']), b['condition'])
            drawn = drawing.redraw(b['image'], flow, keep)
            total += float((drawn - b['image']).abs().mean((1, 2, 3))[camera].sum())
            n += int(camera.sum())
    net.train()
    return 255 * total / max(n, 1)


def report(net, held_out, seed):
    """Prints the held-out figures of a trained network."""
    held_g_seed = 1_000_003 + seed  # held-out pairs come from their own stream, never trained on
    figures = evaluate(net, torch.Generator().manual_seed(held_g_seed), held_out)
    print(f"held-out, condition (13, 0), {figures['screen']} eyes looking at the screen:")
    print(f"  iris centre to the target's: {figures['iris_before']:.2f} map cells before, "
          f"{figures['iris_after']:.2f} after "
          f"({figures['iris_after'] / max(figures['iris_before'], 1e-9):.0%})")
    print(f"  mean absolute error inside the eye opening: {figures['mae_before']:.2f} levels "
          f"before, {figures['mae_after']:.2f} after (of 255)")
    print(f"  {figures['elsewhere']} eyes looking elsewhere: mean absolute change "
          f"{figures['change']:.2f} levels per pixel")
    print(f"  eyes looking into the camera: mean absolute change "
          f"{camera_change(net, torch.Generator().manual_seed(held_g_seed + 3), held_out // 4):.2f}"
          f" levels per pixel")
    varied = evaluate(net, torch.Generator().manual_seed(held_g_seed + 1), held_out // 2, 0.0)
    print(f"held-out, varied conditions: iris {varied['iris_before']:.2f} -> "
          f"{varied['iris_after']:.2f} cells, opening error {varied['mae_before']:.2f} -> "
          f"{varied['mae_after']:.2f} levels, elsewhere change {varied['change']:.2f} levels",
          flush=True)
    return held_g_seed


def write_png(path, rgb):
    """rgb: uint8 array (h, w, 3)."""
    h, w, _ = rgb.shape
    raw = b''.join(b'\x00' + rgb[y].tobytes() for y in range(h))

    def chunk(kind, data):
        return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))

    png = b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, 2, 0, 0, 0))
    png += chunk(b'IDAT', zlib.compress(raw, 9)) + chunk(b'IEND', b'')
    with open(path, 'wb') as f:
        f.write(png)


def picture_grid(net, g, path, rows=10, zoom=3):
    """Rows of input, corrected and target crops: screen-looking eyes first, then eyes that look
    elsewhere, at the engine's condition."""
    net.eval()
    with torch.no_grad():
        b1 = batch(g, rows - rows // 3, width=90, engine_share=1.0, screen_share=1.0)
        b2 = batch(g, rows // 3, width=60, engine_share=1.0, screen_share=0.0)
        tiles = []
        for b in (b1, b2):
            flow, keep = net(b['image'], gaze_net.point_maps(b['points']), b['condition'])
            drawn = drawing.redraw(b['image'], flow, keep)
            tiles.append(torch.cat([b['image'], drawn, b['target']], 3))
    net.train()
    grid = torch.cat(tiles, 0)                               # (rows, 3, 48, 192)
    grid = torch.nn.functional.pad(grid, (0, 0, 0, 2), value=1.0)
    grid = grid.permute(0, 2, 3, 1).reshape(-1, grid.shape[3], 3)
    grid = grid.repeat_interleave(zoom, 0).repeat_interleave(zoom, 1)
    write_png(path, (grid.clamp(0, 1) * 255).round().byte().numpy())


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('--samples', type=int, default=100_000)
    ap.add_argument('--batch', type=int, default=32)
    ap.add_argument('--seed', type=int, default=1)
    ap.add_argument('--threads', type=int, default=6)
    ap.add_argument('--lr', type=float, default=2e-3)
    ap.add_argument('--held-out', type=int, default=1024)
    ap.add_argument('--screen-share', type=float, default=0.5,
                    help='share of training pairs that look at the screen')
    ap.add_argument('--w-opening', type=float, default=4.0,
                    help='extra weight of the colour error inside the eye opening')
    ap.add_argument('--w-coarse', type=float, default=0.0,
                    help='weight of the colour error on 4 x 4 means')
    ap.add_argument('--w-iris', type=float, default=0.0,
                    help="weight of the moved iris mask's error")
    ap.add_argument('--w-centroid', type=float, default=0.0,
                    help="weight of the moved iris centre's miss (in map widths)")
    ap.add_argument('--w-still', type=float, default=0.0,
                    help='extra weight of the colour error of pairs whose target is the input')
    ap.add_argument('--w-smooth', type=float, default=0.05, help='weight of the flow smoothness')
    ap.add_argument('--w-whiten', type=float, default=0.02, help='weight of the mean of 1 - keep')
    ap.add_argument('--out', help='where the weight table goes')
    ap.add_argument('--evaluate', metavar='TABLE', help='only print the figures of a table')
    ap.add_argument('--init', metavar='TABLE', help='go on training from a table')
    ap.add_argument('--grid', help='a PNG of input, corrected and target crops')
    args = ap.parse_args()

    # One thread draws the pairs, the others train.
    torch.set_num_threads(max(1, args.threads - 1))
    torch.manual_seed(args.seed)
    print(f'python {platform.python_version()}, torch {torch.__version__}, numpy {np.__version__}, '
          f'{args.threads} threads, seed {args.seed}, {args.samples} samples', flush=True)
    if args.evaluate:
        net = gaze_net.from_table(gaze_net.GazeNet(), gaze_net.read_table(args.evaluate)).eval()
        held_g_seed = report(net, args.held_out, args.seed)
        if args.grid:
            picture_grid(net, torch.Generator().manual_seed(held_g_seed + 2), args.grid)
            print(f'wrote {args.grid}')
        return 0
    if not args.out:
        ap.error('--out is needed to train')

    net = (gaze_net.from_table(gaze_net.GazeNet(), gaze_net.read_table(args.init)) if args.init
           else near_identity(gaze_net.GazeNet())).to(memory_format=torch.channels_last)
    opt = torch.optim.Adam(net.parameters(), lr=args.lr)
    steps = max(1, args.samples // args.batch)
    warm = max(1, steps // 20)
    # A short warm-up, then a cosine decay to nothing.
    sched = torch.optim.lr_scheduler.LambdaLR(opt, lambda s: min(1.0, (s + 1) / warm) * 0.5 *
                                              (1 + math.cos(math.pi * min(s, steps) / steps)))
    start = time.time()
    running = None
    weights = {'opening': args.w_opening, 'coarse': args.w_coarse, 'iris': args.w_iris,
               'centroid': args.w_centroid, 'still': args.w_still, 'smooth': args.w_smooth, 'whiten': args.w_whiten}
    print('loss weights ' + ', '.join(f'{k} {v:g}' for k, v in weights.items()) +
          f', screen share {args.screen_share:g}, lr {args.lr:g}', flush=True)
    loader = torch.utils.data.DataLoader(Pairs(args.seed, steps, args.batch, args.screen_share),
                                         batch_size=None,
                                         num_workers=1, prefetch_factor=4)
    for step, b in enumerate(loader):
        loss = loss_of(net, b, weights)
        opt.zero_grad()
        loss.backward()
        opt.step()
        sched.step()
        running = float(loss) if running is None else 0.98 * running + 0.02 * float(loss)
        if step % 200 == 0 or step == steps - 1:
            rate = (step + 1) * args.batch / (time.time() - start)
            print(f'step {step}/{steps} loss {running:.4f} ({rate:.0f} samples/s)', flush=True)

    net.eval()
    gaze_net.write_table(net, args.out)
    print(f'wrote {args.out}', flush=True)

    held_g_seed = report(net, args.held_out, args.seed)
    if args.grid:
        picture_grid(net, torch.Generator().manual_seed(held_g_seed + 2), args.grid)
        print(f'wrote {args.grid}')


if __name__ == '__main__':
    sys.exit(main())
