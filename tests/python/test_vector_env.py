"""The Gymnasium vector environment: autoreset in both modes, the info
convention, the step limit, seeding, levels, registration, rendering and the
argument checks."""

import gymnasium as gym
import numpy as np
import pytest
from gymnasium.vector import AutoresetMode
from vec_env_kit import INFO_FIELDS, rom_path, start_state
from korvoquestnes_vantra.vector_env import LANE_INFO_FIELDS

import korvoquestnes_vantra as kvq
from korvoquestnes_vantra.actions import controller_byte, describe

START = 0x08
RIGHT = 0x80
# Power-on lanes sit on the title screen until Start; one press begins a game
# that holding Right loses in a few hundred steps (three lives at the first
# enemy).
TITLE_TABLE = [0x00, START, RIGHT, RIGHT | 0x01]
NOOP, PRESS_START, HOLD_RIGHT, RIGHT_JUMP = range(4)

try:
    from korvoquestnes_vantra import levels  # noqa: F401

    HAVE_LEVELS = True
except ModuleNotFoundError:
    HAVE_LEVELS = False
needs_levels = pytest.mark.skipif(
    not HAVE_LEVELS, reason="korvoquestnes_vantra.levels is not part of this installation"
)


def make(num_envs=4, **kwargs):
    kwargs.setdefault("levels", "power_on")
    kwargs.setdefault("actions", TITLE_TABLE)
    # The scripted episodes need every action taken as given.
    kwargs.setdefault("sticky_action_prob", 0.0)
    return kvq.VectorEnv(rom_path(), num_envs, **kwargs)


def scripted(lane, episode_step):
    """Lanes 0, 1, 3, 4, ... start a game at a lane-dependent moment and hold
    Right; every third lane stays on the title screen for good."""
    if lane % 3 == 2:
        return NOOP
    press = 10 + 4 * lane
    if episode_step == press:
        return PRESS_START
    return HOLD_RIGHT if episode_step > press + 2 else NOOP


def digest(obs):
    return hash(obs.tobytes())


def run_scripted(mode, num_envs=5, steps=900, **kwargs):
    """Plays the scripted policy; returns the per-lane list of episodes (each
    a list of (obs digest, reward, info row) after each acted step), the
    reset observations and every raw step result."""
    env = make(num_envs, autoreset_mode=mode, **kwargs)
    obs, infos = env.reset(seed=5)
    reset_obs = obs.copy()
    reset_info = {name: infos[name].copy() for name, _ in INFO_FIELDS}
    episodes = [[[]] for _ in range(num_envs)]
    counters = np.zeros(num_envs, np.int64)
    restarting = np.zeros(num_envs, np.bool_)
    results = []
    for _ in range(steps):
        actions = np.array([scripted(i, counters[i]) for i in range(num_envs)])
        obs, rewards, terminated, truncated, infos = env.step(actions)
        results.append((obs, rewards, terminated, truncated, infos))
        for lane in range(num_envs):
            if restarting[lane]:
                # next-step mode: this step only reset the lane
                counters[lane] = 0
                episodes[lane].append([])
                continue
            counters[lane] += 1
            row = tuple(int(infos[name][lane]) for name, _ in INFO_FIELDS)
            if mode == "same_step" and (terminated[lane] or truncated[lane]):
                final = infos["final_obs"][lane]
                row = tuple(int(infos["final_info"][name][lane]) for name, _ in INFO_FIELDS)
                episodes[lane][-1].append((digest(final), float(rewards[lane]), row))
                counters[lane] = 0
                episodes[lane].append([])
                continue
            episodes[lane][-1].append((digest(obs[lane]), float(rewards[lane]), row))
        restarting = (terminated | truncated) if mode == "next_step" else restarting
    return env, episodes, reset_obs, reset_info, results


