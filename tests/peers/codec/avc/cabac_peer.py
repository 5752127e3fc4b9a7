#!/usr/bin/env python3
"""The CABAC decoder against an encoder written from the standard (cabac_model.py).

1. The table of initial context states: computed here from the (m, n) values of another
   H.264 implementation (libavcodec carries them as plain data, four tables of 1024 int8
   pairs: cabac_init_idc 0, 1, 2 and the I slices, told apart by content), not from our
   source.
2. The engine: seeded random decisions over random contexts and states, bypass bins and
   terminate bins, decoded by both decision routines: the same bins, the same final
   context states, and the decoder's position ends on the encoder's last bit.
3. The syntax: seeded random values of every element the syntax object reads (mb_type of
   I and P slices with I_PCM, sub_mb_type, coded_block_pattern, the intra modes,
   transform_size_8x8_flag, mb_skip_flag, ref_idx, mvd, mb_qp_delta, residual blocks of
   every category, the screen-content flags, raw reads and text residual blocks), written
   with the standard's binarisations and decoded back, plain and screen-content class.
4. The C++ encoder the unit tests write their crafted bins with gives this encoder's bytes.
5. The encoder's decision kernels (portable and branch-light) write this encoder's bytes:
   every complete word they have written, and the same final context states.
"""
import os
import random
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "support"))
import cabac_model as cm  # noqa: E402
from setup_skip import not_installed  # noqa: E402

TOOL = sys.argv[1]
failures = []


def fail(what):
    failures.append(what)
    print("FAIL:", what)


def run_tool(script):
    out = subprocess.run([TOOL, "run"], input="\n".join(script) + "\n", capture_output=True, text=True, check=True)
    return out.stdout.splitlines()


# ---- 1. the context table

def check_table():
    models = cm.libavcodec_init_values(not_installed)
    expect = bytearray()
    for qp in range(52):
        for model in models:
            expect += bytes(cm.state_byte(cm.init_state(m, n, qp)) for (m, n) in model)
    ours = subprocess.run([TOOL, "table"], capture_output=True, check=True).stdout
    if len(ours) != 95680 or len(expect) != 95680:
        fail(f"table sizes {len(ours)} / {len(expect)}")
        return
    if ours != bytes(expect):
        first = next(i for i in range(95680) if ours[i] != expect[i])
        qp, rest = divmod(first, 4 * 460)
        fail(f"table differs first at qp {qp} model {rest // 460} ctxIdx {rest % 460}")


# ---- 2. the engine

def random_states(rng, n=460):
    return [(rng.randrange(63), rng.randrange(2)) for _ in range(n)]


def check_engine(seed, count):
    rng = random.Random(seed)
    states = random_states(rng)
    enc = cm.Encoder(states)
    script_ops, expect, encode_ops = [], [], []
    contexts = [rng.randrange(460) for _ in range(24)]  # a few busy contexts, as in real data
    for _ in range(count):
        r = rng.random()
        if r < 0.8:
            ctx = rng.choice(contexts) if rng.random() < 0.7 else rng.randrange(460)
            p, mps = enc.states[ctx]
            # mostly the likely bin, as the state predicts
            b = mps if rng.random() < 0.5 + p / 130 else 1 - mps
            enc.decision(ctx, b)
            script_ops.append(f"d {ctx}")
            encode_ops.append(f"d {ctx} {b}")
        elif r < 0.97:
            b = rng.randrange(2)
            enc.bypass(b)
            script_ops.append("b")
            encode_ops.append(f"b {b}")
        else:
            b = 0
            enc.terminate(0)
            script_ops.append("t")
            encode_ops.append("t 0")
        expect.append(str(b))
    enc.terminate(1)
    script_ops.append("t")
    encode_ops.append("t 1")
    expect.append("1")
    data = enc.data()
    initial = "".join(f"{cm.state_byte(s):02x}" for s in states)
    ours = subprocess.run([TOOL, "encode"], input="\n".join([f"states {initial}"] + encode_ops) + "\n",
                          capture_output=True, text=True, check=True).stdout.split()
    if ours != [data.hex(), str(len(enc.bits))]:
        fail(f"engine seed {seed}: the tests' C++ encoder writes other bytes")
    final = "".join(f"{cm.state_byte(s):02x}" for s in enc.states)
    for routine in ("c", "asm"):
        lines = run_tool([f"data {data.hex()}", f"routine {routine}", f"states {initial}"] + script_ops)
        got, tail = lines[:-2], lines[-2:]
        if got != expect:
            first = next((i for i in range(min(len(got), len(expect))) if got[i] != expect[i]), None)
            fail(f"engine seed {seed} routine {routine}: bin {first} ({script_ops[first] if first is not None else '?'})")
            continue
        if tail[0] != f"states {final}":
            fail(f"engine seed {seed} routine {routine}: final states differ")
        if tail[1] != f"consumed {len(enc.bits)}":
            fail(f"engine seed {seed} routine {routine}: {tail[1]}, the encoder wrote {len(enc.bits)} bits")


