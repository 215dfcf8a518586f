"""Level start states: the byte formats they are built from (no image
needed), the argument refusals, and, with the game image, that every level's
state loads, names its level, starts at the first controllable frame and
lets the character run and score."""

import hashlib
import os
import pathlib
import re
import struct
import subprocess
import sys

import numpy as np
import pytest
from vec_env_kit import INFO_FIELDS, JUMP, RIGHT, rom_path, step_arrays

import korvoquestnes_vantra as kvq
from korvoquestnes_vantra import _state_formats as formats
from korvoquestnes_vantra import levels

RUN = 0x02
AREA_TYPE_ID, GAME_MODE_ID, PLAYER_TASK_ID = 1, 14, 15
AREA_TYPES = {"water": 0, "ground": 1, "underground": 2, "castle": 3}

# How each level opens: the kind of area and the time on the clock, as the
# game shows them when it is played through to that level.
OPENINGS = """
1: ground 400, underground 400, ground 300, castle 300
2: ground 400, water 400, ground 300, castle 300
3: ground 400, ground 300, ground 300, castle 300
4: ground 400, underground 400, ground 300, castle 400
5: ground 300, ground 400, ground 300, castle 300
6: ground 400, ground 400, ground 300, castle 300
7: ground 400, water 400, ground 300, castle 400
8: ground 300, ground 400, ground 300, castle 400
"""


def openings():
    table = {}
    for line in OPENINGS.strip().splitlines():
        world, cases = line.split(":")
        for level, case in enumerate(cases.split(","), start=1):
            kind, time = case.split()
            table[f"{world}-{level}"] = (AREA_TYPES[kind], int(time))
    return table


# Where the machine payload keeps what each start-state chunk carries:
# (tag, payload offset, length), from the payload's documented layout.
CHUNK_SOURCES = (
    ("PC", 21, 2),
    ("A", 17, 1),
    ("X", 18, 1),
    ("Y", 19, 1),
    ("S", 20, 1),
    ("P", 23, 1),
    ("PPUR", 2077, 4),  # ctrl, mask, status, oam_addr
    ("RADD", 4418, 2),  # data-port address
    ("TADD", 4420, 2),  # temporary address
    ("XOFF", 4427, 1),  # fine horizontal scroll
    ("PRAM", 4385, 32),
    ("SPRA", 2081, 256),
    ("NTAR", 2337, 2048),
    ("RAM", 24, 2048),
)
PAYLOAD_RAM = 24


def synthetic_machine(seed=5):
    """A machine payload of random bytes with valid magics: every field
    differs from its neighbours, so a field read from the wrong offset
    shows."""
    payload = bytearray(np.random.default_rng(seed).integers(0, 256, 4458, np.uint8).tobytes())
    payload[0:8] = b"NROMGM2\x00"
    payload[9:17] = b"NROMST2\x00"
    return bytes(payload)


def synthetic_snapshot(machine, observation=b"\x11" * 7):
    header = struct.pack("<8siBQII", b"ROVUDI2\x00", -1, 3, 99, len(observation), len(machine))
    return header + observation + machine


# -- formats -------------------------------------------------------------


def test_start_state_carries_each_field_of_the_machine_in_writer_order():
    machine = synthetic_machine()
    chunks = list(formats.iter_chunks(formats.start_state_from_machine(machine)))
    assert [tag for tag, _ in chunks] == [tag for tag, _, _ in CHUNK_SOURCES]
    for (tag, data), (_, offset, length) in zip(chunks, CHUNK_SOURCES):
        assert data == machine[offset : offset + length], tag


@pytest.mark.parametrize(
    "machine, message",
    [
        (synthetic_machine()[:-1], "must be 4458 bytes, got 4457"),
        (b"X" + synthetic_machine()[1:], "invalid machine magic"),
        (synthetic_machine()[:16] + b"\x01" + synthetic_machine()[17:], "invalid core magic"),
    ],
    ids=["short", "machine-magic", "core-magic"],
)
def test_start_state_refuses_what_is_not_a_machine_payload(machine, message):
    with pytest.raises(ValueError, match=message):
        formats.start_state_from_machine(machine)


