#!/usr/bin/python3
"""Bjøntegaard rate difference of encoder A against encoder B.

Usage: bd_rate.py RATE,PSNR,SSIM ... -- RATE,PSNR,SSIM ... --
Each side lists its rate-quality points (any rate unit, the same on both sides). Prints two
numbers: the average rate difference of A against B in percent over the quality range both
cover, from PSNR and from SSIM (SSIM taken in decibels, -10 log10(1 - SSIM)); below 0 means A
needs fewer bits for the same quality; nan where the two quality ranges overlap too little for
the fits to mean anything: the common range must hold at least half of each side's range.
"""
import sys

import numpy as np

MIN_OVERLAP = 0.5  # of each side's quality range


def bd_rate(rate_a, quality_a, rate_b, quality_b):
    # log rate as a cubic in quality, integrated over the common quality interval
    log_a, log_b = np.log(rate_a), np.log(rate_b)
    fit_a = np.polyfit(quality_a, log_a, 3)
    fit_b = np.polyfit(quality_b, log_b, 3)
    low = max(min(quality_a), min(quality_b))
    high = min(max(quality_a), max(quality_b))
    # Over a sliver of common quality the cubic fits extrapolate, and the difference explodes.
    spans = (max(quality_a) - min(quality_a), max(quality_b) - min(quality_b))
    if high <= low or any(high - low < MIN_OVERLAP * span for span in spans):
        return float("nan")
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
