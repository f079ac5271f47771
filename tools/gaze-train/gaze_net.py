"""The gaze-warp network in PyTorch, layer for layer as the engine runs it, and the weight table.

The table is 250,032 little-endian 32-bit floats: the three dense layers (weights input-major,
then biases), then for each convolution its weights ordered kernel row, kernel column, input,
output, followed for a normalised one by gamma, beta, running mean and running variance (the
engine folds these at load), and each 1 x 1 projection's weights input-major.
"""

import numpy as np
import torch
from torch import nn
import torch.nn.functional as F

MAP_W, MAP_H = 64, 48
TABLE_FLOATS = 250_032
BN_EPS = 1e-5

# (kernel, inputs, outputs, normalised) in the table's order.
COARSE = [(5, 31, 32, True), (3, 32, 64, True), (3, 96, 64, True), (3, 160, 32, True),
          (1, 32, 16, False)]
FINE = [(5, 47, 32, True), (3, 32, 64, True), (3, 96, 32, True), (3, 128, 16, True),
        (1, 16, 4, False)]
KEEP = [(3, 2, 8, True), (3, 8, 8, True), (1, 8, 2, False)]
DENSE_INPUTS = [2, 16, 16]


def relu(x):
    """The engine's ReLU: a NaN counts as 0."""
    return torch.where(x > 0, x, x.new_zeros(()))


class Layer(nn.Module):
    """A same-size convolution without bias, zero-padded; a normalised one is followed by the
    ReLU and then the batch normalisation."""

    def __init__(self, kernel, inputs, outputs, normalised):
        super().__init__()
        self.shape = (kernel, inputs, outputs, normalised)
        self.conv = nn.Conv2d(inputs, outputs, kernel, padding=(kernel - 1) // 2, bias=False)
        self.norm = nn.BatchNorm2d(outputs, eps=BN_EPS) if normalised else None

    def forward(self, x):
        y = self.conv(x)
        return self.norm(relu(y)) if self.norm is not None else y


class Block(nn.Module):
    """The densely connected block: c3 reads c1 and c2, c4 all three, then the projection."""

    def __init__(self, shapes):
        super().__init__()
        self.c1, self.c2, self.c3, self.c4, self.projection = (Layer(*s) for s in shapes)

    def forward(self, x):
        x1 = self.c1(x)
        x2 = self.c2(x1)
        x3 = self.c3(torch.cat([x1, x2], 1))
        x4 = self.c4(torch.cat([x1, x2, x3], 1))
        return self.projection(x4)


def halve(x):
    """Each cell the mean of the 2 x 2 block at rows 2y, 2y + 1 and columns 2x, 2x + 1."""
    b, c, h, w = x.shape
    return x.reshape(b, c, h // 2, 2, w // 2, 2).mean(dim=(3, 5))


def _upsample_axis(x, dim):
    """Along one axis: output n is the mean of input n // 2 and (n + 1) // 2, both counted even
    when they coincide, one beyond the last left out."""
    n = x.shape[dim]
    out = torch.arange(2 * n)
    first = torch.index_select(x, dim, out // 2)
    second_index = (out + 1) // 2
    inside = second_index < n
    second = torch.index_select(x, dim, second_index.clamp(max=n - 1))
    shape = [1] * x.dim()
    shape[dim] = 2 * n
    inside = inside.to(x.dtype).reshape(shape)
    return (first + second * inside) / (1 + inside)


def upsample(x):
    """Twice the height and width by the mean rule; separable, as the mean over the row pair
    times the column pair is the mean of row means."""
    return _upsample_axis(_upsample_axis(x, 2), 3)


class GazeNet(nn.Module):
    def __init__(self):
        super().__init__()
        self.dense = nn.ModuleList(nn.Linear(i, 16) for i in DENSE_INPUTS)
        self.coarse = Block(COARSE)
        self.fine = Block(FINE)
        self.k1, self.k2, self.k_projection = (Layer(*s) for s in KEEP)

    def forward(self, image, maps, condition):
        """image (B, 3, 48, 64), maps (B, 12, 48, 64), condition (B, 2) -> flow (B, 2, 48, 64)
        in -1..1 and keep (B, 48, 64) in 0..1."""
        e = condition
        for d in self.dense:
            e = relu(d(e))
        b = image.shape[0]
        e_map = e[:, :, None, None].expand(b, 16, MAP_H, MAP_W)
        full = torch.cat([image, maps, e_map], 1)
        coarse = torch.tanh(self.coarse(halve(full)))
        f = self.fine(torch.cat([full, upsample(coarse)], 1))
        flow = torch.tanh(f[:, 0:2])
        k = self.k_projection(self.k2(self.k1(f[:, 2:4])))
        keep = torch.softmax(k, dim=1)[:, 0]
        return flow, keep


def point_maps(points):
    """points (B, 6, 2) in map coordinates -> (B, 12, 48, 64): for point i, channel 2i holds
    x - trunc(point x) and 2i + 1 holds y - trunc(point y)."""
    t = torch.trunc(points)
    xs = torch.arange(MAP_W, dtype=points.dtype)[None, None, None, :]
    ys = torch.arange(MAP_H, dtype=points.dtype)[None, None, :, None]
    px = t[:, :, 0][:, :, None, None]
    py = t[:, :, 1][:, :, None, None]
    cx = (xs - px).expand(-1, -1, MAP_H, -1)
    cy = (ys - py).expand(-1, -1, -1, MAP_W)
    return torch.stack([cx, cy], 2).reshape(points.shape[0], 12, MAP_H, MAP_W)


# ---- The table ----

def _layers(net):
    blocks = [net.coarse, net.fine]
    for block in blocks:
        yield from (block.c1, block.c2, block.c3, block.c4, block.projection)
    yield from (net.k1, net.k2, net.k_projection)


def to_table(net):
    """The network's values as the engine's table (float32, in the table's order)."""
    parts = []
    for d in net.dense:
        parts += [d.weight.detach().t().reshape(-1), d.bias.detach()]  # input-major
    for layer in _layers(net):
        # (out, in, ky, kx) -> (ky, kx, in, out)
        parts.append(layer.conv.weight.detach().permute(2, 3, 1, 0).reshape(-1))
        if layer.norm is not None:
            n = layer.norm
            parts += [n.weight.detach(), n.bias.detach(), n.running_mean, n.running_var]
    table = torch.cat([p.float().reshape(-1) for p in parts]).numpy().astype('<f4')
    assert table.size == TABLE_FLOATS, table.size
    return table


def from_table(net, table):
    """Loads a table made by to_table (or the engine's own) into the network."""
    table = np.asarray(table, dtype='<f4')
    if table.size != TABLE_FLOATS:
        raise ValueError('gaze-warp.bin does not match the network')
    at = 0

    def take(n):
        nonlocal at
        values = torch.from_numpy(table[at:at + n].astype(np.float32))
        at += n
        return values

    with torch.no_grad():
        for d in net.dense:
            d.weight.copy_(take(d.in_features * 16).reshape(d.in_features, 16).t())
            d.bias.copy_(take(16))
        for layer in _layers(net):
            k, ci, co, _ = layer.shape
            layer.conv.weight.copy_(take(k * k * ci * co).reshape(k, k, ci, co).permute(3, 2, 0, 1))
            if layer.norm is not None:
                n = layer.norm
                n.weight.copy_(take(co))
                n.bias.copy_(take(co))
                n.running_mean.copy_(take(co))
                n.running_var.copy_(take(co))
    assert at == TABLE_FLOATS
    return net


def write_table(net, path):
    to_table(net).tofile(path)


def read_table(path):
    return np.fromfile(path, dtype='<f4')
