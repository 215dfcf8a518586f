"""The Stable-Baselines3 adapter: SB3's own algorithm runs on it, and its
conventions (reset within the step, terminal observations, time-limit
flags, seeding) hold lane by lane against the plain VectorEnv."""

import os

import numpy as np
import pytest

pytest.importorskip("stable_baselines3", reason="Stable-Baselines3 is not installed")
pytest.importorskip("torch", reason="torch is not installed")

import korvoquestnes_vantra as kvq  # noqa: E402
from korvoquestnes_vantra.sb3 import SB3VecEnv  # noqa: E402

ROM = os.environ.get("KVQ_ROM")
pytestmark = pytest.mark.skipif(not ROM, reason="KVQ_ROM is not set")


def test_ppo_learns_on_the_lanes_without_a_transposing_wrapper():
    from stable_baselines3 import PPO
    from stable_baselines3.common.vec_env import VecTransposeImage

    env = SB3VecEnv(ROM, 4, resize_width=42, resize_height=42, num_threads=1)
    model = PPO("CnnPolicy", env, n_steps=16, batch_size=32, n_epochs=1, seed=0, device="cpu")
    assert not isinstance(model.get_env(), VecTransposeImage)
    model.learn(total_timesteps=128)
    assert model.num_timesteps >= 128
    env.close()


def test_conventions_match_the_vector_environment_lane_by_lane():
    options = dict(max_episode_steps=5, levels="all", sticky_action_prob=0.25)
    sb3 = SB3VecEnv(ROM, 3, **options)
    plain = kvq.VectorEnv(ROM, 3, autoreset_mode="same_step", **options)
    sb3.seed(7)
    obs = sb3.reset()
    expected, _ = plain.reset(seed=7)
    np.testing.assert_array_equal(obs, expected)
    rng = np.random.default_rng(0)
    ends = 0
    for _ in range(12):
        actions = rng.integers(0, 5, 3)
        sb3.step_async(actions)
        obs, rewards, dones, infos = sb3.step_wait()
        want, want_rewards, terminated, truncated, want_infos = plain.step(actions)
        np.testing.assert_array_equal(obs, want)
        np.testing.assert_array_equal(rewards, want_rewards)
        np.testing.assert_array_equal(dones, terminated | truncated)
        assert len(infos) == 3
        for lane, info in enumerate(infos):
            assert ("terminal_observation" in info) == bool(dones[lane])
            if dones[lane]:
                ends += 1
                np.testing.assert_array_equal(
                    info["terminal_observation"], want_infos["final_obs"][lane]
                )
                assert info["TimeLimit.truncated"] is True
                assert info["x_pos"] == want_infos["final_info"]["x_pos"][lane]
            else:
                assert info["x_pos"] == want_infos["x_pos"][lane]
    assert ends == 6


def test_the_rest_of_the_interface():
    env = SB3VecEnv(ROM, 2, render_mode="rgb_array")
    env.reset()
    assert env.get_attr("max_episode_steps") == [None, None]
    env.set_attr("max_episode_steps", 50)
    assert env.get_attr("max_episode_steps", indices=[1]) == [50]
    with pytest.raises(ValueError, match="share"):
        env.set_attr("max_episode_steps", 3, indices=[0])
    assert env.env_method("get_action_meanings", indices=0)[0][1] == "right"
    assert env.env_is_wrapped(object) == [False, False]
    assert env.render().shape == (448, 240, 3)  # the lanes tiled, as SB3 tiles them
    with pytest.raises(IndexError, match="lie in 0..1"):
        env.env_method("get_action_meanings", indices=[5])
    with pytest.raises(ValueError, match="a seed must be an int"):
        env.seed(-1)  # refused at once, not at the next reset
    env.reset()
    with pytest.raises(TypeError, match="sets autoreset_mode itself"):
        SB3VecEnv(ROM, 2, autoreset_mode="next_step")
