"""Shared pieces of the extension-module tests: building environments from
the game image named by KVQ_ROM, the caller-owned arrays of each method, a
policy that plays, and a picture of everything a refused call must leave
alone."""

import os
import subprocess

import numpy as np
import pytest

import korvoquestnes_vantra as kvq

# Controller bits.
RIGHT = 0x80
JUMP = 0x01

INFO_FIELDS = (
    ("x_pos", np.uint16),
    ("coins", np.uint8),
    ("level_hi", np.int16),
    ("level_lo", np.int16),
    ("lives", np.int16),
    ("score", np.uint32),
    ("scrolling", np.int16),
    ("time", np.uint16),
    ("xscroll_hi", np.uint8),
    ("xscroll_lo", np.uint8),
)


def rom_path():
    path = os.environ.get("KVQ_ROM")
    if not path:
        pytest.skip("KVQ_ROM is not set: these tests need the game image")
    return path


def make_env(num_envs=3, **options):
    return kvq._VeltoVecEnv(rom_path(), num_envs, **options)


def info_arrays(n):
    return {name: np.zeros(n, dtype) for name, dtype in INFO_FIELDS}


def step_arrays(env):
    """The fifteen step_into arguments, in signature order."""
    n = env.num_envs
    arrays = {
        "actions": np.zeros(n, np.uint8),
        "obs": np.zeros(env.obs_shape(), np.uint8),
        "rewards": np.zeros(n, np.float32),
        "terminated": np.zeros(n, np.bool_),
        "truncated": np.zeros(n, np.bool_),
    }
    arrays.update(info_arrays(n))
    return arrays


def playing_actions(rng, n):
    """Right held most of the time, jumping now and then, sometimes anything."""
    held = RIGHT | np.where(rng.random(n) < 0.5, JUMP, 0)
    anything = rng.integers(0, 256, n)
    return np.where(rng.random(n) < 0.85, held, anything).astype(np.uint8)


def lanes_picture(env):
    """Everything of the lanes that Python can see."""
    n = env.num_envs
    return (
        [env._debug_ram(i) for i in range(n)],
        [env._debug_oam(i) for i in range(n)],
        env.active_state_indices(),
        env.last_noop_reset_counts(),
    )


def arrays_picture(arrays):
    return {name: np.array(a, copy=True) for name, a in arrays.items() if isinstance(a, np.ndarray)}


def assert_arrays_equal(before, arrays):
    for name, copy in before.items():
        np.testing.assert_array_equal(arrays[name], copy, err_msg=name)


def pending_env(**options):
    """An environment whose lane 0 has just ended its episode at the last
    step (pending reset), reached in a few steps: lane 0 is played to a game
    over once, a snapshot taken one step before the end is restored, and that
    last step is taken again."""
    env = make_env(num_envs=2, **options)
    arrays = step_arrays(env)
    env.reset_into(arrays["obs"])
    rng = np.random.default_rng(11)
    both = np.ones(2, np.bool_)
    before_end = None
    for _ in range(20000):
        before_end = env.capture_snapshots(arrays["obs"], both)
        actions = playing_actions(rng, 2)
        arrays["actions"][:] = actions
        env.step_into(**arrays)
        if arrays["terminated"][0]:
            break
        if arrays["terminated"][1]:
            env.reset_masked_into(
                arrays["obs"], np.array([False, True]), np.full(2, -1, np.int32), [None, None]
            )
    assert arrays["terminated"][0], "lane 0 never reached a game over"
    env.reset_mixed_into(arrays["obs"], both, np.full(2, -1, np.int32), [None, None], before_end)
    arrays["actions"][:] = actions
    env.step_into(**arrays)
    assert arrays["terminated"][0]
    return env, arrays


def start_state(tmp_path, frames=200):
    """A start state written by nrom-run after `frames` frames without input."""
    runner = os.environ.get("KVQ_NROM_RUN")
    if not runner or not os.path.exists(runner):
        pytest.skip("KVQ_NROM_RUN is not set: start states are written by nrom-run")
    out = tmp_path / f"start-{frames}.state"
    subprocess.run(
        [runner, rom_path(), "--frames", str(frames), "--write-start-state", str(out)], check=True
    )
    return out.read_bytes()