def test_snapshot_split_and_ram_edits_touch_only_what_they_name():
    machine = synthetic_machine()
    snapshot = synthetic_snapshot(machine)
    parts = formats.split_snapshot(snapshot)
    assert parts == (-1, 3, 99, b"\x11" * 7, machine)

    edits = {0x000: 0xA5, 0x75F: 7, 0x7FF: 0}
    edited = formats.with_ram_bytes(snapshot, edits)
    ram_at = 29 + 7 + PAYLOAD_RAM
    changed = [i for i in range(len(snapshot)) if snapshot[i] != edited[i]]
    assert set(changed) <= {ram_at + address for address in edits}
    assert {a: edited[ram_at + a] for a in edits} == edits
    assert formats.machine_ram(formats.split_snapshot(edited).machine)[0x75F] == 7


@pytest.mark.parametrize(
    "snapshot, edits, message",
    [
        (synthetic_snapshot(synthetic_machine()), {0x800: 1}, "outside the 2 KiB"),
        (synthetic_snapshot(synthetic_machine()), {-1: 1}, "outside the 2 KiB"),
        (synthetic_snapshot(synthetic_machine()), {0x10: 256}, "not a byte"),
        (b"ROVUDI3\x00" + synthetic_snapshot(synthetic_machine())[8:], {}, "invalid magic"),
        (synthetic_snapshot(synthetic_machine())[:-1], {}, "announces"),
        (synthetic_snapshot(synthetic_machine())[:20], {}, "shorter than its header"),
        (synthetic_snapshot(synthetic_machine()[:-2]), {}, "must be 4458 bytes"),
    ],
    ids=["address-high", "address-negative", "value", "magic", "length", "header", "machine"],
)
def test_ram_edit_refusals(snapshot, edits, message):
    with pytest.raises(ValueError, match=message):
        formats.with_ram_bytes(snapshot, edits)


def test_chunk_walk_refuses_a_chunk_running_past_the_end():
    state = formats.start_state_from_machine(synthetic_machine())
    with pytest.raises(ValueError, match="RAM .* runs past the end"):
        list(formats.iter_chunks(state[:-1]))


# -- names, folders and the cache key ---------------------------------------


def test_level_names_run_through_eight_worlds_of_four_levels():
    assert len(levels.LEVEL_NAMES) == 32
    assert levels.LEVEL_NAMES[:5] == ("1-1", "1-2", "1-3", "1-4", "2-1")
    assert levels.LEVEL_NAMES[-1] == "8-4"
    assert len(set(levels.LEVEL_NAMES)) == 32


@pytest.mark.parametrize(
    "names, error, fragment",
    [
        (["9-1"], ValueError, "'9-1'"),
        (["1-5"], ValueError, "'1-5'"),
        (["1-1", "0-1"], ValueError, "'0-1'"),
        ([" 1-1"], ValueError, "' 1-1'"),
        (["11"], ValueError, "'11'"),
        ([""], ValueError, "''"),
        ("1-1", TypeError, "not '1-1'"),
        ([11], TypeError, "got 11"),
    ],
)
def test_bad_level_names_are_refused_before_anything_runs(names, error, fragment, tmp_path):
    # The image path does not exist: names are checked before it is read.
    missing = tmp_path / "no-image.nes"
    with pytest.raises(error, match=re.escape(fragment)):
        levels.level_start_states(missing, names)
    with pytest.raises(error, match=re.escape(fragment)):
        levels.write_level_catalog(missing, tmp_path / "catalog", names)
    assert not (tmp_path / "catalog").exists()


def test_catalog_folder_that_is_a_file_is_refused(tmp_path):
    target = tmp_path / "levels"
    target.write_bytes(b"keep me")
    with pytest.raises(NotADirectoryError, match="exists and is not a folder"):
        levels.write_level_catalog(tmp_path / "no-image.nes", target)
    assert target.read_bytes() == b"keep me"


