"""Offline datasets: what is recorded opens in Minari and plays again in the
recovered environment step for step; the replay files expand into the same
dataset; damaged or foreign replay files are refused; an interrupt keeps
the finished episodes and nothing half written."""

import os
import signal
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
from vec_env_kit import rom_path

minari = pytest.importorskip("minari", reason="Minari is not installed (the datasets extra)")

from korvoquestnes_vantra import datasets  # noqa: E402
from korvoquestnes_vantra.dataset_policies import DemoPolicy  # noqa: E402
from korvoquestnes_vantra.demonstrations import Demonstration, image_digest  # noqa: E402
from korvoquestnes_vantra.levels import level_start_states  # noqa: E402
from korvoquestnes_vantra.replays import ReplayError, read_replay, write_replay  # noqa: E402

# Two configurations: the standard one, and one whose stack, pooling and
# sticky actions differ, so that stacking frames back is not tied to 4.
CONFIGS = {
    "standard": {},
    "stack2-maxpool": {"frame_stack": 2, "frame_maxpool": True, "sticky_action_prob": 0.0},
}


@pytest.fixture(autouse=True)
def datasets_root(tmp_path, monkeypatch):
    root = tmp_path / "minari"
    monkeypatch.setenv("MINARI_DATASETS_PATH", str(root))
    return root


def same_episode(a, b):
    fields = ("observations", "actions", "rewards", "terminations", "truncations")
    return all(np.array_equal(getattr(a, f), getattr(b, f)) for f in fields) and \
        a.infos.keys() == b.infos.keys() and \
        all(np.array_equal(a.infos[k], b.infos[k]) for k in a.infos)


def record_small(dataset_id, episodes=3, policy="right", **options):
    options = {"max_episode_steps": 60, "num_envs": 2, "seed": 5, **options}
    return datasets.record(dataset_id, rom_path(), episodes, policy, **options)


@pytest.mark.parametrize("config", CONFIGS)
def test_recorded_episodes_play_again_in_the_recovered_environment(config):
    options = CONFIGS[config]
    result = record_small("kvq/test/play-v0", episodes=3, levels=["1-1", "1-2"], **options)
    assert (result.episodes, result.steps) == (3, 180)
    dataset = minari.load_dataset("kvq/test/play-v0")
    assert (dataset.total_episodes, dataset.total_steps) == (3, 180)
    meta = dataset.storage.metadata["korvoquestnes_vantra"]
    assert meta["image_sha256"] == image_digest(rom_path())
    assert meta["policy"] == "right" and meta["seed"] == 5
    env = dataset.recover_environment()
    stack = env.observation_space.shape[0]
    assert stack == (2 if options else 4)
    levels = set()
    for i in range(dataset.total_episodes):
        episode = dataset[i]
        start = datasets.episode_metadata(dataset, i)
        levels.add(start["options"]["levels"])
        observations = datasets.stack_frames(episode.observations, stack)
        obs, info = env.reset(seed=start["seed"], options=start["options"])
        assert np.array_equal(obs, observations[0])
        assert info["x_pos"] == episode.infos["x_pos"][0]
        for t, action in enumerate(episode.actions):
            obs, reward, terminated, truncated, info = env.step(int(action))
            assert np.array_equal(obs, observations[t + 1]), (i, t)
            assert reward == episode.rewards[t]
            assert (terminated, truncated) == (episode.terminations[t], episode.truncations[t])
            assert all(info[k] == episode.infos[k][t + 1] for k in episode.infos), (i, t)
        assert truncated  # the step limit ended it, and on the last recorded step
    assert levels <= {"1-1", "1-2"}


def test_replays_expand_into_the_same_dataset(tmp_path):
    record_small("kvq/test/source-v0", episodes=4, num_envs=3, max_episode_steps=None,
                 policy="random")
    only = tmp_path / "replays"
    datasets.record(None, rom_path(), 4, "random", num_envs=3, seed=5, replays_to=only)
    source = minari.load_dataset("kvq/test/source-v0")
    assert len(list(only.glob("*.kvqr"))) == 4
    for name, src in (("kvq/test/from-id-v0", "kvq/test/source-v0"), ("from-folder-v0", only)):
        result = datasets.expand(src, name, rom_path(), num_envs=2)
        again = minari.load_dataset(name)
        assert result.episodes == source.total_episodes == again.total_episodes
        for i in range(source.total_episodes):
            assert same_episode(source[i], again[i]), (name, i)
            assert datasets.episode_metadata(source, i) == datasets.episode_metadata(again, i)
    # Whole games, not cut: each ends with the game over.
    assert all(source[i].terminations[-1] for i in range(source.total_episodes))


def test_damaged_or_foreign_replays_are_refused(tmp_path):
    folder = tmp_path / "replays"
    datasets.record(None, rom_path(), 1, "random", num_envs=1, max_episode_steps=40,
                    replays_to=folder)
    (good,) = folder.glob("*.kvqr")
    data = good.read_bytes()
    replay = read_replay(good, image_digest(rom_path()))

    def rewritten(**changes):
        path = tmp_path / "changed.kvqr"
        write_replay(path, type(replay)(**{**replay.__dict__, **changes}))
        return path.read_bytes()

    cases = {
        "truncated": (data[:-5], "truncated"),
        "altered": (data[:200] + bytes([data[200] ^ 1]) + data[201:], "altered"),
        "not a replay": (b"not a replay at all", "not a replay file"),
        "another image": (rewritten(image_sha256="0" * 64), "another game image"),
        "actions out of range": (rewritten(actions=replay.actions | 7), "outside 0..4"),
        "other actions": (rewritten(actions=(replay.actions + 1) % 5),
                          "does not play again|plays again differently"),
    }
    for name, (content, message) in cases.items():
        bad = tmp_path / name.replace(" ", "-")
        bad.mkdir()
        (bad / good.name).write_bytes(content)
        with pytest.raises(ReplayError, match=message):
            datasets.expand(bad, f"kvq/bad/{name.replace(' ', '-')}-v0", rom_path())
        assert not (Path(os.environ["MINARI_DATASETS_PATH"]) / "kvq" / "bad" /
                    f"{name.replace(' ', '-')}-v0").exists(), name


