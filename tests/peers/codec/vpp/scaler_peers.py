#!/usr/bin/env python3
"""Both scalers through vppcli beside independent implementations on ffmpeg's testsrc2:
the bilinear scaler enlarging 640x360 to 1000x560 beside ffmpeg's scale filter (bilinear),
and the cubic resampler beside Pillow's BICUBIC resize per plane (the same Keys cubic,
widened when reducing) for 1920x1080 to 640x360 and 640x360 to 1280x720, also on a smooth
picture. At least 45 dB PSNR per plane, and every sample within 2 of the peer's (on the
smooth picture only for Pillow).
(ffmpeg's bilinear is not compared when reducing: it widens its filter then, where this
scaler keeps the 2 x 2 footprint; libyuv's bilinear reduction is compared in krv_vpp_tests.)
Usage: scaler_peers.py VPPCLI"""
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
from setup_skip import not_installed  # noqa: E402

try:
    import numpy as np
    from PIL import Image
except ImportError:
    not_installed("python3-numpy or python3-pil")
if shutil.which("ffmpeg") is None:
    not_installed("ffmpeg")


def planes(data, w, h):
    n, c = w * h, (w // 2) * (h // 2)
    return [data[:n].reshape(h, w), data[n:n + c].reshape(h // 2, w // 2), data[n + c:n + 2 * c].reshape(h // 2, w // 2)]


def testsrc2(tmp, w, h):
    path = os.path.join(tmp, f"testsrc2_{w}x{h}.yuv")
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", f"testsrc2=size={w}x{h}", "-frames:v", "1",
                    "-pix_fmt", "yuv420p", "-f", "rawvideo", path], check=True)
    return path


def smooth(tmp, w, h):
    y, x = np.mgrid[0:h, 0:w]
    luma = (128 + 100 * np.sin(x / 97.0) * np.cos(y / 61.0)).astype(np.uint8)
    cy, cx = np.mgrid[0:h // 2, 0:w // 2]
    u = (128 + 60 * np.cos(cx / 53.0)).astype(np.uint8)
    v = (128 + 60 * np.sin(cy / 41.0)).astype(np.uint8)
    path = os.path.join(tmp, f"smooth_{w}x{h}.yuv")
    np.concatenate([luma.ravel(), u.ravel(), v.ravel()]).tofile(path)
    return path


def ours(vppcli, tmp, method, src, w, h, ow, oh):
    out = os.path.join(tmp, "ours.yuv")
    subprocess.run([vppcli, str(method), src, f"{w}x{h}", "I420", out, f"{ow}x{oh}", "I420"], check=True,
                   capture_output=True)
    return planes(np.fromfile(out, np.uint8), ow, oh)


def compare(name, got, want, max_diff=2, min_psnr=45.0):
    ok = True
    for k, (g, p) in enumerate(zip(got, want)):
        d = g.astype(np.int64) - p.astype(np.int64)
        mse = float((d * d).mean())
        psnr = 99.0 if mse == 0 else 10 * np.log10(255 * 255 / mse)
        worst = int(np.abs(d).max())
        good = (max_diff is None or worst <= max_diff) and psnr >= min_psnr
        print(f"{name} plane {k}: max difference {worst}, {psnr:.1f} dB {'' if good else '  <-- too far'}")
        ok &= good
    return ok


def main():
    vppcli = sys.argv[1]
    ok = True
    with tempfile.TemporaryDirectory() as tmp:
        src = testsrc2(tmp, 640, 360)
        ff = os.path.join(tmp, "ffmpeg.yuv")
        subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-s", "640x360", "-pix_fmt", "yuv420p", "-f", "rawvideo",
                        "-i", src, "-vf", "scale=1000:560:flags=bilinear", "-f", "rawvideo", "-pix_fmt", "yuv420p", ff],
                       check=True)
        ok &= compare("bilinear 640x360 -> 1000x560 vs ffmpeg", ours(vppcli, tmp, 3, src, 640, 360, 1000, 560),
                      planes(np.fromfile(ff, np.uint8), 1000, 560))

        for maker in (testsrc2, smooth):
            for (w, h), (ow, oh) in (((1920, 1080), (640, 360)), ((640, 360), (1280, 720))):
                src = maker(tmp, w, h)
                pil = [np.asarray(Image.fromarray(p).resize((p.shape[1] * ow // w, p.shape[0] * oh // h), Image.BICUBIC))
                       for p in planes(np.fromfile(src, np.uint8), w, h)]
                # Pillow clips its intermediate and this resampler does not: on sharp edges
                # the two may part by more than 2 here and there.
                ok &= compare(f"cubic {maker.__name__} {w}x{h} -> {ow}x{oh} vs Pillow",
                              ours(vppcli, tmp, 5, src, w, h, ow, oh), pil,
                              max_diff=2 if maker is smooth else None)
    print("agree" if ok else "differ")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
