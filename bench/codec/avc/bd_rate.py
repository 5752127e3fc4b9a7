#!/usr/bin/python3
"""Bjøntegaard rate difference of encoder A against encoder B.

Usage: bd_rate.py RATE,PSNR,SSIM ... -- RATE,PSNR,SSIM ... --
Each side lists its rate-quality points (any rate unit, the same on both sides). Prints two
numbers: the average rate difference of A against B in percent over the quality range both
cover, from PSNR and from SSIM (SSIM taken in decibels, -10 log10(1 - SSIM)); below 0 means A
needs fewer bits for the same quality; nan where the two quality ranges do not overlap.
"""
import sys

import numpy as np


def bd_rate(rate_a, quality_a, rate_b, quality_b):
    # log rate as a cubic in quality, integrated over the common quality interval
    log_a, log_b = np.log(rate_a), np.log(rate_b)
    fit_a = np.polyfit(quality_a, log_a, 3)
    fit_b = np.polyfit(quality_b, log_b, 3)
    low = max(min(quality_a), min(quality_b))
    high = min(max(quality_a), max(quality_b))
    if high <= low:
        return float("nan")  # the quality ranges do not overlap
    int_a, int_b = np.polyint(fit_a), np.polyint(fit_b)
    mean_a = (np.polyval(int_a, high) - np.polyval(int_a, low)) / (high - low)
    mean_b = (np.polyval(int_b, high) - np.polyval(int_b, low)) / (high - low)
    return (np.exp(mean_a - mean_b) - 1) * 100


def main(argv):
    sides, current = [], []
    for arg in argv:
        if arg == "--":
            sides.append(current)
            current = []
        else:
            current.append([float(v) for v in arg.split(",")])
    if current or len(sides) != 2 or min(len(s) for s in sides) < 4:
        sys.exit(__doc__)
    a, b = (np.array(s) for s in sides)
    ssim_db = lambda s: -10 * np.log10(np.maximum(1 - s, 1e-10))
    psnr = bd_rate(a[:, 0], a[:, 1], b[:, 0], b[:, 1])
    ssim = bd_rate(a[:, 0], ssim_db(a[:, 2]), b[:, 0], ssim_db(b[:, 2]))
    print(f"{psnr:.4f} {ssim:.4f}")


if __name__ == "__main__":
    main(sys.argv[1:])
