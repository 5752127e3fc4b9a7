#!/usr/bin/env python3
"""Every SPS, PPS and slice header of the libx264 corpus and of a stream of crafted slice
headers (crafted_slices.py, written with python3-bitstring), as the codec's NAL manager
parses them, against FFmpeg's own parse of the same units (`-bsf:v trace_headers`). FFmpeg's
trace is turned into one record per unit; each field FFmpeg reports must be in the codec's
record with the same value (scaling lists are rebuilt from FFmpeg's delta_scale values),
except the trailing and alignment bits that no record keeps. No unit may be refused, x264's
weightp=2 slices with more active references than the SPS has frames among them."""
import json
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
from setup_skip import not_installed  # noqa: E402

try:
    import bitstring  # noqa: F401 (the crafted stream needs it)
    import crafted_slices
except ImportError:
    not_installed("python3-bitstring")

UNITS = {"Sequence Parameter Set": "sps", "Picture Parameter Set": "pps", "Slice Header": "slice"}
NOT_KEPT = re.compile(r"^(rbsp_stop_one_bit|rbsp_alignment_zero_bit|cabac_alignment_one_bit)$")
LINE = re.compile(r"^\[trace_headers @ [^\]]*\] (?:(\d+)\s+(\S+)\s+\S+ = (-?\d+)|(.+))$")
ENTRY_STARTS = ("modification_of_pic_nums_idc", "memory_management_control_operation")
OPERANDS = ("abs_diff_pic_num_minus1", "long_term_pic_num", "difference_of_pic_nums_minus1", "long_term_frame_idx",
            "max_long_term_frame_idx_plus1")


def ffmpeg_units(path):
    out = subprocess.run(["ffmpeg", "-hide_banner", "-nostats", "-i", path, "-c", "copy", "-bsf:v",
                          "trace_headers", "-f", "null", "-"], capture_output=True, text=True)
    if out.returncode != 0:
        raise RuntimeError(out.stderr[-2000:])
    units, current, started = [], None, False
    list_index, deltas, in_marking = None, [], False

    def close_list():
        nonlocal list_index, deltas
        if current is not None and list_index is not None:
            current["scaling_list[%d]" % list_index] = rebuild(deltas, 16 if list_index < 6 else 64)
        list_index, deltas = None, []

    for raw in out.stderr.splitlines():
        m = LINE.match(raw)
        if not m:
            continue
        if m.group(4) is not None:
            title = m.group(4).strip()
            if title.startswith("Packet:"):
                started = True  # the extradata's units come before the first packet
            close_list()
            current = None
            if started and title in UNITS:
                current = {"unit": UNITS[title]}
                units.append(current)
                in_marking = False
            continue
        if current is None:
            continue
        name, value = m.group(2), int(m.group(3))
        if NOT_KEPT.match(name):
            continue
        if name.startswith("delta_scale"):
            deltas.append(value)
            continue
        flag = re.match(r"(seq|pic)_scaling_list_present_flag\[(\d+)\]", name)
        if flag:
            close_list()
            if value:
                list_index = int(flag.group(2))
        elif list_index is not None:
            close_list()
        # FFmpeg names the list commands without their index: count them here.
        if name == "adaptive_ref_pic_marking_mode_flag":
            in_marking = True
        elif name in ENTRY_STARTS:
            entry = current.setdefault("#" + name, 0)
            current["#" + name] = entry + 1
            name = "%s%s[%d]" % ("mmco." if in_marking else "", name, entry)
        elif name in OPERANDS and "[" not in name:
            start = "memory_management_control_operation" if in_marking else "modification_of_pic_nums_idc"
            name = "%s%s[%d]" % ("mmco." if in_marking else "", name, current["#" + start] - 1)
        current[name] = value
    close_list()
    return units


def rebuild(deltas, size):
    """A list in zigzag order from its delta_scale values (the standard's scaling_list())."""
    values, last, nxt, it = [], 8, 8, iter(deltas)
    for j in range(size):
        if nxt != 0:
            nxt = (last + next(it)) % 256
            if j == 0 and nxt == 0:
                return "default"
        values.append(last if nxt == 0 else nxt)
        last = values[-1]
    return values


def main():
    tool, corpus = sys.argv[1], sys.argv[2]
    skipped = os.path.join(corpus, "SKIPPED")
    if os.path.exists(skipped):
        not_installed("ffmpeg with libx264")
    streams = sorted(f for f in os.listdir(corpus) if f.endswith(".264"))
    if not streams:
        print("the corpus is empty (the h264_corpus fixture did not run): skipped")
        return 77
    crafted = tempfile.NamedTemporaryFile(suffix=".264", delete=False)
    crafted.write(crafted_slices.stream())
    crafted.close()
    paths = [os.path.join(corpus, s) for s in streams] + [crafted.name]
    compared = 0
    try:
        for path in paths:
            result = compare(tool, path)
            if isinstance(result, str):
                print(result)
                return 1
            compared += result
    finally:
        os.unlink(crafted.name)
    print(f"{len(paths)} streams, {compared} fields agree with FFmpeg")
    return 0


def compare(tool, path):
    """The count of fields compared, or the text of the first difference."""
    stream = os.path.basename(path)
    theirs = ffmpeg_units(path)
    ours = [json.loads(line) for line in subprocess.run([tool, path], capture_output=True, text=True,
                                                        check=True).stdout.splitlines()]
    if len(ours) != len(theirs):
        return f"{stream}: {len(ours)} units parsed, FFmpeg traced {len(theirs)}"
    compared = 0
    for i, (mine, ref) in enumerate(zip(ours, theirs)):
        if mine["unit"] != ref["unit"]:
            return f"{stream} unit {i}: {mine['unit']}, FFmpeg saw a {ref['unit']}"
        if mine.get("error") != 0:
            return f"{stream} unit {i}: the codec refuses this {ref['unit']} with error {mine['error']}"
        for key, value in ref.items():
            if key.startswith("#"):
                continue
            if key not in mine:
                return f"{stream} unit {i} ({ref['unit']}): the record has no {key}"
            if value == "default":
                continue  # useDefaultScalingMatrixFlag: covered by the unit tests
            if mine[key] != value:
                return f"{stream} unit {i} ({ref['unit']}): {key} is {mine[key]}, FFmpeg reads {value}"
            compared += 1
    return compared


if __name__ == "__main__":
    sys.exit(main())