def test_cached_states_need_the_image_itself(tmp_path):
    """The cache is keyed by the image's content: a copy rewritten in place
    with the same size and modification time is refused, not served."""
    if not os.environ.get("KVQ_ROM"):
        pytest.skip("KVQ_ROM is not set")
    image = tmp_path / "g.nes"
    image.write_bytes(pathlib.Path(os.environ["KVQ_ROM"]).read_bytes())
    levels.level_start_states(image, ["1-1"])
    stamp = image.stat()
    data = bytearray(image.read_bytes())
    data[-1] ^= 0xFF
    image.write_bytes(bytes(data))
    os.utime(image, ns=(stamp.st_atime_ns, stamp.st_mtime_ns))
    with pytest.raises(ValueError, match="not the supported game image"):
        levels.level_start_states(image, ["1-1"])


# -- with the game image -----------------------------------------------------


@pytest.fixture(scope="module")
def states():
    return levels.level_start_states(rom_path())


def level_numbers(name):
    world, level = (int(part) for part in name.split("-"))
    return world - 1, level - 1


def catalog_env(state_list, **options):
    return kvq._VeltoVecEnv(rom_path(), len(state_list), state_catalog_data=state_list, **options)


def start_every_lane(env):
    """Lane i from catalog entry i; returns the step arrays holding the
    game information of the first frame."""
    arrays = step_arrays(env)
    n = env.num_envs
    env.reset_masked_into(
        arrays["obs"], np.ones(n, np.bool_), np.arange(n, dtype=np.int32), [None] * n
    )
    env.info_into(**{name: arrays[name] for name, _ in INFO_FIELDS})
    return arrays


@pytest.fixture(scope="module")
def played(states):
    """All levels side by side: the information of the first frame, the
    game mode and the character's task there, then five seconds of running
    right with jumps, counted until the first life is lost."""
    env = catalog_env(
        list(states.values()), extra_info_ids=[AREA_TYPE_ID, GAME_MODE_ID, PLAYER_TASK_ID]
    )
    arrays = start_every_lane(env)
    first = {name: arrays[name].copy() for name, _ in INFO_FIELDS}
    extra = np.zeros(env.extra_info_shape(), np.int64)
    env.extra_info_into(extra)
    lives = arrays["lives"].copy()
    start_x = arrays["x_pos"].astype(np.int64)
    furthest = np.zeros(env.num_envs, np.int64)
    reward = np.zeros(env.num_envs)
    for step in range(75):
        arrays["actions"][:] = RIGHT | RUN | (JUMP if step % 8 < 4 else 0)
        env.step_into(**arrays)
        alive = arrays["lives"] == lives
        reward += np.where(alive, arrays["rewards"], 0)
        furthest = np.maximum(furthest, np.where(alive, arrays["x_pos"] - start_x, 0))
    return first, extra, furthest, reward


@pytest.mark.parametrize("index, name", list(enumerate(levels.LEVEL_NAMES)))
def test_each_level_loads_at_its_first_controllable_frame(played, index, name):
    first, extra, _, _ = played
    world, level = level_numbers(name)
    area_type, time_limit = openings()[name]
    got = {field: int(first[field][index]) for field in ("level_hi", "level_lo", "time", "lives")}
    assert got["level_hi"] == world and got["level_lo"] == level, (name, got)
    # The level's own area with its full time still on the clock, in a fresh
    # game (three lives: the counter reads 2).
    assert (int(extra[index][0]), got["time"], got["lives"]) == (area_type, time_limit, 2), name
    # Game mode "playing", and the character already obeys the controller.
    assert tuple(extra[index][1:]) == (1, 8), (name, "game mode, player task", extra[index])


@pytest.mark.parametrize("index, name", list(enumerate(levels.LEVEL_NAMES)))
def test_each_level_lets_the_character_run_and_score(played, index, name):
    _, _, furthest, reward = played
    assert furthest[index] >= 100, f"{name}: got only {furthest[index]} px to the right in 5 s"
    assert reward[index] >= 16, f"{name}: the screen scrolled for a reward of {reward[index]}"