class TestAutoreset:
    def test_next_step_returns_the_reset_lane_without_acting(self):
        env, episodes, reset_obs, reset_info, results = run_scripted("next_step")
        assert env.metadata["autoreset_mode"] is AutoresetMode.NEXT_STEP
        ends = 0
        for t in range(len(results) - 1):
            _, _, terminated, truncated, _ = results[t]
            assert not truncated.any()
            obs, rewards, term_next, trunc_next, infos = results[t + 1]
            for lane in np.flatnonzero(terminated):
                ends += 1
                assert results[t][4]["lives"][lane] == -1
                # the reset observation, as the first reset gave it, whatever
                # action the lane was handed
                np.testing.assert_array_equal(obs[lane], reset_obs[lane])
                assert rewards[lane] == 0.0
                assert not term_next[lane] and not trunc_next[lane]
                for name, _ in INFO_FIELDS:
                    assert infos[name][lane] == reset_info[name][lane], name
                    assert infos["_" + name].all()
        assert ends >= 4, "too few lanes reached a game over"
        self.assert_episodes_repeat(episodes)

    def test_same_step_reports_the_final_step_and_returns_the_reset(self):
        env, episodes, reset_obs, reset_info, results = run_scripted("same_step")
        assert env.metadata["autoreset_mode"] is AutoresetMode.SAME_STEP
        ends = 0
        for obs, _, terminated, truncated, infos in results:
            ended = terminated | truncated
            if not ended.any():
                assert "final_obs" not in infos and "final_info" not in infos
                continue
            ends += int(ended.sum())
            np.testing.assert_array_equal(infos["_final_obs"], ended)
            np.testing.assert_array_equal(infos["_final_info"], ended)
            for lane in range(env.num_envs):
                if ended[lane]:
                    assert infos["final_info"]["lives"][lane] == -1
                    assert infos["final_info"]["_lives"][lane]
                    assert not np.array_equal(infos["final_obs"][lane], reset_obs[lane])
                    np.testing.assert_array_equal(obs[lane], reset_obs[lane])
                    for name, _ in INFO_FIELDS:
                        assert infos[name][lane] == reset_info[name][lane], name
                else:
                    assert infos["final_obs"][lane] is None
                    assert not infos["final_info"]["_x_pos"][lane]
        assert ends >= 4, "too few lanes reached a game over"
        self.assert_episodes_repeat(episodes)

    def test_both_modes_play_the_same_episodes(self):
        _, next_step, *_ = run_scripted("next_step", steps=700)
        _, same_step, *_ = run_scripted("same_step", steps=700)
        for lane in range(len(next_step)):
            assert next_step[lane][0] == same_step[lane][0], f"lane {lane}"

    def test_disabled_refuses_to_step_until_reset(self):
        env = make(2, autoreset_mode=AutoresetMode.DISABLED, max_episode_steps=3)
        env.reset(seed=0)
        for _ in range(3):
            *_, truncated, _ = env.step(np.zeros(2, np.int64))
        assert truncated.all()
        with pytest.raises(RuntimeError, match=r"lanes \[0, 1\] ended their episodes"):
            env.step(np.zeros(2, np.int64))
        env.reset(options={"reset_mask": np.array([True, False])})
        with pytest.raises(RuntimeError, match=r"lanes \[1\] ended"):
            env.step(np.zeros(2, np.int64))
        env.reset(options={"reset_mask": np.array([False, True])})
        env.step(np.zeros(2, np.int64))

    @staticmethod
    def assert_episodes_repeat(episodes):
        """Every power-on episode of a lane is the same game: the episode
        after an autoreset starts exactly where the first one did."""
        for lane, runs in enumerate(episodes):
            finished = runs[:-1]
            if lane % 3 == 2:
                assert not finished, "a lane on the title screen ended"
                continue
            assert finished, f"lane {lane} never ended"
            first = finished[0]
            assert first[-1][2][4] == -1, "an episode ended without a game over"  # lives
            for other in finished[1:]:
                assert other == first, f"lane {lane} played a different episode"
            later = runs[-1]
            assert later == first[: len(later)], f"lane {lane} diverged in its last episode"


