#!/usr/bin/env python3
"""The temporal-layer model and its protection tables against exact arithmetic: Python's
fractions and math.comb, written from the model's rules alone.

- Tables: for every row, loss class and media count the repair count (the class's entries and
  those of the classes below summed, at most 128) is the fewest k for which at most k of m + k
  packets are lost with at least the row's target probability, checked in exact integers.
- Model: on a table of bitrates, frame rates, loss classes, repair on and off, stall frames
  and protection bytes, the packets and repair packets of each candidate equal the rules',
  the decodable probabilities, the overhead and the effective rates agree to 1e-9, and the
  winner and its overhead percentage are the rules'.
- Stall frames from round trips."""
import math
import subprocess
import sys
from fractions import Fraction

LOSS = [20, 40, 80, 120, 150, 250, 350, 450, 550, 650]
TARGETS = {"d": ["0.95", "0.98", "0.99", "0.995"],
           "e": ["0.95", "0.97", "0.98", "0.99", "0.995", "0.998", "0.999"]}
SHARE = {1: [1.0], 2: [0.6, 0.4], 3: [0.4, 0.3, 0.15]}
WEIGHT = {1: 1.0, 2: 0.9, 3: 0.8}
MAX_REPAIR = 128


def decodable_exact(media, repair, per_mille):
    """P(at most `repair` of media + repair lost) as a Fraction."""
    n = media + repair
    total = sum(math.comb(n, j) * per_mille ** j * (1000 - per_mille) ** (n - j) for j in range(repair + 1))
    return Fraction(total, 1000 ** n)


def reaches(media, repair, per_mille, target):
    n = media + repair
    total = sum(math.comb(n, j) * per_mille ** j * (1000 - per_mille) ** (n - j) for j in range(repair + 1))
    return total * target.denominator >= target.numerator * 1000 ** n


def rule_count(media, per_mille, target):
    if media == 0:
        return 0
    k = 0
    while k < MAX_REPAIR and not reaches(media, k, per_mille, target):
        k += 1
    return k


def check_tables(lines, failures):
    cells = {}
    for line in lines:
        tag, row, level, *entries = line.split()
        cells[(tag, int(row), int(level))] = [int(e) for e in entries]
    for tag, targets in TARGETS.items():
        for row, text in enumerate(targets):
            target = Fraction(text)
            for media in range(1, 65):
                count = 0
                for level in range(10):
                    count = min(count + cells[(tag, row, level)][media - 1], MAX_REPAIR)
                    p = LOSS[level]
                    # The fewest: this count reaches the target, one fewer does not.
                    ok = (count == MAX_REPAIR or reaches(media, count, p, target)) and (
                        count == 0 or not reaches(media, count - 1, p, target))
                    if not ok:
                        failures.append(f"table {tag} row {row} class {level} media {media}: count {count}")
    return cells


def default_row(layers, layer, mode):
    if layer >= layers or layer > 2:
        return 255
    return ([0, 2, 3] if mode != 0 else [1, 2, 3])[layer]


def repair_for(layers, layer, media, loss_class, mode, byte):
    if byte & 0x80:
        row = default_row(layers, layer, mode)
        if row == 255:
            return 0
        tag = "d"
    else:
        row, tag = byte, "e"
    if row >= len(TARGETS[tag]):
        return 0
    return rule_count(min(media, 64), LOSS[loss_class], Fraction(TARGETS[tag][row]))