def test_states_are_the_same_bytes_in_a_fresh_process_and_after_clearing(states, tmp_path):
    digest = hashlib.sha256(b"".join(states.values())).hexdigest()
    code = (
        "import hashlib, sys\n"
        "from korvoquestnes_vantra.levels import level_start_states\n"
        "print(hashlib.sha256(b''.join(level_start_states(sys.argv[1]).values())).hexdigest())\n"
    )
    fresh = subprocess.run(
        [sys.executable, "-c", code, rom_path()],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        check=True,
    )
    assert fresh.stdout.strip() == digest
    levels._clear_cache()
    assert levels.level_start_states(rom_path()) == states


def test_states_walk_as_chunks_in_the_writer_layout(states):
    for name, state in states.items():
        chunks = [(tag, len(data)) for tag, data in formats.iter_chunks(state)]
        assert chunks == [(tag, length) for tag, _, length in CHUNK_SOURCES], name


def test_repeated_calls_are_served_from_the_cache_in_the_order_asked(states, monkeypatch):
    def no_emulation(*args, **kwargs):
        raise AssertionError("a cached level was played again")

    levels.level_start_states(rom_path())
    monkeypatch.setattr(levels, "_LevelPlayer", no_emulation)
    picked = levels.level_start_states(rom_path(), ["8-4", "1-1", "8-4", "4-2"])
    assert list(picked) == ["8-4", "1-1", "4-2"]
    assert all(picked[name] == states[name] for name in picked)
    assert levels.level_start_states(rom_path(), []) == {}


def test_a_subset_made_alone_equals_the_same_levels_made_together(states):
    levels._clear_cache()
    alone = levels.level_start_states(rom_path(), ["7-2", "3-3"])
    assert list(alone) == ["7-2", "3-3"]
    assert alone == {name: states[name] for name in alone}


def test_catalog_files_hold_the_states_and_load(states, tmp_path):
    folder = tmp_path / "made" / "here"
    written = levels.write_level_catalog(rom_path(), folder)
    assert [p.name for p in written] == [f"{name}.state" for name in levels.LEVEL_NAMES]
    assert sorted(p.name for p in folder.iterdir()) == sorted(p.name for p in written)
    assert [p.read_bytes() for p in written] == list(states.values())

    env = catalog_env([p.read_bytes() for p in written])
    arrays = start_every_lane(env)
    expected = np.array([level_numbers(name) for name in levels.LEVEL_NAMES])
    np.testing.assert_array_equal(arrays["level_hi"], expected[:, 0])
    np.testing.assert_array_equal(arrays["level_lo"], expected[:, 1])

    # Writing again replaces files in place and leaves nothing else behind.
    written[0].write_bytes(b"stale")
    again = levels.write_level_catalog(rom_path(), str(folder), ["1-1"])
    assert again == [folder / "1-1.state"] and again[0].read_bytes() == states["1-1"]
    assert len(list(folder.iterdir())) == 32


def test_start_state_bytes_match_the_runner_for_the_same_console(tmp_path):
    """The runner writes both the machine payload and the start state of one
    console; the Python writer must turn the one into the other exactly."""
    runner = os.environ.get("KVQ_NROM_RUN")
    if not runner or not os.path.exists(runner):
        pytest.skip("KVQ_NROM_RUN is not set: the runner writes the reference bytes")
    script = bytearray(300)
    script[100:103] = bytes([0x08] * 3)  # Start: the run ends in play
    (tmp_path / "input.bin").write_bytes(script)
    subprocess.run(
        [
            runner,
            rom_path(),
            "--frames",
            "300",
            "--input",
            str(tmp_path / "input.bin"),
            "--save-state",
            str(tmp_path / "m.bin"),
            "--write-start-state",
            str(tmp_path / "s.state"),
        ],
        check=True,
    )
    machine = (tmp_path / "m.bin").read_bytes()
    assert formats.start_state_from_machine(machine) == (tmp_path / "s.state").read_bytes()
