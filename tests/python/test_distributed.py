"""RayVectorEnv on a local two-CPU Ray cluster: lanes equal to a local
VectorEnv, stepping subsets of actors, checkpoints that continue exactly and
refuse damaged files, and actors that die."""

import hashlib
import os
import pickle
import time
import warnings

import numpy as np
import pytest

ray = pytest.importorskip(
    "ray", reason="Ray is not installed: pip install 'ray[default]'"
)

from korvoquestnes_vantra import VectorEnv
from korvoquestnes_vantra import _checkpoint_file as checkpoint_file
from korvoquestnes_vantra.distributed import (
    ActorLostError,
    CheckpointError,
    RayVectorEnv,
    read_checkpoint,
)

N = 4
ACTORS = 2
COMMON = {"num_threads": 1}


@pytest.fixture(scope="module")
def rom():
    path = os.environ.get("KVQ_ROM")
    if not path:
        pytest.skip("KVQ_ROM is not set: these tests need the game image")
    return path


@pytest.fixture(scope="module")
def cluster():
    ray.init(num_cpus=2, include_dashboard=False, log_to_driver=False)
    yield
    ray.shutdown()


@pytest.fixture
def make(rom, cluster):
    """Builds RayVectorEnvs and closes them after the test, so that their
    actors give back the cluster's CPUs."""
    made = []

    def build(num_envs=N, num_actors=ACTORS, **kwargs):
        env = RayVectorEnv(rom, num_envs, num_actors, **COMMON, **kwargs)
        made.append(env)
        return env

    build.made = made
    yield build
    for env in made:
        env.close()


def actions_for(steps, n, seed=0, count=5):
    rng = np.random.default_rng(seed)
    return [rng.integers(0, count, n) for _ in range(steps)]


def assert_same(a, b, where=""):
    """Equal step or reset results, infos (and nested final_info) included."""
    assert type(a) is type(b), where
    if isinstance(a, dict):
        assert a.keys() == b.keys(), where
        for key in a:
            assert_same(a[key], b[key], f"{where}/{key}")
    elif isinstance(a, (tuple, list)):
        assert len(a) == len(b), where
        for i, (x, y) in enumerate(zip(a, b)):
            assert_same(x, y, f"{where}[{i}]")
    elif isinstance(a, np.ndarray) and a.dtype == object:
        assert a.shape == b.shape, where
        for x, y in zip(a, b):
            assert (x is None and y is None) or np.array_equal(x, y), where
    else:
        np.testing.assert_array_equal(a, b, err_msg=where)
        assert np.asarray(a).dtype == np.asarray(b).dtype, where


def play(env, actions):
    return [env.step(a) for a in actions]


@pytest.mark.parametrize(
    "options, transport",
    [
        # several start levels drawn from the seeded generator, step limit
        # ending episodes, next-step autoreset; sticky actions and no-op
        # starts make every lane's seed show
        (
            {
                "levels": "all",
                "max_episode_steps": 9,
                "sticky_action_prob": 0.3,
                "noop_reset_max": 6,
            },
            "direct",
        ),
        # same-step autoreset with final_obs / final_info, in RGB stacks and
        # with extra information columns
        (
            {
                "autoreset_mode": "same_step",
                "max_episode_steps": 7,
                "sticky_action_prob": 0.3,
                "grayscale": False,
                "extra_info_ids": [16, 0],
            },
            "direct",
        ),
        ({"autoreset_mode": "same_step", "max_episode_steps": 7}, "object_store"),
        ({"levels": "all", "max_episode_steps": 5, "frame_stack": 1}, "object_store"),
        ({"levels": "all", "max_episode_steps": 5, "frame_stack": 1}, "direct"),
    ],
    ids=[
        "next_step_all_levels",
        "same_step_rgb_extra",
        "same_step_object_store",
        "stack_1_object_store",
        "stack_1",
    ],
)
def test_lanes_equal_a_local_vector_env(make, rom, options, transport):
    env = make(transport=transport, **options)
    local = VectorEnv(rom, N, **COMMON, **options)
    assert env.single_observation_space == local.single_observation_space
    assert env.action_space == local.action_space
    assert env.observation_space == local.observation_space
    assert env.metadata["autoreset_mode"] == local.metadata["autoreset_mode"]
    assert_same(env.reset(seed=11), local.reset(seed=11), "reset")
    for step, a in enumerate(actions_for(25, N)):
        assert_same(env.step(a), local.step(a), f"step {step}")
    # masks across both actors, and of one actor's lanes only
    for mask in ([False, True, True, False], [False, False, True, True]):
        mask = np.array(mask)
        assert_same(
            env.reset(options={"reset_mask": mask}),
            local.reset(options={"reset_mask": mask}),
            f"reset {mask}",
        )
        assert_same(env.step(np.ones(N, np.int64)), local.step(np.ones(N, np.int64)))
    # the lanes of one actor were reset apart: episodes now end in some
    # actors' lanes and not in others'
    for step, a in enumerate(actions_for(12, N, seed=7)):
        assert_same(env.step(a), local.step(a), f"after masks, step {step}")
    local.close()


