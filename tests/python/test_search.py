"""Search, demonstrations and start-anywhere curricula: a way found through a
level replays (here and in the runner) into the next level; a
demonstration's files come back as written and are refused when damaged or
made for another image; states along a demonstration start episodes where
it went; the backward curriculum moves its start as successes come."""

import os
import pickle
import subprocess
from pathlib import Path

import numpy as np
import pytest
from vec_env_kit import rom_path

import korvoquestnes_vantra as kvq
from korvoquestnes_vantra import demonstrations as demos
from korvoquestnes_vantra import search
from korvoquestnes_vantra.curriculum import BackwardCurriculum, parse_start_name

REPO = Path(__file__).resolve().parents[2]
NROM_RUN = Path(os.environ.get("KVQ_NROM_RUN") or REPO / "build" / "nrom-run")
# Indices of the "right_only" actions: run right, with A (a jump) three
# steps of every six, so that the character hops over what is in the way.
RUN, RUN_JUMP = 3, 4


def hopping(t, lanes):
    return np.full(lanes, RUN_JUMP if t % 6 < 3 else RUN)


@pytest.fixture(scope="module")
def level_1_1(tmp_path_factory):
    """A search through level 1-1, written to a folder."""
    result = search.solve_level(rom_path(), "1-1", seconds=120)
    assert result.solved, result.reason
    folder = tmp_path_factory.mktemp("demos")
    result.demonstration.write(folder)
    return result.demonstration, folder


def test_a_short_stretch_is_found_and_replays_into_the_next_level(level_1_1, tmp_path):
    demo, _ = level_1_1
    near_flag = demos.start_state_along(rom_path(), demo, 0.9)
    result = search.solve_level(rom_path(), "1-1", start_state=near_flag, seconds=60, beam=4)
    assert result.solved and result.demonstration.frames < demo.frames / 2
    short = result.demonstration
    assert demos.replay_ends_in_next_level(rom_path(), short)
    # The index's points climb to the flag; the game plays the rest by itself.
    frames = [f for f, _ in short.points]
    assert frames == sorted(frames) and frames[-1] == short.frames
    assert 0 < short.play_frames < short.frames
    # One frame short of its end, the same input has not arrived yet.
    cut = demos.Demonstration(short.level, short.start_state, short.inputs[:-8], short.points,
                              short.image_sha256, short.play_frames)
    assert not demos.replay_ends_in_next_level(rom_path(), cut)

    # The runner replays the files into level 1-2 (0-based level byte 1).
    if not NROM_RUN.is_file():
        pytest.skip(f"nrom-run is not built at {NROM_RUN}")
    short.write(tmp_path)
    info = tmp_path / "info.csv"
    subprocess.run([str(NROM_RUN), rom_path(), "--load-start-state", str(tmp_path / "1-1.state"),
                    "--input", str(tmp_path / "1-1.input"), "--frames", str(short.frames),
                    "--info-out", str(info)], check=True)
    header, *rows = info.read_text().splitlines()
    last = dict(zip(header.split(","), rows[-1].split(",")))
    assert (last["level_hi"], last["level_lo"]) == ("0", "1")


def damage(folder: Path, name: str, change) -> None:
    path = folder / name
    path.write_bytes(change(path.read_bytes()))


@pytest.mark.parametrize(
    "name, change, message",
    [
        ("1-1.input", lambda b: b[:-1], "truncated or altered"),
        ("1-1.state", lambda b: b[:100] + bytes([b[100] ^ 1]) + b[101:], "truncated or altered"),
        ("1-1.json", lambda b: b.replace(b'"version": 1', b'"version": 7'), "version 7"),
        ("1-1.json", lambda b: b.replace(b'"frames": ', b'"frames": 1'), "holds"),
        ("1-1.json", lambda b: b[:-10], "not a valid index"),
        ("1-1.json", lambda b: b.replace(b'"image_sha256": "e', b'"image_sha256": "f'),
         "made for another image"),
        ("1-1.input", lambda b: None, "no demonstration file"),
    ],
    ids=["input-cut", "state-bit", "version", "frame-count", "index-cut", "other-image",
         "missing"],
)
def test_damaged_demonstrations_are_refused(level_1_1, tmp_path, name, change, message):
    demo, folder = level_1_1
    assert demos.read_demonstration(folder, "1-1", rom_path()) == demo
    copy = tmp_path / "copy"
    demo.write(copy)
    if name.endswith(".input") and message.startswith("no "):
        (copy / name).unlink()
    else:
        damage(copy, name, change)
    with pytest.raises(demos.DemonstrationError, match=message):
        demos.read_demonstration(copy, "1-1", rom_path())


