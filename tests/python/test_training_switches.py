"""The Atari training switches against a game played by hand: holding
Right in level 1-1 runs into the first enemy again and again, so the game
loses its lives one by one and ends."""

import os

import numpy as np
import pytest

import korvoquestnes_vantra as kvq

ROM = os.environ.get("KVQ_ROM")
pytestmark = pytest.mark.skipif(not ROM, reason="KVQ_ROM is not set")

RIGHT = 1  # "right_only" action 1
STEPS = 700


def make(mode, **options):
    return kvq.VectorEnv(
        ROM, 1, levels="1-1", sticky_action_prob=0.0, autoreset_mode=mode, seed=3, **options
    )


def play(env, steps=STEPS):
    env.reset()
    rows = []
    for _ in range(steps):
        obs, reward, terminated, truncated, info = env.step(np.full(1, RIGHT))
        rows.append((obs[0], reward[0], terminated[0], truncated[0],
                     {k: v[0] for k, v in info.items() if not k.startswith("_")
                      and isinstance(v, np.ndarray) and v.dtype != object}))
    return rows


_plain = {}


def plain_game(mode):
    """Steps of the same game without the switches, up to its game over."""
    if mode not in _plain:
        rows = play(make(mode))
        over = next(t for t, row in enumerate(rows) if row[2])
        assert rows[over - 1][4]["lives"] == 0  # the last life ended the game
        _plain[mode] = rows[: over + 1]
    return _plain[mode]


def test_next_step_a_lost_life_ends_the_episode_and_pauses_one_step():
    plain = plain_game("next_step")
    rows = play(make("next_step", episodic_life=True))
    lives = [row[4]["lives"] for row in rows]
    ends = [t for t, row in enumerate(rows) if row[2]]
    game_overs = [t for t in ends if rows[t][4]["terminated"]]
    assert [lives[t] for t in ends[:3]] == [1, 0, -1] and len(game_overs) >= 1
    played = []
    for t, row in enumerate(rows[: game_overs[0] + 1]):
        if t - 1 in ends:
            # The paused step: same picture, no reward, nothing ends, the
            # game's step count goes on.
            np.testing.assert_array_equal(row[0], rows[t - 1][0])
            assert row[1] == 0 and not row[2] and row[4]["lives"] == rows[t - 1][4]["lives"]
            assert row[4]["elapsed_step"] == rows[t - 1][4]["elapsed_step"]
            continue
        played.append(row)
    # Without the pauses it is the plain game, step for step.
    assert len(played) == len(plain)
    for mine, theirs in zip(played, plain):
        np.testing.assert_array_equal(mine[0], theirs[0])
        assert mine[1] == theirs[1] and mine[4]["x_pos"] == theirs[4]["x_pos"]
    # After the game over the game restarts.
    after = rows[game_overs[0] + 1][4]
    assert after["lives"] == 2 and after["elapsed_step"] == 0


def test_same_step_the_game_plays_on_through_lost_lives():
    plain = plain_game("same_step")
    rows = play(make("same_step", episodic_life=True, reward_clip=True), len(plain))
    for t, (mine, theirs) in enumerate(zip(rows, plain)):
        np.testing.assert_array_equal(mine[0], theirs[0], err_msg=f"step {t}")
        assert mine[1] == np.sign(theirs[1]) and mine[4]["reward"] == theirs[1]
        lost = theirs[4]["lives"] < (plain[t - 1][4]["lives"] if t else 2)
        assert mine[2] == (lost or theirs[2])
        if t < len(plain) - 1:
            assert not mine[4]["terminated"] and mine[4]["elapsed_step"] == t + 1
    # The game over restarted the game within its step: the infos are the new
    # game's (its end is under final_info, as for every same-step reset),
    # except "terminated", which tells what the step did.
    assert rows[-1][2] and rows[-1][4]["elapsed_step"] == 0 and rows[-1][4]["lives"] == 2
    assert rows[-1][4]["terminated"]  # it still says that this step ended the game


def test_episode_statistics_count_the_training_episodes():
    from gymnasium.wrappers.vector import RecordEpisodeStatistics

    env = RecordEpisodeStatistics(make("next_step", episodic_life=True))
    env.reset()
    lengths = []
    for _ in range(STEPS):
        *_, info = env.step(np.full(1, RIGHT))
        if "episode" in info:
            lengths.append(int(info["episode"]["l"][0]))
    assert len(lengths) >= 3 and all(n > 0 for n in lengths)


def test_switches_are_checked():
    with pytest.raises(TypeError, match="episodic_life must be True or False"):
        make("next_step", episodic_life=1)
    with pytest.raises(ValueError, match="episodic_life needs autoreset"):
        make("disabled", episodic_life=True)
    assert make("next_step").get_action_meanings()[1] == "right"
