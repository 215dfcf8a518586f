"""A pickled environment continues exactly as the original: at any step,
with episodes ending and lanes waiting for their reset, in every autoreset
mode, through copy.deepcopy and pickle alike."""

import copy
import os
import pickle

import numpy as np
import pytest

import korvoquestnes_vantra as kvq

ROM = os.environ.get("KVQ_ROM")
pytestmark = pytest.mark.skipif(not ROM, reason="KVQ_ROM is not set")


def same_step(a, b, t):
    for x, y in zip(a[:4], b[:4]):
        np.testing.assert_array_equal(x, y, err_msg=f"step {t}")
    for name, values in a[4].items():
        if isinstance(values, np.ndarray) and values.dtype != object:
            np.testing.assert_array_equal(values, b[4][name], err_msg=f"step {t} {name}")


@pytest.mark.parametrize("mode", ["next_step", "same_step"])
def test_copies_made_along_the_way_continue_step_for_step(mode):
    # Lane 0 holds Right into the first enemy and loses its game over and
    # over; lane 1 plays at random with sticky actions and levels drawn.
    env = kvq.VectorEnv(
        ROM, 2, levels=["1-1", "1-2"], autoreset_mode=mode, seed=5, max_episode_steps=500,
        noop_reset_max=8,
    )
    env.reset()
    rng = np.random.default_rng(0)
    actions = np.stack([np.ones(800, np.int64), rng.integers(0, 5, 800)], axis=1)
    copies = []
    for t, a in enumerate(actions):
        result = env.step(a)
        if t in (3, 200) or (result[2][0] and len(copies) < 4):
            clone = pickle.loads(pickle.dumps(env)) if t % 2 else copy.deepcopy(env)
            copies.append((t, clone, []))
        for start, clone, _ in copies:
            if start < t:
                same_step(clone.step(a), result, f"{t} (copy from step {start})")
    assert len(copies) >= 4  # a copy at a game over was among them


def test_an_unstarted_environment_and_its_options_survive():
    env = kvq.VectorEnv(ROM, 3, actions="full", frame_skip=2, reward_clip=True, copy=False)
    clone = pickle.loads(pickle.dumps(env))
    assert clone.single_action_space.n == 36 and clone.core.frame_skip == 2
    assert clone.reward_clip and clone.copy is False
    for e in (env, clone):
        e.reset(seed=1)
    same_step(env.step(np.zeros(3, np.int64)), clone.step(np.zeros(3, np.int64)), 0)


def test_single_env_pickles_too():
    env = kvq.SingleEnv(ROM, seed=2)
    env.reset()
    for _ in range(5):
        env.step(1)
    clone = pickle.loads(pickle.dumps(env))
    for _ in range(20):
        a, b = env.step(3), clone.step(3)
        np.testing.assert_array_equal(a[0], b[0])
        assert a[1:] == b[1:]