class TestInfos:
    def test_step_and_reset_infos_follow_the_vector_convention(self):
        env = make(3, extra_info_ids=[16, 2])
        _, infos = env.reset(seed=1)
        fields = [name for name, _ in INFO_FIELDS + LANE_INFO_FIELDS]
        extra = ["enemy_active", "y_pos"]
        assert set(infos) == {k for name in fields + extra for k in (name, "_" + name)}
        for name, dtype in INFO_FIELDS + LANE_INFO_FIELDS:
            assert infos[name].dtype == dtype and infos[name].shape == (3,)
            assert infos["_" + name].dtype == np.bool_ and infos["_" + name].all()
        assert infos["enemy_active"].shape == (3, 6) and infos["y_pos"].shape == (3,)

        for _ in range(20):
            _, rewards, terminated, truncated, infos = env.step(np.full(3, PRESS_START))
        assert rewards.dtype == np.float32 and rewards.shape == (3,)
        assert terminated.dtype == truncated.dtype == np.bool_
        # the arrays are what the module reports for the lanes
        own = {name: np.zeros(3, dtype) for name, dtype in INFO_FIELDS}
        env.core.info_into(**own)
        for name, values in own.items():
            np.testing.assert_array_equal(infos[name], values, err_msg=name)
        row = np.zeros(env.core.extra_info_shape(), np.int64)
        env.core.extra_info_into(row)
        np.testing.assert_array_equal(infos["enemy_active"], row[:, :6])
        np.testing.assert_array_equal(infos["y_pos"], row[:, 6])

    def test_masked_reset_marks_the_reset_lanes(self):
        env = make(3)
        env.reset(seed=1)
        for _ in range(30):
            before, *_ = env.step(np.array([PRESS_START, HOLD_RIGHT, NOOP]))
        mask = np.array([False, True, False])
        obs, infos = env.reset(options={"reset_mask": mask})
        for name, _ in INFO_FIELDS:
            np.testing.assert_array_equal(infos["_" + name], mask)
        np.testing.assert_array_equal(obs[~mask], before[~mask])
        assert (obs[1] == obs[1][:1]).all(), "the reset lane's stack is not fresh"

    @pytest.mark.parametrize("copy", [True, False])
    def test_copy_flag(self, copy):
        env = make(2, copy=copy)
        obs0, _ = env.reset(seed=0)
        kept = obs0.copy()
        obs1, rew1, term1, trunc1, info1 = env.step(np.full(2, PRESS_START))
        obs2, rew2, term2, trunc2, info2 = env.step(np.full(2, NOOP))
        pairs = [
            (obs1, obs2),
            (rew1, rew2),
            (term1, term2),
            (trunc1, trunc2),
            (info1["x_pos"], info2["x_pos"]),
        ]
        for first, second in pairs:
            assert (first is second) is (not copy)
            assert np.shares_memory(first, second) is (not copy)
        if copy:
            np.testing.assert_array_equal(obs0, kept)


class TestStepLimit:
    def test_limit_truncates_and_counts_from_each_reset(self):
        env = make(3, max_episode_steps=5)
        reset_obs, _ = env.reset(seed=2)
        idle = np.zeros(3, np.int64)
        for step in range(1, 5):
            _, _, terminated, truncated, _ = env.step(idle)
            assert not truncated.any() and not terminated.any(), step
        # lane 2 starts over two steps before the limit
        env.reset(options={"reset_mask": np.array([False, False, True])})
        _, _, terminated, truncated, _ = env.step(idle)
        np.testing.assert_array_equal(truncated, [True, True, False])
        assert not terminated.any()
        obs, rewards, terminated, truncated, _ = env.step(idle)
        np.testing.assert_array_equal(obs[:2], reset_obs[:2])
        assert not truncated.any() and not rewards[:2].any()
        for _ in range(3):
            _, _, _, truncated, _ = env.step(idle)
        np.testing.assert_array_equal(truncated, [False, False, True])
        for _ in range(2):
            _, _, _, truncated, _ = env.step(idle)
        np.testing.assert_array_equal(truncated, [True, True, False])

    def test_limit_in_same_step_mode(self):
        env = make(2, max_episode_steps=4, autoreset_mode="same_step")
        reset_obs, _ = env.reset(seed=2)
        for step in range(1, 13):
            obs, _, _, truncated, infos = env.step(np.zeros(2, np.int64))
            assert truncated.all() == truncated.any() == (step % 4 == 0), step
            if step % 4 == 0:
                np.testing.assert_array_equal(obs, reset_obs)
                assert infos["_final_obs"].all()
                assert infos["final_obs"][0].shape == reset_obs[0].shape