# ---- 5. the encoder's decision kernels

def check_decision_kernels(seed, count):
    rng = random.Random(seed)
    states = random_states(rng, 64)
    enc = cm.Encoder(states)
    ops = []
    for _ in range(count):
        ctx = rng.randrange(64)
        p, mps = enc.states[ctx]
        # long runs of the likely bin, as well as bins against the state's odds
        b = mps if rng.random() < 0.9 else 1 - mps
        enc.decision(ctx, b)
        ops.append(f"d {ctx} {b}")
    initial = "".join(f"{cm.state_byte(s):02x}" for s in states)
    final = "".join(f"{cm.state_byte(s):02x}" for s in enc.states)
    lines = subprocess.run([TOOL, "decide"], input="\n".join([f"states {initial}"] + ops) + "\n",
                           capture_output=True, text=True, check=True).stdout.splitlines()
    model = enc.data().hex()
    for name, line in zip(("portable", "branch-light"), lines):
        words, contexts = line.split()
        words = "" if words == "-" else words
        # the model has resolved at least every bit the kernel has written; the kernel holds
        # its pending word and any run of 0xffff words back
        if not words or len(words) > len(model) or model[:len(words)] != words:
            fail(f"decision kernels seed {seed}: the {name} kernel's {len(words) // 2} bytes differ from the model's")
        if len(model) - len(words) > 64:
            fail(f"decision kernels seed {seed}: the {name} kernel wrote only {len(words) // 2} bytes")
        if contexts != final:
            fail(f"decision kernels seed {seed}: the {name} kernel's context states differ")


# ---- 3. the syntax

SC_TEXT_FLAG, SC_FLAGS = 460, 463  # the screen-content context bytes after the 460


