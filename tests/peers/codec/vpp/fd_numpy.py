#!/usr/bin/env python3
"""The face detector's three networks through vppcli against numpy, for every kernel set the
processor has (plain, SSE2, AVX2).

The script writes a model file of its own (random bytes, scales and zero points with the
values near 1 in every layer), names it in MIRAVON_FD_MODEL, and evaluates every layer of the
proposal, refine and output networks from the layer formulas on the dequantised tensors, in
channel-major float64 arrays: convolutions without padding, PReLU with one slope per channel,
pointwise layers, and the score and box heads on the 1 x 1 map. vppcli's outputs must agree
with each layer to 1e-4 of that layer's largest magnitude.

Usage: fd_numpy.py VPPCLI"""
import os
import subprocess
import sys
import tempfile

import numpy as np

# (kind, in, out, kernel, stride, activation) per layer, as the networks are built.
FIRST, DEPTH, POINT, HEAD = "first", "depthwise", "pointwise", "head"
PROPOSAL = [
    (FIRST, 3, 16, 2, 1, True), (DEPTH, 1, 16, 3, 2, True), (POINT, 16, 16, 1, 1, True),
    (DEPTH, 1, 16, 3, 2, True), (POINT, 16, 32, 1, 1, True), (DEPTH, 1, 32, 2, 1, True),
    (POINT, 32, 32, 1, 1, True), (DEPTH, 1, 32, 3, 1, True), (POINT, 32, 8, 1, 1, False),
]
REFINE = [
    (FIRST, 3, 32, 3, 1, True), (DEPTH, 1, 32, 2, 1, True), (POINT, 32, 32, 1, 1, True),
    (DEPTH, 1, 32, 3, 2, True), (POINT, 32, 32, 1, 1, True), (DEPTH, 1, 32, 2, 1, True),
    (POINT, 32, 64, 1, 1, True), (DEPTH, 1, 64, 3, 2, True), (POINT, 64, 64, 1, 1, True),
    (DEPTH, 1, 64, 2, 1, True), (POINT, 64, 128, 1, 1, True), (DEPTH, 1, 128, 3, 1, True),
    (HEAD, 128, 2, 1, 1, False), (HEAD, 128, 4, 1, 1, False), (HEAD, 128, 10, 1, 1, False),
]
OUTPUT = [
    (FIRST, 3, 32, 2, 1, True), (DEPTH, 1, 32, 3, 2, True), (POINT, 32, 64, 1, 1, True),
    (DEPTH, 1, 64, 3, 2, True), (POINT, 64, 64, 1, 1, True), (DEPTH, 1, 64, 3, 2, True),
    (POINT, 64, 128, 1, 1, True), (DEPTH, 1, 128, 3, 1, True), (POINT, 128, 256, 1, 1, True),
    (DEPTH, 1, 256, 3, 1, True), (HEAD, 256, 2, 1, 1, False), (HEAD, 256, 4, 1, 1, False),
    (HEAD, 256, 10, 1, 1, False),
]
NETWORKS = [PROPOSAL, REFINE, OUTPUT]
MODEL_BYTES, TENSORS = 85256, 104


def fan_in(layer):
    kind, cin, _, k, _, _ = layer
    return 3 * k * k if kind == FIRST else k * k if kind == DEPTH else cin


def make_model(rng):
    """Random bytes; per tensor a zero point and a scale that keep values near 1."""
    data = rng.integers(0, 256, MODEL_BYTES, dtype=np.uint8)
    scales, zeros = [], []
    for net in NETWORKS:
        for layer in net:
            parts = [np.sqrt(3.0 / fan_in(layer)), 0.1] + ([0.3] if layer[5] else [])
            for reach in parts:
                scales.append(128.0 / reach * rng.uniform(0.8, 1.25))
                zeros.append(rng.uniform(100.0, 155.0))
    assert len(scales) == TENSORS
    return data, np.array(scales, "<f4"), np.array(zeros, "<f4")