def seeded_run(seed, construct_seed=None, steps=250):
    env = make(
        4, seed=construct_seed, sticky_action_prob=0.25, noop_reset_max=20, max_episode_steps=120
    )
    obs, _ = env.reset(seed=seed)
    policy = np.random.default_rng(0)
    record = [obs, env.core.last_noop_reset_counts()]
    for step in range(steps):
        actions = policy.integers(HOLD_RIGHT, RIGHT_JUMP + 1, 4)
        if step % 120 in (20, 21):
            actions[:] = PRESS_START
        obs, rewards, terminated, truncated, infos = env.step(actions)
        record += [obs, rewards, terminated, truncated, infos["x_pos"], infos["time"]]
    return record


def same(a, b):
    return all(np.array_equal(x, y) for x, y in zip(a, b, strict=True))


class TestSeeding:
    def test_same_seed_same_trajectories_and_different_seeds_differ(self):
        first = seeded_run(7)
        assert same(first, seeded_run(7))
        assert same(first, seeded_run(None, construct_seed=7))
        assert not same(first, seeded_run(8))

    def test_int_seed_gives_lane_seeds_in_order(self):
        env = make(3, noop_reset_max=1000)
        env.reset(seed=40)
        counts = env.core.last_noop_reset_counts()
        for lane in range(3):
            env.reset(seed=[None] * lane + [40 + lane] + [None] * (2 - lane))
            assert env.core.last_noop_reset_counts()[lane] == counts[lane]
        # the construction seed serves the first unseeded reset only
        env = make(3, noop_reset_max=1000, seed=40)
        env.reset()
        assert env.core.last_noop_reset_counts() == counts
        env.reset()
        assert env.core.last_noop_reset_counts() != counts


@needs_levels
class TestLevels:
    def test_default_start_is_the_first_level_in_play(self):
        env = kvq.VectorEnv(rom_path(), 2)
        assert env.levels == ("1-1",)
        _, infos = env.reset(seed=0)
        assert (infos["level_hi"] == 0).all() and (infos["level_lo"] == 0).all()
        assert (infos["lives"] >= 0).all()
        right = np.ones(2, np.int64)  # Right in the right_only set
        for _ in range(600):
            _, _, terminated, _, infos = env.step(right)
            if terminated.any():
                break
        assert terminated.all() and (infos["lives"] == -1).all(), "holding Right never lost"

    def test_levels_are_drawn_per_lane_from_a_seeded_generator(self):
        env = kvq.VectorEnv(rom_path(), 8, levels="all")
        assert len(env.levels) == 32
        _, infos = env.reset(seed=3)
        first = env.core.active_state_indices()
        started = [env.levels[i] for i in first]
        for lane, name in enumerate(started):
            world, level = (int(p) for p in name.split("-"))
            assert infos["level_hi"][lane] == world - 1
            assert infos["level_lo"][lane] == level - 1
        assert len(set(started)) > 1
        env.reset(seed=3)
        assert env.core.active_state_indices() == first
        env.reset(seed=4)
        assert env.core.active_state_indices() != first

    def test_reset_option_picks_levels(self):
        env = kvq.VectorEnv(rom_path(), 3, levels=["1-1", "4-2", "8-4"])
        _, infos = env.reset(seed=0, options={"levels": ["8-4", None, "4-2"]})
        assert infos["level_hi"][0] == 7 and infos["level_lo"][0] == 3
        assert infos["level_hi"][2] == 3 and infos["level_lo"][2] == 1
        _, infos = env.reset(options={"levels": "4-2", "reset_mask": np.array([1, 0, 0], bool)})
        assert infos["level_hi"][0] == 3
        with pytest.raises(ValueError, match="level '2-1' is not among this environment's levels"):
            env.reset(options={"levels": "2-1"})
        with pytest.raises(ValueError, match="one name .or None. per lane"):
            env.reset(options={"levels": ["1-1"]})

    def test_bad_level_names(self):
        with pytest.raises(ValueError, match="unknown level '9-1'"):
            kvq.VectorEnv(rom_path(), 1, levels=["1-1", "9-1"])
        with pytest.raises(ValueError, match="names '1-1' twice"):
            kvq.VectorEnv(rom_path(), 1, levels=["1-1", "1-1"])
        with pytest.raises(ValueError, match="at least one level"):
            kvq.VectorEnv(rom_path(), 1, levels=[])