def random_levels(rng, n):
    levels = [0] * n
    k = rng.choice([1, 1, 2, 3, n // 2, n])
    for i in rng.sample(range(n), max(1, min(n, k))):
        r = rng.random()
        v = 1 if r < 0.5 else rng.randint(2, 14) if r < 0.85 else rng.randint(15, 3000)
        levels[i] = v if rng.random() < 0.5 else -v
    return levels


def encode_i_type(enc, value, ctxs):
    """I mb_type 0..25 (Table 9-36) with the six contexts of clause 9.3.3.1.2."""
    if value == 0:
        enc.decision(ctxs[0], 0)
        return
    enc.decision(ctxs[0], 1)
    if value == 25:
        enc.terminate(1)
        return
    enc.terminate(0)
    v = value - 1
    luma, chroma, pred = v // 12, (v // 4) % 3, v % 4
    enc.decision(ctxs[1], luma)
    enc.decision(ctxs[2], 1 if chroma else 0)
    if chroma:
        enc.decision(ctxs[3], 1 if chroma == 2 else 0)
    enc.decision(ctxs[4], pred >> 1)
    enc.decision(ctxs[5], pred & 1)


P_TYPE_BINS = {0: [(14, 0), (15, 0), (16, 0)], 1: [(14, 0), (15, 1), (17, 1)],
               2: [(14, 0), (15, 1), (17, 0)], 3: [(14, 0), (15, 0), (16, 1)]}
SUB_TYPE_BINS = {0: [(21, 1)], 1: [(21, 0), (22, 0)], 2: [(21, 0), (22, 1), (23, 1)], 3: [(21, 0), (22, 1), (23, 0)]}


def check_syntax(seed, sc, count):
    rng = random.Random(seed)
    states = random_states(rng)
    extra = [cm.from_state_byte(b) for b in (0x44, 0x09, 0x59, 0x7d, 0x7d, 0x7d)]
    enc = cm.Encoder(states + extra)
    script, expect = [], []
    prev_pcm = cur_pcm = False

    def mb_type(slice_kind):
        nonlocal prev_pcm, cur_pcm
        text = sc and rng.random() < 0.15
        if slice_kind == "I":
            value = 26 if text else rng.choice([0, 0, 25] + list(range(1, 25)))
            if sc:
                enc.decision(SC_TEXT_FLAG, 1 if text else 0)
            if not text:
                encode_i_type(enc, value, [3, 6, 7, 8, 9, 10])
        else:
            if rng.random() < 0.6 and not text:
                value = rng.randrange(4)
                for ctx, b in P_TYPE_BINS[value]:
                    enc.decision(ctx, b)
            else:
                enc.decision(14, 1)
                inner = 26 if text else rng.choice([0, 25] + list(range(1, 25)))
                if sc:
                    enc.decision(SC_TEXT_FLAG, 1 if text else 0)
                if not text:
                    encode_i_type(enc, inner, [17, 18, 19, 19, 20, 20])
                value = inner + 5
        pcm = value == (25 if slice_kind == "I" else 30)
        prev_pcm, cur_pcm = cur_pcm, pcm
        script.append(f"mbtype {slice_kind}")
        expect.append(str(value))
        if pcm:
            n = rng.randint(1, 6)
            samples = bytes(rng.randrange(256) for _ in range(n))
            enc.align_zero()
            for v in samples:
                enc.raw_byte(v)
            enc.start()
            script.append(f"pcm {n}")
            expect.append(samples.hex())

    for _ in range(count):
        kind = rng.choice(["mbtype", "sub", "cbp", "chroma", "prev", "rem", "t8", "skip", "eos", "ref", "mvd",
                           "qpd", "res", "res", "res"] + (["sc"] * 4 if sc else []))
        if kind == "mbtype":
            mb_type(rng.choice("IP"))
        elif kind == "sub":
            four = [rng.randrange(4) for _ in range(4)]
            for v in four:
                for ctx, b in SUB_TYPE_BINS[v]:
                    enc.decision(ctx, b)
            script.append("sub")
            expect.append(" ".join(map(str, four)))
        elif kind == "cbp":
            luma, chroma = rng.randrange(16), rng.randrange(3)
            # condTermFlagN: 0 for a missing macroblock, else the bit of 8x8 block N being 0
            left_of, above = [None, 0, None, 2], [None, None, 0, 1]
            for b8 in range(4):
                a = 0 if left_of[b8] is None else 1 - ((luma >> left_of[b8]) & 1)
                b = 0 if above[b8] is None else 1 - ((luma >> above[b8]) & 1)
                enc.decision(73 + a + 2 * b, (luma >> b8) & 1)
            enc.decision(77, 1 if chroma else 0)
            if chroma:
                enc.decision(81, 1 if chroma == 2 else 0)
            script.append("cbp")
            expect.append(str(luma | chroma << 4))
        elif kind == "chroma":
            v = rng.randrange(4)
            enc.unary(v, 64, 67, limit=3)
            script.append("chroma")
            expect.append(str(v))
        elif kind == "prev":
            v = rng.randrange(2)
            enc.decision(68, v)
            script.append("prev")
            expect.append(str(v))
        elif kind == "rem":
            v = rng.randrange(8)
            for i in range(3):
                enc.decision(69, (v >> i) & 1)
            script.append("rem")
            expect.append(str(v))
        elif kind in ("t8", "skip"):
            v = rng.randrange(2)
            enc.decision(399 if kind == "t8" else 11, v)
            script.append(kind)
            expect.append(str(v))
        elif kind == "eos":
            enc.terminate(0)
            script.append("eos")
            expect.append("0")
        elif kind == "ref":
            v = rng.choice([0, 0, 1, 2, 3, rng.randrange(32)])
            for i in range(v + 1):
                enc.decision(54 if i == 0 else 58 if i == 1 else 59, 1 if i < v else 0)
            script.append("ref")
            expect.append(str(v))
        elif kind == "mvd":
            pair = [rng.choice([0, rng.randint(-8, 8), rng.randint(-100, 100), rng.randint(-3000, 3000)])
                    for _ in range(2)]
            enc.mvd(pair[0], 40, 0)
            enc.mvd(pair[1], 47, 0)
            script.append("mvd")
            expect.append(f"{pair[0]} {pair[1]}")
        elif kind == "qpd":
            flag = rng.randrange(2)
            v = rng.choice([0, rng.randint(-26, 25), rng.randint(-3, 3)])
            enc.mb_qp_delta(v, 1 if flag and not prev_pcm else 0)
            script.append(f"qpd {flag}")
            expect.append(str(v))
        elif kind == "res":
            cat = rng.randrange(6)
            idx = {3: rng.randrange(2), 4: rng.choice([0, 4])}.get(cat, 0)
            intra = rng.randrange(2)
            n = cm.MAX_COEFF[cat]
            levels = random_levels(rng, n) if rng.random() < 0.85 or cat == 5 else [0] * n
            cbf_ctx = None if cat == 5 else 85 + 4 * cat + (3 if intra else 0)
            cm.encode_block(enc, cat, levels, cbf_ctx)
            scan = (cm.ZIGZAG_8X8 if cat == 5 else list(range(4)) if cat == 3
                    else cm.ZIGZAG_4X4[1:] if cat in (1, 4) else cm.ZIGZAG_4X4)
            storage = [0] * (64 if cat == 5 else 4 if cat == 3 else 16)
            for i, v in enumerate(levels):
                storage[scan[i]] = v
            nonzero = [i for i, v in enumerate(levels) if v]
            last = scan[nonzero[-1]] if nonzero else 0
            script.append(f"res {cat} {idx} {intra}")
            expect.append(" ".join(map(str, [len(nonzero), last] + storage)))
        elif kind == "sc":
            what = rng.choice(["flags", "rawbin", "rawbits", "rawse", "scres"])
            if what == "flags":
                i = rng.randrange(3)
                v = rng.randrange(2)
                enc.decision(SC_FLAGS + i, v)
                script.append(["textflag", "icflag", "nvflag"][i])
                expect.append(str(v))
            elif what == "rawbin":
                v = rng.randrange(2)
                enc.bypass(v)
                script.append("rawbin")
                expect.append(str(v))
            elif what == "rawbits":
                n = rng.randrange(21)
                v = rng.randrange(1 << n) if n else 0
                for i in reversed(range(n)):
                    enc.bypass((v >> i) & 1)
                script.append(f"rawbits {n}")
                expect.append(str(v))
            elif what == "rawse":
                v = rng.choice([0, rng.randint(-5, 5), rng.randint(-100000, 100000)])
                enc.exp_golomb_bypass(2 * v - 1 if v > 0 else -2 * v, 0)
                script.append("rawse")
                expect.append(str(v))
            else:
                plane = rng.randrange(2)
                levels = random_levels(rng, 16) if rng.random() < 0.85 else [0] * 16
                if plane == 0:
                    cm.encode_block(enc, 2, levels, 93)
                else:
                    cm.encode_block(enc, 2, levels, 101, sig_base=151, last_base=212, abs_base=266)
                storage = [0] * 16
                for i, v in enumerate(levels):
                    storage[cm.ZIGZAG_4X4[i]] = v
                nonzero = [i for i, v in enumerate(levels) if v]
                last = cm.ZIGZAG_4X4[nonzero[-1]] if nonzero else 0
                script.append(f"scres {plane} 0")
                expect.append(" ".join(map(str, [len(nonzero), last] + storage)))
    enc.terminate(1)
    script.append("eos")
    expect.append("1")
    data = enc.data()
    initial = "".join(f"{cm.state_byte(s):02x}" for s in states)
    final = "".join(f"{cm.state_byte(s):02x}" for s in enc.states[:460])
    for routine in ("c", "asm"):
        lines = run_tool([f"data {data.hex()}", f"routine {routine}", f"class {'sc' if sc else 'plain'}",
                          f"states {initial}"] + script)
        got, tail = lines[:-2], lines[-2:]
        if got != expect:
            i = next((i for i in range(min(len(got), len(expect))) if got[i] != expect[i]), min(len(got), len(expect)))
            fail(f"syntax seed {seed} sc {sc} {routine}: op {i} '{script[i] if i < len(script) else '?'}' "
                 f"gave '{got[i] if i < len(got) else ''}', expected '{expect[i] if i < len(expect) else ''}'")
            continue
        if tail[0] != f"states {final}":
            fail(f"syntax seed {seed} sc {sc} {routine}: final states differ")
        if tail[1] != f"consumed {len(enc.bits)}":
            fail(f"syntax seed {seed} sc {sc} {routine}: {tail[1]}, the encoder wrote {len(enc.bits)} bits")


def main():
    check_table()
    for seed in range(6):
        check_engine(seed, 20000)
    for seed in range(4):
        check_decision_kernels(200 + seed, 50000)
    for seed in range(12):
        check_syntax(100 + seed, sc=seed % 2 == 1, count=600)
    if failures:
        print(f"{len(failures)} failures")
        return 1
    print("CABAC: table, engine and syntax agree with the model")
    return 0


if __name__ == "__main__":
    sys.exit(main())
