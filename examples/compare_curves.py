#!/usr/bin/env python3
"""Draws training runs of train_ppo.py side by side from their CSV logs:
the share of games from the level's real start that reach the next level
(within the game's lives, and on the first life) and their mean furthest x_pos (the measurements of --flag-episodes) against
training minutes, and, for a run with a curriculum, where its episodes
started.

    python examples/compare_curves.py curriculum.csv "backward curriculum" \\
        plain.csv "no curriculum" --out curves.png
"""

from __future__ import annotations

import argparse
import csv
import sys


def read(path: str) -> list[dict]:
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


def main(argv=None) -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("runs", nargs="+", metavar="CSV LABEL", help="pairs of a log and its label")
    p.add_argument("--out", required=True, metavar="PNG")
    p.add_argument("--title", default="PPO on level 1-1, measured from the real start")
    args = p.parse_args(argv)
    if len(args.runs) % 2:
        p.error("give each CSV with its label")
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, (top, middle, bottom) = plt.subplots(3, 1, figsize=(7, 8), dpi=90, sharex=True,
                                              gridspec_kw={"height_ratios": [2, 2, 1.2]})
    for k in range(0, len(args.runs), 2):
        rows, label = read(args.runs[k]), args.runs[k + 1]
        measured = [r for r in rows if r["eval_success"] not in ("", None)]
        minutes = [float(r["wall_seconds"]) / 60 for r in measured]
        line, = top.plot(minutes, [100 * float(r["eval_success"]) for r in measured],
                         marker="o", lw=1.6, label=f"{label}: in the game")
        if measured and measured[0].get("eval_success_first_life") not in (None, ""):
            top.plot(minutes, [100 * float(r["eval_success_first_life"]) for r in measured],
                     marker=".", ls="--", lw=1.2, color=line.get_color(),
                     label=f"{label}: on the first life")
        middle.plot(minutes, [float(r["eval_furthest_x"]) for r in measured], marker="o",
                    lw=1.6, label=label)
        starts = [float(r["curriculum_start"]) for r in rows]
        if any(starts):
            bottom.plot([float(r["wall_seconds"]) / 60 for r in rows], starts, lw=1.4,
                        label=f"{label}: where episodes start")
    top.axhline(50, color="grey", ls="--", lw=1, label="target: half the episodes")
    top.set_ylabel("% of 32 episodes reaching 1-2")
    top.set_ylim(-3, 103)
    top.grid(alpha=0.3)
    top.legend(loc="upper left", fontsize=8)
    top.set_title(args.title, fontsize=10)
    middle.axhline(3160, color="grey", ls=":", lw=1, label="the flagpole (about 3,160)")
    middle.set_ylabel("mean furthest x_pos\n(in the game)")
    middle.grid(alpha=0.3)
    middle.legend(loc="upper left", fontsize=8)
    bottom.set_ylabel("start (share\nof the way)")
    bottom.set_xlabel("training minutes (measurements not counted)")
    bottom.set_ylim(-0.05, 1.0)
    bottom.grid(alpha=0.3)
    if bottom.lines:
        bottom.legend(loc="upper right", fontsize=8)
    fig.tight_layout()
    fig.savefig(args.out)
    plt.close(fig)
    return 0


if __name__ == "__main__":
    sys.exit(main())