def test_refusals(make, rom, cluster):
    with pytest.raises(ValueError, match="divisible by num_actors"):
        RayVectorEnv(rom, 5, 2)
    # what the actors refuse comes back as the environment's own error
    with pytest.raises(OverflowError, match="negative"):
        RayVectorEnv(rom, 2, 1, frame_skip=-1, **COMMON)
    env = make()
    with pytest.raises(RuntimeError, match="reset"):
        env.step(np.zeros(N, np.int64))
    env.reset(seed=1)
    with pytest.raises(ValueError, match="shape"):
        env.step(np.zeros(N + 1, np.int64))
    with pytest.raises(ValueError, match="lane 2"):
        env.step(np.array([0, 1, 99, 0]))
    with pytest.raises(RuntimeError, match="no step is outstanding"):
        env.step_wait()
    with pytest.raises(RuntimeError, match="no step is outstanding"):
        env.ready()
    env.step_async(np.zeros(2, np.int64), actors=[0])
    with pytest.raises(RuntimeError, match=r"actors \[0\] have a step outstanding"):
        env.step_async(np.zeros(N, np.int64))
    with pytest.raises(RuntimeError, match=r"actors \[1\] have no step outstanding"):
        env.step_wait(actors=[1])
    with pytest.raises(ValueError, match="actors must name"):
        env.step_async(np.zeros(2, np.int64), actors=[5])
    obs, *_ = env.step_wait()
    assert obs.shape == (2,) + env.single_observation_space.shape


@pytest.mark.parametrize("transport", ["direct", "object_store"])
def test_async_stepping_of_actor_subsets(make, rom, transport):
    env = make(max_episode_steps=6, transport=transport)
    local = VectorEnv(rom, N, max_episode_steps=6, **COMMON)
    env.reset(seed=3)
    local.reset(seed=3)
    for step, a in enumerate(actions_for(14, N, seed=1)):
        expected = local.step(a)
        if step % 3 == 2:
            # whichever actor is ready first is collected first
            env.step_async(a)
            parts = {}
            while len(parts) < ACTORS:
                for j in env.ready():
                    parts[j] = env.step_wait(actors=[j])
            got = tuple(_join(x, y) for x, y in zip(parts[0], parts[1]))
        elif step % 3 == 1:
            # the actors in reverse order, each collected on its own
            env.step_async(a[2:], actors=[1])
            env.step_async(a, actors=[0])  # whole-batch actions are sliced
            second = env.step_wait(actors=[1])
            first = env.step_wait(actors=[0])
            got = tuple(_join(x, y) for x, y in zip(first, second))
        else:
            env.step_async(a)
            got = env.step_wait()
        assert_same(got, expected, f"step {step}")
    local.close()


def _join(x, y):
    if isinstance(x, dict):
        return {k: _join(x[k], y[k]) for k in x}
    return np.concatenate([x, y])