class TestOwnCatalog:
    """Start states of the caller's own (here: the title demo at two moments,
    the later one scrolling the screen from its first frame)."""

    @pytest.fixture
    def catalog(self, tmp_path):
        return {
            "state_catalog_data": [start_state(tmp_path, 700), start_state(tmp_path, 300)],
            "state_catalog_names": ["scrolling", "still"],
        }

    @pytest.mark.parametrize("mode", ["next_step", "same_step"])
    def test_restarted_lanes_earn_nothing_and_start_over(self, catalog, mode):
        env = make(2, levels=None, max_episode_steps=1, autoreset_mode=mode, **catalog)
        assert env.levels == ("scrolling",)
        reset_obs, _ = env.reset(seed=0)
        first = None
        for step in range(6):
            obs, rewards, terminated, truncated, infos = env.step(np.full(2, HOLD_RIGHT))
            if mode == "next_step" and step % 2:
                np.testing.assert_array_equal(obs, reset_obs)
                assert not rewards.any() and not truncated.any() and not terminated.any()
                continue
            assert truncated.all() and (rewards > 0).all()
            final = np.stack(infos["final_obs"]) if mode == "same_step" else obs
            if first is None:
                first = final.copy(), rewards.copy()
            np.testing.assert_array_equal(final, first[0])
            np.testing.assert_array_equal(rewards, first[1])
            if mode == "same_step":
                np.testing.assert_array_equal(obs, reset_obs)

    def test_levels_name_catalog_entries(self, catalog):
        env = make(6, levels="all", **catalog)
        assert env.levels == ("scrolling", "still")
        env.reset(seed=1)
        drawn = env.core.active_state_indices()
        assert set(drawn) == {0, 1}
        # a refused reset leaves the construction seed for the next one
        seeded = make(6, levels="all", seed=1, **catalog)
        with pytest.raises(ValueError, match="level 'moving' is not among"):
            seeded.reset(options={"levels": [None] * 5 + ["moving"]})
        seeded.reset()
        assert seeded.core.active_state_indices() == drawn
        env.reset(options={"levels": "still"})
        assert env.core.active_state_indices() == [1] * 6
        assert make(1, levels=["still"], **catalog).levels == ("still",)
        with pytest.raises(ValueError, match="unknown level 'moving'; the catalog entries are"):
            make(1, levels=["moving"], **catalog)
        with pytest.raises(ValueError, match="cannot be combined with state_catalog_data"):
            make(1, levels="power_on", **catalog)


def test_actions_reach_the_lanes_as_their_controller_bytes():
    """Index k of a table steps the lanes exactly as byte table[k] does when
    handed to the module directly."""
    table = [0x00, START, RIGHT, RIGHT | 0x01, 0x40]
    env = make(2, actions=table)
    raw = kvq._VeltoVecEnv(rom_path(), 2, **{**kvq.STANDARD, "sticky_action_prob": 0.0})
    obs, _ = env.reset(seed=0)
    raw_obs = np.zeros(raw.obs_shape(), np.uint8)
    raw.reset_into(raw_obs)
    np.testing.assert_array_equal(obs, raw_obs)
    arrays = [
        np.zeros(2, np.uint8),
        raw_obs,
        np.zeros(2, np.float32),
        np.zeros(2, bool),
        np.zeros(2, bool),
    ] + [np.zeros(2, dtype) for _, dtype in INFO_FIELDS]
    rng = np.random.default_rng(1)
    without_start = np.array([0, 2, 3, 4])
    for step in range(150):
        index = np.full(2, 1) if step == 12 else without_start[rng.integers(0, 4, 2)]
        obs, rewards, *_ = env.step(index)
        arrays[0][:] = np.array(table, np.uint8)[index]
        raw.step_into(*arrays)
        np.testing.assert_array_equal(obs, raw_obs)
        np.testing.assert_array_equal(rewards, arrays[2])