def candidate(t, bitrate, fps, loss_class, fec, stall, mode, bytes_):
    packets, repair, decodable = [], [], []
    p = LOSS[loss_class] if fec else 0
    for i in range(t):
        size = int(2 ** (t - 1) * bitrate / fps / 8 * SHARE[t][i])
        n = -(-size // 1300)
        if i == 0 and n < 5:
            n = min(-(-size // 500), 5)
        k = repair_for(t, i, n, loss_class, mode, bytes_[i]) if fec else 0
        packets.append(n)
        repair.append(k)
        decodable.append(decodable_exact(n, k, p) if p else Fraction(1))
    media, extra = sum(packets), sum(repair)
    overhead = Fraction(extra, media + extra) if media + extra else Fraction(0)
    clamp = lambda v: min(max(v, Fraction(0)), Fraction(99999, 100000))
    d = stall if stall else 1
    e = Fraction(1000) / Fraction(fps)
    c = clamp(1 - decodable[0])
    s = d * c / (1 - c)
    if t == 1:
        interval = (s + 1) * e
    elif t == 2:
        interval = (s + 2) / (2 - clamp(1 - decodable[1])) * e
    else:
        k1, k2 = 1 - clamp(1 - decodable[1]), 1 - clamp(1 - decodable[2])
        interval = (s + 4) / (k2 + k1 + k1 * k2 + 1) * e
    return packets, repair, decodable, overhead, Fraction(1000) / interval


MODELS = [
    # bitrate, fps, loss class, fec, stall, protection mode, four protection bytes
    (300000, 30.0, 0, 0, 5, 1, (255, 255, 255, 255)),
    (300000, 30.0, 0, 1, 5, 1, (255, 255, 255, 255)),
    (300000, 30.0, 4, 1, 5, 0, (255, 255, 255, 255)),
    (1000000, 30.0, 2, 1, 1, 1, (0, 5, 6, 255)),
    (1000000, 15.0, 6, 1, 9, 1, (2, 5, 6, 255)),
    (2500000, 30.0, 9, 1, 12, 0, (4, 5, 6, 255)),
    (8000000, 5.0, 3, 1, 3, 1, (1, 6, 6, 255)),
    (120000, 10.0, 5, 1, 2, 1, (255, 255, 255, 255)),
    (60000, 30.0, 7, 1, 40, 0, (0, 5, 6, 255)),
    (500000, 24.0, 1, 1, 0, 1, (255, 255, 255, 255)),
    (0, 30.0, 3, 1, 5, 1, (255, 255, 255, 255)),
    (400000, 0.0, 3, 1, 5, 1, (255, 255, 255, 255)),
]
RTTS = [(30.0, 0), (30.0, 1000), (15.0, 50), (24.0, 333), (7.5, 0), (60.0, 10000), (0.0, 200)]


def close(a, b):
    return abs(a - b) <= 1e-9 * max(1.0, abs(b))


def main():
    tool = sys.argv[1]
    script = ["tables"] + [f"stall {f} {r}" for f, r in RTTS] + [
        "model {} {} {} {} {} {} {} {} {} {}".format(b, f, l, e, s, m, *bb) for b, f, l, e, s, m, bb in MODELS]
    out = subprocess.run([tool], input="\n".join(script) + "\n", capture_output=True, text=True, check=True)
    lines = out.stdout.splitlines()
    failures = []
    table_lines = [x for x in lines if x.split()[0] in ("d", "e")]
    check_tables(table_lines, failures)

    stalls = [x for x in lines if x.startswith("stall")]
    for (fps, rtt), line in zip(RTTS, stalls):
        want = max(int(float(fps) * (rtt + 150) / 1000 + 0.99999), 1)
        if int(line.split()[1]) != want:
            failures.append(f"stall {fps} fps {rtt} ms: {line} want {want}")

    rest = [x for x in lines if x.startswith(("cand", "decide"))]
    for i, (bitrate, fps, loss_class, fec, stall, mode, bytes_) in enumerate(MODELS):
        block = rest[i * 4:(i + 1) * 4]
        name = f"model {MODELS[i]}"
        scores = {}
        results = {}
        for t in (1, 2, 3):
            got = block[t - 1].split()
            if fps <= 0:
                if float(got[-1]) != -1:
                    failures.append(f"{name} t={t}: rate {got[-1]} want -1")
                scores[t] = None
                continue
            packets, repair, decodable, overhead, rate = candidate(t, bitrate, fps, loss_class, fec, stall, mode,
                                                                   bytes_)
            if [int(v) for v in got[2:2 + t]] != packets:
                failures.append(f"{name} t={t}: packets {got[2:5]} want {packets}")
            if [int(v) for v in got[5:5 + t]] != repair:
                failures.append(f"{name} t={t}: repair {got[5:8]} want {repair}")
            for j in range(t):
                if not close(float(got[8 + j]), float(decodable[j])):
                    failures.append(f"{name} t={t}: P{j} {got[8 + j]} want {float(decodable[j])}")
            if not close(float(got[11]), float(overhead)):
                failures.append(f"{name} t={t}: overhead {got[11]} want {float(overhead)}")
            if not close(float(got[12]), float(rate)):
                failures.append(f"{name} t={t}: rate {got[12]} want {float(rate)}")
            scores[t] = (overhead, rate)
            results[t] = rate
        decide = block[3].split()
        if fps <= 0:
            want_t = 1
        else:
            base = 1 - scores[1][0]
            want_t, best = 1, 0.0
            for t in (1, 2, 3):
                media = 1 - scores[t][0]
                score = float(((media - base) / base + Fraction(WEIGHT[t])) * scores[t][1])
                if score > best + 1e-12:
                    want_t, best = t, score
        if int(decide[1]) != want_t:
            failures.append(f"{name}: winner {decide[1]} want {want_t}")
        elif fps > 0:
            want_pct = math.floor(100 * float(scores[want_t][0]) + 0.5)
            if int(decide[2]) != want_pct:
                failures.append(f"{name}: overhead {decide[2]} % want {want_pct}")
            if not close(float(decide[3]), float(results[want_t])):
                failures.append(f"{name}: result {decide[3]} want {float(results[want_t])}")

    for f in failures[:40]:
        print(f)
    if failures:
        print(f"{len(failures)} differences")
        return 1
    print(f"{len(table_lines)} table rows, {len(RTTS)} round trips and {len(MODELS)} models agree")
    return 0


if __name__ == "__main__":
    sys.exit(main())