def test_checkpoint_restore_continues_bit_identically(make, tmp_path):
    path = tmp_path / "run.ckpt"
    options = {
        "levels": ["1-1", "1-2", "4-1"],
        "max_episode_steps": 8,
        "sticky_action_prob": 0.25,
    }
    env = make(**options)
    env.reset(seed=5)
    play(env, actions_for(13, N, seed=2))  # lanes end before and after the checkpoint
    env.checkpoint(path)
    assert sorted(os.listdir(tmp_path)) == ["run.ckpt"]  # no temporary file left
    later = actions_for(20, N, seed=4)
    recorded = play(env, later)

    # in place
    env.load_checkpoint(path)
    assert_same(play(env, later), recorded, "load_checkpoint")

    # a new environment from the file alone
    env.close()
    restored = RayVectorEnv.restore(path)
    make.made.append(restored)
    assert restored.num_envs == N and restored.levels == ("1-1", "1-2", "4-1")
    assert_same(play(restored, later), recorded, "restore")


def test_damaged_checkpoints_are_refused_and_change_nothing(make, tmp_path):
    env = make()
    env.reset(seed=9)
    play(env, actions_for(5, N))
    good = tmp_path / "good.ckpt"
    env.checkpoint(good)
    data = good.read_bytes()
    flipped = bytearray(data)
    flipped[len(data) // 2] ^= 0x01
    bad = {
        "truncated": data[:-100],
        "altered": bytes(flipped),
        "header only": data[:40],
        "not a checkpoint": b"hello world" * 20,
    }
    later = actions_for(6, N, seed=3)
    # what the environment does from here when nothing changes
    expected = play(env, later)
    env.load_checkpoint(good)
    for content in bad.values():
        path = tmp_path / "bad.ckpt"
        path.write_bytes(content)
        with pytest.raises(
            CheckpointError, match="truncated, altered or not a checkpoint"
        ):
            env.load_checkpoint(path)
        with pytest.raises(
            CheckpointError, match="truncated, altered or not a checkpoint"
        ):
            RayVectorEnv.restore(path)
    with pytest.raises(CheckpointError, match="cannot read"):
        env.load_checkpoint(tmp_path / "missing.ckpt")
    with pytest.raises(CheckpointError, match="not a regular file"):
        env.load_checkpoint("/dev/zero")  # endless: refused before reading
    assert_same(play(env, later), expected, "after refusals")


TRAP = {"sprung": False}


def _spring_trap():
    TRAP["sprung"] = True
    return "sprung"


class _Trap:
    def __reduce__(self):
        return (_spring_trap, ())


def test_pickled_payloads_are_refused_without_running_them(tmp_path):
    payload = pickle.dumps({"version": checkpoint_file._FORMAT_VERSION, "x": _Trap()})
    digest = hashlib.sha256(payload).digest()
    files = {
        # the current header, length and digest around a pickle
        "current header": checkpoint_file._HEADER.pack(
            checkpoint_file._MAGIC, len(payload), digest
        )
        + payload,
        # a file of the earlier, pickled format
        "old header": checkpoint_file._HEADER.pack(
            b"KVQ-RAYVEC-CKPT\x01", len(payload), digest
        )
        + payload,
    }
    for name, content in files.items():
        path = tmp_path / "evil.ckpt"
        path.write_bytes(content)
        for load in (read_checkpoint, RayVectorEnv.restore):
            with pytest.raises(CheckpointError, match="not a checkpoint"):
                load(path)
            assert not TRAP["sprung"], f"{name}: {load.__name__} ran the pickle"
    # the payload is live: unpickling it does spring the trap
    pickle.loads(payload)
    assert TRAP["sprung"]


def kill(actor):
    """Kills an actor and waits until its process is gone, so that the
    environment's next call meets a lost actor rather than racing the kill."""
    pid = ray.get(actor.ping.remote())
    ray.kill(actor)
    for _ in range(600):
        if not _process_runs(pid):
            return
        time.sleep(0.05)
    pytest.fail("the killed actor's process kept running")


def _process_runs(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rpartition(")")[2].split()[0] != "Z"
    except FileNotFoundError:
        return False


def test_lost_actor_without_restart_is_one_clear_error(make):
    env = make()
    env.reset(seed=2)
    env.step(np.zeros(N, np.int64))
    kill(env.actors[1])
    for _ in range(2):  # and again on the next call
        with pytest.raises(ActorLostError, match=r"Ray actor 1 \(lanes 2\.\.3\) was lost"):
            env.step(np.zeros(N, np.int64))


def test_lost_actor_with_restart_resumes_from_the_checkpoint(make, tmp_path):
    env = make(restart=True)
    env.reset(seed=6)
    play(env, actions_for(4, N))
    env.checkpoint(tmp_path / "c.ckpt")
    later = actions_for(5, N, seed=8)
    recorded = play(env, later)
    kill(env.actors[1])
    with pytest.warns(
        RuntimeWarning, match=r"actor 1 .*restored its lanes from the last checkpoint"
    ):
        got = env.step(later[0])
    assert env.last_recovery["actor"] == 1
    assert env.last_recovery["source"] == "checkpoint"
    assert env.last_recovery["lost_steps"] == {2: 5, 3: 5}
    # actor 1's lanes went back to the checkpoint and replay the recorded steps
    assert_same(tuple(x[2:] for x in got[:4]), tuple(x[2:] for x in recorded[0][:4]))
    for step, a in enumerate(later[1:], 1):
        got = env.step(a)
        np.testing.assert_array_equal(
            got[0][2:], recorded[step][0][2:], err_msg=f"{step}"
        )


def test_lost_actor_with_restart_and_no_checkpoint_resets_its_lanes(make):
    env = make(restart=True)
    env.reset(seed=6)
    play(env, actions_for(3, N))
    kill(env.actors[0])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        obs = env.step(np.zeros(N, np.int64))[0]
    assert any("reset its lanes" in str(w.message) for w in caught)
    assert env.last_recovery["source"] == "reset"
    assert env.last_recovery["lost_steps"] == {0: 3, 1: 3}
    assert obs.shape == (N,) + env.single_observation_space.shape
    env.step(np.zeros(N, np.int64))  # and it goes on


def test_render_gathers_every_actors_pictures(make, rom):
    env = make(render_mode="rgb_array")
    local = VectorEnv(rom, N, render_mode="rgb_array", **COMMON)
    for e in (env, local):
        e.reset(seed=4)
        e.render()  # switches RGB capture on
        play(e, actions_for(3, N))
    frames = env.render()
    assert frames.shape == (N, 224, 240, 3)
    np.testing.assert_array_equal(frames, local.render())
    local.close()


def test_an_actor_the_cluster_has_no_cpu_for_times_out(make, rom):
    make()  # its two actors hold both CPUs of the test cluster
    start = time.monotonic()
    with pytest.raises(TimeoutError, match=r"Ray did not start actor 0 within 1 s"):
        RayVectorEnv(rom, 2, 1, start_timeout=1, **COMMON)
    assert time.monotonic() - start < 30
    with pytest.raises(ValueError, match="start_timeout"):
        RayVectorEnv(rom, 2, 1, start_timeout=-1)
    with pytest.raises(ValueError, match="transport"):
        RayVectorEnv(rom, 2, 1, transport="carrier pigeon")


def test_checkpoints_are_not_written_over_what_is_no_file(make, tmp_path):
    env = make()
    env.reset(seed=1)
    folder = tmp_path / "folder"
    folder.mkdir()
    with pytest.raises(CheckpointError, match="not a regular file"):
        env.checkpoint(folder)
    with pytest.raises(CheckpointError, match="not a regular file"):
        env.checkpoint("/dev/null")
    assert os.path.exists("/dev/null") and not os.path.isfile("/dev/null")
    with pytest.raises(OSError, match="cannot write checkpoint"):
        env.checkpoint(tmp_path / "missing" / "c.ckpt")
    assert os.listdir(tmp_path) == ["folder"] and os.listdir(folder) == []