def test_action_sets():
    assert kvq.RIGHT_ONLY == (0, 0x80, 0x81, 0x82, 0x83)
    assert kvq.BASIC == kvq.RIGHT_ONLY + (0x01, 0x40)
    full = kvq.FULL
    assert len(full) == len(set(full)) == 36 and full[0] == 0
    assert set(kvq.BASIC) <= set(full)
    for byte in full:
        assert not (byte & 0xC0 == 0xC0 or byte & 0x30 == 0x30 or byte & 0x0C)
    assert kvq.ACTION_SETS == {"right_only": kvq.RIGHT_ONLY, "basic": kvq.BASIC, "full": full}
    assert controller_byte("right", "a") == 0x81 and describe(0x81) == "right+A"
    assert describe(0) == "noop"


def test_spaces_follow_the_action_set_and_the_module_options():
    env = make(2, actions="full")
    assert env.single_action_space == gym.spaces.Discrete(36)
    assert env.action_space == gym.spaces.MultiDiscrete([36, 36])
    np.testing.assert_array_equal(env.action_table, kvq.FULL)
    env = make(3, frame_stack=2, grayscale=False, resize_width=64, resize_height=48)
    assert env.single_observation_space == gym.spaces.Box(0, 255, (6, 48, 64), np.uint8)
    assert env.observation_space.shape == (3, 6, 48, 64)
    obs, _ = env.reset(seed=0)
    assert obs in env.observation_space
    obs, *_ = env.step(env.action_space.sample())
    assert obs in env.observation_space


def test_make_vec_and_make():
    env = gym.make_vec(kvq.ENV_ID, num_envs=3, rom=rom_path(), levels="power_on", frame_stack=2)
    assert isinstance(env, kvq.VectorEnv) and env.num_envs == 3
    assert env.spec.id == kvq.ENV_ID
    assert env.single_observation_space.shape == (2, 84, 84)
    env.reset(seed=0)
    env.step(env.action_space.sample())
    env.close()
    with pytest.raises(RuntimeError, match="closed"):
        env.step(np.zeros(3, np.int64))
    sync = gym.make_vec(
        kvq.ENV_ID, num_envs=2, vectorization_mode="sync", rom=rom_path(), levels="power_on"
    )
    obs, _ = sync.reset(seed=0)
    assert obs.shape == (2, 4, 84, 84)
    sync.close()


@pytest.mark.parametrize("mode", ["next_step", "same_step"])
def test_occasional_renders_change_nothing_but_show_the_same_pictures(mode):
    """Rendering now and then (the lanes move between consoles that draw RGB
    and consoles that do not) keeps every step equal to an environment that
    never renders, and every picture equal to one that renders always."""
    def make_env():
        return make(
            3, levels="all", actions="full", max_episode_steps=40, autoreset_mode=mode,
            render_mode="rgb_array", seed=4,
        )

    sometimes, never, always = make_env(), make_env(), make_env()
    for env in (sometimes, never, always):
        env.reset()
    rng = np.random.default_rng(2)
    for t in range(240):
        actions = rng.integers(0, 36, 3)
        a, b = sometimes.step(actions), never.step(actions)
        for x, y in zip(a[:4], b[:4]):
            np.testing.assert_array_equal(x, y, err_msg=f"step {t}")
        np.testing.assert_array_equal(a[4]["x_pos"], b[4]["x_pos"])
        always.step(actions)
        pictures = always.render()
        if t % 7 in (0, 1):
            for p, q in zip(sometimes.render(), pictures):
                np.testing.assert_array_equal(p, q, err_msg=f"step {t}")


def test_render():
    env = make(2, render_mode="rgb_array")
    env.reset(seed=0)
    frames = env.render()
    assert isinstance(frames, tuple) and len(frames) == 2
    assert all(f.shape == (224, 240, 3) and f.dtype == np.uint8 for f in frames)
    assert frames[0].any()
    for _ in range(15):
        env.step(np.full(2, PRESS_START))
    assert not np.array_equal(np.stack(env.render()), np.stack(frames))
    quiet = make(1)
    quiet.reset(seed=0)
    with pytest.warns(UserWarning, match="render_mode='rgb_array'"):
        assert quiet.render() is None


