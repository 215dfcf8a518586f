#!/usr/bin/env python3
"""Writes a scripted controller input for nrom-run --input: wait on the title,
press Start, then walk right with a jump now and then. Byte k is the controller
byte of frame k (bits: A, B, Select, Start, Up, Down, Left, Right)."""
import argparse

START, RIGHT, JUMP = 0x08, 0x80, 0x01


def script(frames: int) -> bytes:
    out = bytearray(frames)
    for k in range(frames):
        if 200 <= k < 205:
            out[k] = START
        elif k >= 300:
            out[k] = RIGHT | (JUMP if k % 60 >= 45 else 0)
    return bytes(out)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("output", help="file to write")
    parser.add_argument("--frames", type=int, default=20000, help="number of frames (default 20000)")
    args = parser.parse_args()
    with open(args.output, "wb") as f:
        f.write(script(args.frames))


if __name__ == "__main__":
    main()