def dequantise(data, scales, zeros):
    """Each network's layers as (layer, weights, bias, slopes) in channel-major arrays."""
    out, offset, t = [], 0, 0

    def take(count):
        nonlocal offset, t
        raw = data[offset:offset + count].astype(np.float32)
        values = ((raw - zeros[t]) / scales[t]).astype(np.float32).astype(np.float64)
        offset += count
        t += 1
        return values

    for net in NETWORKS:
        layers = []
        for layer in net:
            kind, cin, cout, k, _, act = layer
            w = take(cout * cin * k * k)
            if kind == FIRST:  # per group of 8 outputs: [ky][kx][ci][lane]
                w = w.reshape(cout // 8, k, k, 3, 8).transpose(0, 4, 3, 1, 2).reshape(cout, 3, k, k)
            elif kind == DEPTH:  # per group: [ky][kx][lane]
                w = w.reshape(cout // 8, k, k, 8).transpose(0, 3, 1, 2).reshape(cout, k, k)
            elif kind == POINT:  # per group: [ci][lane]
                w = w.reshape(cout // 8, cin, 8).transpose(0, 2, 1).reshape(cout, cin)
            else:  # [co][ci]
                w = w.reshape(cout, cin)
            bias = take(cout)
            slopes = take(cout) if act else None
            layers.append((layer, w, bias, slopes))
        out.append(layers)
    assert offset == MODEL_BYTES and t == TENSORS
    return out


def conv(x, w, k, s, depthwise):
    """x: (channels, h, w); no padding."""
    _, h, wd = x.shape
    oh, ow = (h - k) // s + 1, (wd - k) // s + 1
    out = np.zeros((w.shape[0], oh, ow))
    for ky in range(k):
        for kx in range(k):
            patch = x[:, ky:ky + s * (oh - 1) + 1:s, kx:kx + s * (ow - 1) + 1:s]
            if depthwise:
                out += patch * w[:, ky, kx][:, None, None]
            else:
                out += np.einsum("oc,chw->ohw", w[:, :, ky, kx], patch)
    return out


def evaluate(layers, picture):
    """Every evaluated layer's output; the third head is not evaluated."""
    x = (picture.astype(np.float64) - 127.5) * 0.0078125
    outputs, features = [], x
    for (layer, w, bias, slopes) in layers:
        kind, _, _, k, s, _ = layer
        if kind == HEAD:
            if len([o for o in outputs if o.ndim == 1]) == 2:
                break
            outputs.append(w @ features.reshape(-1) + bias)
            continue
        if kind == POINT:
            y = np.einsum("oc,chw->ohw", w, features)
        else:
            y = conv(features, w, k, s, kind == DEPTH)
        y = y + bias[:, None, None]
        if slopes is not None:
            y = np.where(y > 0, y, slopes[:, None, None] * y)
        outputs.append(y)
        features = y
    return outputs


def has_avx2():
    try:
        with open("/proc/cpuinfo") as f:
            return " avx2" in f.read()
    except OSError:
        return False


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    vppcli = sys.argv[1]
    rng = np.random.default_rng(23)
    data, scales, zeros = make_model(rng)
    nets = dequantise(data, scales, zeros)
    sizes = [(37, 29), (24, 24), (48, 48)]
    pictures = [rng.integers(0, 256, (3, h, w), dtype=np.uint8) for (w, h) in sizes]
    wants = [evaluate(nets[n], pictures[n]) for n in range(3)]
    forms = [("plain", 0), ("sse2", 1)] + ([("avx2", 0x141)] if has_avx2() else [])
    if not has_avx2():
        print("this processor has no AVX2: that set is not checked")
    ok = True
    with tempfile.TemporaryDirectory() as tmp:
        model = os.path.join(tmp, "model.bin")
        with open(model, "wb") as f:
            f.write(data.tobytes() + scales.tobytes() + zeros.tobytes())
        src, dst = os.path.join(tmp, "in"), os.path.join(tmp, "out")
        with open(src, "wb") as f:
            f.write(b"".join(p.tobytes() for p in pictures))
        env = dict(os.environ, MIRAVON_FD_MODEL=model)
        for name, flags in forms:
            run = subprocess.run([vppcli, "face", "net", "%dx%d" % sizes[0], src, dst, "--flags", str(flags)],
                                 env=env, capture_output=True, text=True)
            if run.returncode != 0:
                print(f"FAIL {name}: vppcli said {run.stdout.strip()} {run.stderr.strip()}")
                ok = False
                continue
            got, at = np.fromfile(dst, "<f4").astype(np.float64), 0
            for n, want in enumerate(wants):
                for l, w in enumerate(want):
                    g = got[at:at + w.size].reshape(w.shape)
                    at += w.size
                    scale = max(np.max(np.abs(w)), 1e-6)
                    err = np.max(np.abs(g - w)) / scale
                    if not err < 1e-4:
                        print(f"FAIL {name} network {n} layer {l}: error {err:.2e} of {scale:.3g}")
                        ok = False
            if at != got.size:
                print(f"FAIL {name}: {got.size} floats written, {at} expected")
                ok = False
            print(f"{'ok' if ok else 'FAIL'} {name}: {sum(len(w) for w in wants)} layers")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
