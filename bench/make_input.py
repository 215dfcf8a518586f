#!/usr/bin/env python3
"""Writes a controller input for nrom-run --input: wait on the title, press
Start, then either walk right with a jump now and then (the default script) or,
with --random SEED, play with random actions held for a few frames each. Byte k
is the controller byte of frame k (bits: A, B, Select, Start, Up, Down, Left,
Right)."""
import argparse
import random

START, RIGHT, JUMP = 0x08, 0x80, 0x01

# The actions of random play: right, right+jump, right+run, right+run+jump,
# jump, left, nothing, and a few more.
ACTIONS = (0x80, 0x81, 0x82, 0x83, 0x01, 0x40, 0x00, 0x41, 0x42, 0x20, 0x02)


def script(frames: int) -> bytes:
    out = bytearray(frames)
    for k in range(frames):
        if 200 <= k < 205:
            out[k] = START
        elif k >= 300:
            out[k] = RIGHT | (JUMP if k % 60 >= 45 else 0)
    return bytes(out)


def random_play(frames: int, seed: int, stickiness: float = 0.9) -> bytes:
    """Start at frames 200..204, then an action each frame that keeps the last
    one with probability `stickiness`."""
    rng = random.Random(seed)
    out = bytearray(frames)
    action = 0
    for k in range(frames):
        if 200 <= k < 205:
            out[k] = START
        elif k >= 205:
            if rng.random() >= stickiness:
                action = rng.choice(ACTIONS)
            out[k] = action
    return bytes(out)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("output", help="file to write")
    parser.add_argument("--frames", type=int, default=20000, help="number of frames (default 20000)")
    parser.add_argument("--random", type=int, metavar="SEED",
                        help="random play from this seed instead of the script")
    args = parser.parse_args()
    data = script(args.frames) if args.random is None else random_play(args.frames, args.random)
    with open(args.output, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main()
