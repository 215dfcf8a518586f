"""The one-lane gymnasium.Env view: Gymnasium's environment checker, made
directly and through gymnasium.make, episode ends, and agreement with the
vector environment it is built on."""

import warnings

import gymnasium as gym
import numpy as np
import pytest
from gymnasium.utils.env_checker import check_env
from vec_env_kit import INFO_FIELDS, rom_path

import korvoquestnes_vantra as kvq
from korvoquestnes_vantra.vector_env import LANE_INFO_FIELDS

# Power-on starts on the title screen: Start begins a game, Right walks into
# the first enemy until the game is over.
TITLE_TABLE = [0x00, 0x08, 0x80]
NOOP, PRESS_START, HOLD_RIGHT = range(3)

try:
    from korvoquestnes_vantra import levels  # noqa: F401

    HAVE_LEVELS = True
except ModuleNotFoundError:
    HAVE_LEVELS = False

# What check_env says about any environment built without gymnasium.make, or
# handed over wrapped; anything else is a finding.
EXPECTED_WARNINGS = ("Not able to test alternative render modes", "is different from the unwrapped")


def checked(env):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        check_env(env)
    found = [
        str(w.message) for w in caught if not any(e in str(w.message) for e in EXPECTED_WARNINGS)
    ]
    assert not found, found


class TestChecker:
    @pytest.mark.parametrize("render_mode", [None, "rgb_array"])
    def test_unwrapped(self, render_mode):
        checked(kvq.SingleEnv(rom_path(), render_mode=render_mode))

    def test_made(self):
        env = gym.make(kvq.ENV_ID, rom=rom_path())
        assert isinstance(env.unwrapped, kvq.SingleEnv)
        checked(env)
        checked(env.unwrapped)

    def test_options_reach_the_lane(self):
        env = kvq.SingleEnv(
            rom_path(),
            actions="full",
            frame_stack=1,
            grayscale=False,
            sticky_action_prob=0.25,
            noop_reset_max=8,
            levels="power_on",
        )
        assert env.observation_space.shape == (3, 84, 84)
        assert env.action_space == gym.spaces.Discrete(36)
        checked(env)


def test_episode_ends_with_the_game_and_needs_a_reset():
    env = kvq.SingleEnv(
        rom_path(), actions=TITLE_TABLE, levels="power_on", sticky_action_prob=0.0
    )
    with pytest.raises(RuntimeError, match="call reset"):
        env.step(NOOP)
    obs, info = env.reset(seed=0)
    assert set(info) == {name for name, _ in INFO_FIELDS}
    assert all(type(v) is int for v in info.values())
    for step in range(1000):
        action = PRESS_START if step == 10 else (HOLD_RIGHT if step > 12 else NOOP)
        obs, reward, terminated, truncated, info = env.step(action)
        assert type(reward) is float and type(terminated) is bool and type(truncated) is bool
        if terminated:
            break
    assert terminated and not truncated and info["lives"] == -1
    with pytest.raises(RuntimeError, match="episode has ended"):
        env.step(NOOP)
    again, _ = env.reset()
    assert obs.shape == again.shape == env.observation_space.shape
    env.step(NOOP)


def test_step_limit_truncates():
    env = kvq.SingleEnv(rom_path(), max_episode_steps=3, levels="power_on")
    env.reset(seed=0)
    flags = [env.step(0)[2:4] for _ in range(3)]
    assert flags == [(False, False), (False, False), (False, True)]
    with pytest.raises(RuntimeError, match="episode has ended"):
        env.step(0)


def test_same_lane_as_the_vector_environment():
    options = {
        "actions": TITLE_TABLE,
        "levels": "power_on",
        "sticky_action_prob": 0.3,
        "noop_reset_max": 12,
        "extra_info_ids": [2, 16],
    }
    single = kvq.SingleEnv(rom_path(), **options)
    vector = kvq.VectorEnv(rom_path(), 1, **options)
    obs, info = single.reset(seed=9)
    vobs, vinfo = vector.reset(seed=9)
    np.testing.assert_array_equal(obs, vobs[0])
    assert len(info["enemy_active"]) == 6 and isinstance(info["y_pos"], int)
    rng = np.random.default_rng(3)
    for step in range(200):
        action = PRESS_START if step == 15 else int(rng.choice([NOOP, HOLD_RIGHT]))
        obs, reward, *_, info = single.step(action)
        vobs, vreward, *_, vinfo = vector.step(np.array([action]))
        np.testing.assert_array_equal(obs, vobs[0])
        assert reward == vreward[0]
        lane_fields = {name for name, _ in LANE_INFO_FIELDS}
        for name, values in vinfo.items():
            if not name.startswith("_") and name not in lane_fields:
                assert info[name] == values[0].tolist(), name


@pytest.mark.skipif(
    not HAVE_LEVELS, reason="korvoquestnes_vantra.levels is not part of this installation"
)
def test_level_option():
    env = kvq.SingleEnv(rom_path(), levels="all")
    _, info = env.reset(seed=0, options={"level": "4-2"})
    assert (info["level_hi"], info["level_lo"]) == (3, 1)
    _, info = env.reset(options={"level": "1-1"})
    assert (info["level_hi"], info["level_lo"]) == (0, 0)
    with pytest.raises(ValueError, match="level '9-9' is not among"):
        env.reset(options={"level": "9-9"})


def test_render_and_bad_arguments():
    env = kvq.SingleEnv(rom_path(), render_mode="rgb_array", levels="power_on")
    env.reset(seed=0)
    frame = env.render()
    assert frame.shape == (224, 240, 3) and frame.dtype == np.uint8
    with pytest.raises(ValueError, match=r"action must be an int in 0..4, got 5"):
        env.step(5)
    with pytest.raises(ValueError, match="unknown reset options"):
        env.reset(options={"level_name": "1-1"})
    with pytest.raises(ValueError, match="a seed must be an int from 0 to"):
        env.reset(seed=[1])
    for reserved in ("num_envs", "autoreset_mode", "copy"):
        with pytest.raises(TypeError, match=reserved):
            kvq.SingleEnv(rom_path(), **{reserved: 1})
    env.close()
    env.close()