class TestBadArguments:
    def test_no_rom(self, monkeypatch):
        monkeypatch.delenv("KVQ_ROM", raising=False)
        with pytest.raises(ValueError, match="no game image: pass rom=.* or set KVQ_ROM"):
            kvq.VectorEnv()
        with pytest.raises(ValueError, match="no game image"):
            kvq.SingleEnv()

    @pytest.mark.parametrize(
        "kwargs, error, message",
        [
            (
                {"actions": "everything"},
                ValueError,
                "unknown action set 'everything'; choose one of",
            ),
            ({"actions": []}, ValueError, "at least one entry"),
            ({"actions": [0, 256]}, ValueError, "entry 1 must lie in 0..255, got 256"),
            ({"actions": [-1]}, ValueError, "entry 0 must lie in 0..255"),
            ({"actions": [0x80, 1.5]}, ValueError, "entry 1 must be an int"),
            ({"actions": [True]}, ValueError, "entry 0 must be an int"),
            ({"actions": 3}, TypeError, "name of an action set or a sequence"),
            ({"autoreset_mode": "sometimes"}, ValueError, "autoreset_mode must be"),
            ({"render_mode": "human"}, ValueError, "render_mode must be None or 'rgb_array'"),
            ({"max_episode_steps": 0}, ValueError, "max_episode_steps must be None or a positive"),
            ({"seed": -1}, ValueError, "a seed must be an int from 0 to"),
            ({"frame_skip": 0}, ValueError, "frame_skip"),
            ({"no_such_option": 1}, TypeError, "no_such_option"),
        ],
    )
    def test_constructor(self, kwargs, error, message):
        with pytest.raises(error, match=message):
            make(2, **kwargs)

    def test_num_envs(self):
        with pytest.raises(ValueError, match="num_envs must be a positive int, got 0"):
            kvq.VectorEnv(rom_path(), 0, levels="power_on")

    def test_step_arguments(self):
        env = make(3)
        with pytest.raises(RuntimeError, match=r"call reset\(\) before step\(\)"):
            env.step(np.zeros(3, np.int64))
        env.reset(seed=0)
        with pytest.raises(ValueError, match=r"shape \(3,\), one index per lane, got \(4,\)"):
            env.step(np.zeros(4, np.int64))
        with pytest.raises(ValueError, match=r"got \(3, 1\)"):
            env.step(np.zeros((3, 1), np.int64))
        with pytest.raises(ValueError, match="must lie in 0..3; lane 1 has 4"):
            env.step([0, 4, 0])
        with pytest.raises(ValueError, match="lane 2 has -1"):
            env.step(np.array([0, 0, -1], np.int8))
        with pytest.raises(TypeError, match="must be integers, got dtype float64"):
            env.step(np.zeros(3))
        # a refused step changed nothing
        _, rewards, *_ = env.step(np.array([0, 0, 0], np.uint8))
        assert not rewards.any()

    def test_reset_arguments(self):
        env = make(2)
        with pytest.raises(TypeError, match="must be a numpy array"):
            env.reset(options={"reset_mask": [True, False]})
        with pytest.raises(ValueError, match=r"shape \(2,\)"):
            env.reset(options={"reset_mask": np.ones(3, bool)})
        with pytest.raises(TypeError, match="dtype bool"):
            env.reset(options={"reset_mask": np.ones(2, np.int64)})
        with pytest.raises(ValueError, match="at least one lane"):
            env.reset(options={"reset_mask": np.zeros(2, bool)})
        with pytest.raises(ValueError, match=r"unknown reset options \['level'\]"):
            env.reset(options={"level": "1-1"})
        with pytest.raises(ValueError, match="one entry per lane"):
            env.reset(seed=[1, 2, 3])
        with pytest.raises(ValueError, match="needs start levels"):
            env.reset(options={"levels": "1-1"})

    def test_levels_without_catalog_or_module(self):
        with pytest.raises(ValueError, match="state_catalog_names needs state_catalog_data"):
            make(1, state_catalog_names=["x"])
        if not HAVE_LEVELS:
            with pytest.raises(RuntimeError, match="needs korvoquestnes_vantra.levels"):
                make(1, levels="all")
