"""Runs request lines through a peer tool in one go and compares its answers with the ones
an independent implementation gave: exits 0 when all agree, 1 otherwise."""
import subprocess
import sys


def run_cases(tool, cases, shown=5):
    """cases: (request line, expected answer) pairs."""
    request = "".join(line + "\n" for line, _ in cases)
    answers = subprocess.run([tool], input=request, capture_output=True, text=True, check=True).stdout.splitlines()
    bad = 0
    for (line, want), got in zip(cases, answers):
        if got != want:
            bad += 1
            if bad <= shown:
                print(f"differs: {line[:100]}\n  ours   {got}\n  python {want}")
    if len(answers) != len(cases):
        print(f"expected {len(cases)} answers, got {len(answers)}")
        bad += 1
    print(f"{len(cases)} cases, {bad} differ")
    sys.exit(1 if bad else 0)