def test_states_along_a_demonstration_start_episodes_there(level_1_1):
    demo, folder = level_1_1
    env = kvq.VectorEnv(rom_path(), 2, levels=["1-1", "1-1@0.5", "1-1@1"], start_states=folder,
                        seed=3)
    catalog = env.core.state_catalog
    assert catalog == ["1-1", "1-1@0.5", "1-1@1"]
    xs = {}
    for name in catalog:
        single = kvq.VectorEnv(rom_path(), 1, levels=name, start_states=folder)
        _, info = single.reset(seed=1)
        xs[name] = int(info["x_pos"][0])
    # The start of the level, about half way, the flag.
    assert xs["1-1"] < xs["1-1@0.5"] < xs["1-1@1"]
    assert xs["1-1@1"] > 3000
    with pytest.raises(ValueError, match="start_states="):
        kvq.VectorEnv(rom_path(), 1, levels="1-1@0.5")
    with pytest.raises(ValueError, match="unknown level"):
        kvq.VectorEnv(rom_path(), 1, levels="1-1@1.5", start_states=folder)


@pytest.mark.parametrize("text, parsed", [("1-1@0.6", ("1-1", 0.6)), ("8-4@1", ("8-4", 1.0)),
                                          ("1-1@0", ("1-1", 0.0)), ("1-1@1.2", None),
                                          ("1-1", None), ("9-1@0.5", None), ("1-1@.5", None)])
def test_start_names(text, parsed):
    assert parse_start_name(text) == parsed


def test_backward_schedule_follows_successes():
    c = BackwardCurriculum("1-1", stages=4, threshold=0.5, window=4)
    assert c.names == ["1-1@0.75", "1-1@0.5", "1-1@0.25", "1-1"]
    fails, wins = np.zeros(4, bool), np.ones(4, bool)
    c.record(np.zeros(4, int), fails)
    assert c.stage == 0  # failures keep the start
    c.record(np.zeros(2, int), wins[:2])
    assert c.stage == 1  # 2 of the latest 4 succeeded
    c.record(np.zeros(8, int), wins[:4].repeat(2))
    assert c.stage == 1  # episodes from an older start do not count
    c.record(np.ones(3, int), wins[:3])
    assert c.stage == 1  # a window is not full yet
    saved = c.state()
    for _ in range(10):
        c.record(np.full(4, c.stage), wins)
    assert c.stage == 3 and c.fraction == 0.0  # stays at the real start
    c.load(saved)
    assert c.stage == 1 and c.state() == saved
    for bad in ({"stages": 0}, {"threshold": 0.0}, {"window": -1}):
        with pytest.raises(ValueError):
            BackwardCurriculum("1-1", **bad)


def test_curriculum_environment_ends_episodes_at_the_next_level(level_1_1):
    _, folder = level_1_1
    env = kvq.VectorEnv(rom_path(), 4, levels="1-1", start_states=folder, curriculum="backward",
                        curriculum_stages=10, curriculum_window=4, sticky_action_prob=0.0)
    env.reset(seed=5)
    assert env.curriculum.fraction == 0.9
    finished = 0
    for t in range(400):
        _, _, terminated, _, info = env.step(hopping(t, 4))
        finished += int(info["level_complete"].sum())
        assert np.array_equal(terminated & info["level_complete"], info["level_complete"])
        if env.curriculum.stage > 0:
            break
    assert finished >= 2 and env.curriculum.stage == 1
    assert set(info["curriculum_start"].tolist()) <= {0.9, 0.8}
    copy = pickle.loads(pickle.dumps(env))
    assert copy.curriculum.state() == env.curriculum.state()
    actions = hopping(0, 4)
    a, b = env.step(actions), copy.step(actions)
    assert np.array_equal(a[0], b[0]) and np.array_equal(a[4]["curriculum_start"],
                                                         b[4]["curriculum_start"])
    with pytest.raises(ValueError, match="needs start_states"):
        kvq.VectorEnv(rom_path(), 1, levels="1-1", curriculum="backward")
    with pytest.raises(ValueError, match="one level name"):
        kvq.VectorEnv(rom_path(), 1, levels="all", start_states=folder, curriculum="backward")
