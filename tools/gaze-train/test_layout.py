"""The exported table means to the engine what it means to PyTorch: the engine's network, loaded
from the table, answers the same warp as the PyTorch model on a few random inputs.

Run: python3 tools/gaze-train/test_layout.py [path of orvanta_gaze_warp]
(default build/libs/engine/orvanta_gaze_warp, or $ORVANTA_GAZE_WARP).
"""

import os
import subprocess
import sys
import tempfile
import unittest

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gaze_net  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
TOOL = (sys.argv.pop(1) if len(sys.argv) > 1 and not sys.argv[1].startswith('-') else
        os.environ.get('ORVANTA_GAZE_WARP',
                       os.path.join(REPO, 'build', 'libs', 'engine', 'orvanta_gaze_warp')))
TRAINED = os.path.join(REPO, 'libs', 'engine', 'data', 'gaze-warp.bin')

# Largest difference allowed between the engine's warp and PyTorch's, in flow units (-1..1) and
# keep share (0..1): float32 summed in another order, far below a layout fault's effect.
TOLERANCE = 1e-4


def random_network(seed):
    """A network with every value drawn at random, batch-normalisation statistics included, so
    each of the four raw vectors is seen by the comparison."""
    torch.manual_seed(seed)
    net = gaze_net.GazeNet()
    with torch.no_grad():
        for m in net.modules():
            if isinstance(m, torch.nn.BatchNorm2d):
                m.weight.uniform_(0.5, 1.5)
                m.bias.uniform_(-0.3, 0.3)
                m.running_mean.uniform_(0.0, 0.5)
                m.running_var.uniform_(0.5, 2.0)
            if isinstance(m, torch.nn.Linear):
                m.bias.uniform_(-0.5, 0.5)
        # Wide enough keep logits that the shares spread over 0..1.
        net.k_projection.conv.weight.mul_(8.0)
    return net.eval()


def random_inputs(count, seed):
    g = torch.Generator().manual_seed(seed)
    image = torch.rand(count, 3, 48, 64, generator=g)
    points = torch.rand(count, 6, 2, generator=g) * torch.tensor([64.0, 48.0])
    condition = torch.stack([torch.rand(count, generator=g) * 30 - 5,
                             torch.rand(count, generator=g) * 30 - 15], 1)
    condition[0] = torch.tensor([13.0, 0.0])
    return image, points, condition


def engine_warps(table, image, points, condition):
    """The engine's flow (B, 2, 48, 64) and keep (B, 48, 64) for the inputs under the table."""
    count = image.shape[0]
    records = np.concatenate([
        image.permute(0, 2, 3, 1).reshape(count, -1).numpy(),  # cells row by row, R G B
        points.reshape(count, 12).numpy(),
        condition.numpy()], 1).astype('<f4')
    with tempfile.TemporaryDirectory() as d:
        paths = [os.path.join(d, n) for n in ('table.bin', 'inputs.bin', 'warps.bin')]
        np.asarray(table, dtype='<f4').tofile(paths[0])
        records.tofile(paths[1])
        subprocess.run([TOOL] + paths, check=True, capture_output=True)
        out = np.fromfile(paths[2], dtype='<f4').reshape(count, 48 * 64 * 3)
    flow = torch.from_numpy(out[:, :48 * 64 * 2].reshape(count, 48, 64, 2).copy()).permute(0, 3, 1, 2)
    keep = torch.from_numpy(out[:, 48 * 64 * 2:].reshape(count, 48, 64).copy())
    return flow, keep


def torch_warps(net, image, points, condition):
    with torch.no_grad():
        return net(image, gaze_net.point_maps(points), condition)


def largest_difference(a, b):
    return max(float((a[0] - b[0]).abs().max()), float((a[1] - b[1]).abs().max()))


@unittest.skipUnless(os.path.exists(TOOL), 'the engine tool is not built: ' + TOOL)
class TableLayout(unittest.TestCase):
    def test_random_networks_agree(self):
        for seed in (1, 3):
            with self.subTest(seed=seed):
                net = random_network(seed)
                inputs = random_inputs(3, seed + 10)
                want = torch_warps(net, *inputs)
                got = engine_warps(gaze_net.to_table(net), *inputs)
                # The comparison means something only where the answer is not saturated.
                self.assertGreater(float(want[0].std()), 0.05)
                self.assertGreater(float(want[1].std()), 0.02)
                print(f'seed {seed}: largest difference {largest_difference(got, want):.2e}')
                self.assertLess(largest_difference(got, want), TOLERANCE)

    def test_a_transposed_layer_is_caught(self):
        net = random_network(3)
        inputs = random_inputs(2, 4)
        table = gaze_net.to_table(net)
        # The coarse block's first convolution written output-major instead of input-last.
        first = net.coarse.c1.conv.weight.detach()
        at = sum(i * 16 + 16 for i in gaze_net.DENSE_INPUTS)
        table[at:at + first.numel()] = first.permute(2, 3, 0, 1).reshape(-1).numpy()
        got = engine_warps(table, *inputs)
        self.assertGreater(largest_difference(got, torch_warps(net, *inputs)), 100 * TOLERANCE)

    def test_the_table_reads_back_as_written(self):
        net = random_network(5)
        again = gaze_net.from_table(gaze_net.GazeNet(), gaze_net.to_table(net)).eval()
        inputs = random_inputs(1, 6)
        self.assertEqual(largest_difference(torch_warps(again, *inputs),
                                            torch_warps(net, *inputs)), 0.0)

    @unittest.skipUnless(os.path.exists(TRAINED), 'no trained table')
    def test_the_committed_table_agrees_on_drawn_eyes(self):
        # Eyes like those it was trained for: random noise lies far outside them, where a trained
        # network's steeper layers magnify float rounding beyond the tolerance.
        import train  # noqa: E402 (the training tool's batches)
        table = gaze_net.read_table(TRAINED)
        net = gaze_net.from_table(gaze_net.GazeNet(), table).eval()
        b = train.batch(torch.Generator().manual_seed(8), 3, width=80, engine_share=1.0)
        inputs = (b['image'].contiguous(), b['points'].float(), b['condition'].float())
        got = engine_warps(table, *inputs)
        print(f'committed table: largest difference {largest_difference(got, torch_warps(net, *inputs)):.2e}')
        self.assertLess(largest_difference(got, torch_warps(net, *inputs)), TOLERANCE)


if __name__ == '__main__':
    torch.set_num_threads(min(6, torch.get_num_threads()))
    unittest.main()