def test_an_interrupt_keeps_the_finished_episodes(datasets_root):
    def interrupt_after_two(episodes, steps):
        if episodes == 2:
            os.kill(os.getpid(), signal.SIGINT)

    result = record_small("kvq/test/cut-v0", episodes=50, progress=interrupt_after_two)
    assert result.interrupted and result.episodes == 2
    assert minari.load_dataset("kvq/test/cut-v0").total_episodes == 2
    # Nothing is left behind but the dataset itself.
    assert [p.name for p in (datasets_root / "kvq" / "test").iterdir()
            if p.name != "namespace_metadata.json"] == ["cut-v0"]
    with pytest.raises(FileExistsError, match="exists already"):
        record_small("kvq/test/cut-v0")


def test_refusals_before_anything_is_written(datasets_root):
    cases = [
        ({"dataset_id": "no-version"}, "not a Minari dataset id"),
        ({"dataset_id": "../escape-v0"}, "not a Minari dataset id"),
        ({"policy": "nothing"}, "unknown policy"),
        ({"policy": "os:no_such_name"}, "cannot import"),
        ({"curriculum": "backward"}, "sets curriculum itself"),
        ({"episodes": 0}, "episodes must be a positive int"),
    ]
    for changes, message in cases:
        args = {"dataset_id": "kvq/test/refused-v0", "episodes": 2, **changes}
        with pytest.raises(ValueError, match=message):
            datasets.record(args.pop("dataset_id"), rom_path(), args.pop("episodes"),
                            args.pop("policy", "random"), **args)
    assert not (datasets_root / "kvq" / "test" / "refused-v0").exists()
    with pytest.raises(ValueError, match="must return 2 int actions"):
        record_small("kvq/test/refused-v0", policy=lambda obs, infos: np.zeros(3, int))
    assert not any(p.name.startswith(".") for p in (datasets_root / "kvq" / "test").iterdir())


def test_a_demonstration_policy_follows_its_script(tmp_path):
    # Right for 40 frames, then right+A: with frame skip 4 and no noise, the
    # lane's actions follow, and the right-leaning policy takes over after.
    state = level_start_states(rom_path(), ["1-1"])["1-1"]
    demo = Demonstration("1-1", state, bytes([0x80] * 40 + [0x81] * 40), ((0, 40),),
                         image_digest(rom_path()), 80)
    demo.write(tmp_path)
    result = datasets.record("kvq/test/demo-v0", rom_path(), 1, f"demo:{tmp_path}",
                             num_envs=1, noise=0.0, max_episode_steps=30)
    actions = minari.load_dataset("kvq/test/demo-v0")[0].actions
    assert result.steps == 30
    assert actions[:10].tolist() == [1] * 10 and actions[10:20].tolist() == [2] * 10
    # Nearest actions: a byte outside the table goes to the action with the
    # fewest buttons different.
    policy = DemoPolicy({"1-1": Demonstration("1-1", state, bytes([0x83, 0x40, 0x00]), (),
                                              demo.image_sha256, 3)},
                        np.array([0, 128, 129, 130, 131]), 1, 1, 0, 0.0)
    policy.episodes_started(np.array([True]), ["1-1"])
    assert [int(policy(None, {})[0]) for _ in range(3)] == [4, 0, 0]


def test_the_command_records_and_expands(tmp_path, datasets_root):
    def run(*args):
        result = subprocess.run([sys.executable, "-m", "korvoquestnes_vantra", "dataset", *args],
                                capture_output=True, text=True, timeout=300, cwd=tmp_path,
                                env={**os.environ, "KVQ_ROM": rom_path()})
        assert result.returncode == 0 and result.stderr == "", result.stderr
        return result.stdout

    out = run("kvq/cli/right-v0", "--episodes", "3", "--lanes", "2", "--policy", "right",
              "--max-episode-steps", "50", "--levels", "1-1", "4-1")
    assert "recorded kvq/cli/right-v0: 3 episodes, 150 steps" in out
    assert "bytes per step" in out
    out = run("expand", "kvq/cli/right-v0", "kvq/cli/again-v0")
    assert "expanded kvq/cli/again-v0: 3 episodes, 150 steps" in out
    a, b = minari.load_dataset("kvq/cli/right-v0"), minari.load_dataset("kvq/cli/again-v0")
    assert all(same_episode(a[i], b[i]) for i in range(3))


def test_a_place_taken_meanwhile_keeps_the_recording_aside(datasets_root):
    place = datasets_root / "kvq" / "test" / "taken-v0"

    def take_the_place(episodes, steps):
        if episodes == 1:
            place.mkdir(parents=True)
            (place / "theirs").write_text("not ours")

    with pytest.raises(FileExistsError, match="it is kept at"):
        record_small("kvq/test/taken-v0", episodes=2, progress=take_the_place)
    assert (place / "theirs").read_text() == "not ours"
    (aside,) = [p for p in place.parent.iterdir() if p.name.startswith(".taken-v0.partial")]
    assert len(list((aside / "replays").iterdir())) == 2
