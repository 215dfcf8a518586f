"""RayVectorEnv on a local two-CPU Ray cluster: lanes equal to a local
VectorEnv, stepping subsets of actors, checkpoints that continue exactly and
refuse damaged files, actors that die or stop, and hostile calls that must
be refused without changing anything."""

import contextlib
import hashlib
import os
import pickle
import signal
import socket
import stat
import time
import types
import warnings

import numpy as np
import pytest

ray = pytest.importorskip(
    "ray", reason="Ray is not installed: pip install 'ray[default]'"
)

from korvoquestnes_vantra import VectorEnv
from korvoquestnes_vantra import _checkpoint_file as checkpoint_file
from korvoquestnes_vantra import _step_link as step_link
from korvoquestnes_vantra.distributed import (
    ActorLostError,
    ActorTimeoutError,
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
    with pytest.raises(ValueError, match="no-such-level"):
        RayVectorEnv(rom, 2, 1, levels=["no-such-level"], **COMMON)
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
    assert env.last_recovery["actors"] == [1]
    assert env.last_recovery["lanes"] == [2, 3]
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
        e.render()
        play(e, actions_for(3, N))
    frames = env.render()
    assert isinstance(frames, tuple) and len(frames) == N
    assert frames[0].shape == (224, 240, 3)
    np.testing.assert_array_equal(np.stack(frames), np.stack(local.render()))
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
    with pytest.raises(OSError, match="cannot write checkpoint"):
        env.checkpoint(folder)
    with pytest.raises(OSError, match="cannot write checkpoint"):
        env.checkpoint(tmp_path / "missing" / "c.ckpt")
    assert os.listdir(tmp_path) == ["folder"] and os.listdir(folder) == []
    # a device is written into, never replaced by a file
    env.checkpoint("/dev/null")
    assert os.path.exists("/dev/null") and not os.path.isfile("/dev/null")
    # a link is followed and kept, dangling or not
    link = tmp_path / "latest.ckpt"
    link.symlink_to("run-1.ckpt")
    env.checkpoint(link)
    assert link.is_symlink() and os.readlink(link) == "run-1.ckpt"
    assert read_checkpoint(tmp_path / "run-1.ckpt")["num_envs"] == N


# ----------------------------------------------------------------------
# Hostile input: every refusal is one clear exception, and leaves the files
# and the environment (every actor's lanes, this object's bookkeeping) as
# they were.


@pytest.fixture(scope="module")
def target(rom, cluster, tmp_path_factory):
    """One environment and a folder of files for the hostile calls: a copy
    of the game image, a link to it, a FIFO, a good checkpoint and
    well-framed checkpoints (valid digest) whose contents do not fit."""
    folder = tmp_path_factory.mktemp("hostile")
    image = folder / "g.nes"
    image.write_bytes(open(rom, "rb").read())
    (folder / "image-link.ckpt").symlink_to("g.nes")
    os.mkfifo(folder / "fifo")
    env = RayVectorEnv(
        str(image), N, ACTORS, actor_options={"num_cpus": 0}, max_episode_steps=9, **COMMON
    )
    env.reset(seed=21)
    play(env, actions_for(4, N))
    good = folder / "good.ckpt"
    env.checkpoint(good)
    play(env, actions_for(3, N, seed=1))  # the environment is not at the checkpoint

    def craft(name, change):
        state = read_checkpoint(good)
        change(state)
        checkpoint_file.write_checkpoint(folder / name, state)

    def set_in(keys, value):
        def change(state):
            *path, last = keys
            part = state
            for key in path:
                part = part[key]
            part[last] = value(part[last]) if callable(value) else value

        return change

    actor_1 = ("actors", 1)
    craft("bad-snapshot.ckpt", set_in((*actor_1, "snapshots", 0), b"\0" * 64))
    craft("bad-elapsed.ckpt", set_in((*actor_1, "elapsed"), np.zeros(5, np.int64)))
    craft(
        "bad-actor-rng.ckpt",
        set_in((*actor_1, "rng_state"), {"bit_generator": "PCG64", "state": "x"}),
    )
    craft("bad-rng.ckpt", set_in(("rng_state",), {"bit_generator": "MT19937"}))
    craft("bad-ended.ckpt", set_in(("ended",), np.zeros(N + 1, np.bool_)))
    craft(
        "bad-indices.ckpt",
        set_in((*actor_1, "state_indices"), lambda v: np.full_like(v, 99)),
    )
    craft("bad-pending-seed.ckpt", set_in((*actor_1, "pending_seed"), 2**64))
    craft(
        "other-settings.ckpt",
        set_in(("kwargs",), lambda k: {**k, "frame_skip": 2, "max_episode_steps": 7}),
    )
    craft("four-actors.ckpt", set_in(("num_actors",), 4))
    craft("refused-option.ckpt", set_in(("kwargs",), lambda k: {**k, "frame_skip": 0}))
    craft(
        "foreign-option.ckpt",
        set_in(("kwargs",), lambda k: {**k, "actor_options": {"num_cpus": 64}}),
    )
    yield types.SimpleNamespace(env=env, folder=folder, image=image)
    env.close()


def files_of(folder):
    """What a folder holds: each name with its link target, or its bytes
    (of regular files), or its kind."""
    out = {}
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        if os.path.islink(path):
            out[name] = ("link", os.readlink(path))
        elif os.path.isfile(path):
            out[name] = ("file", open(path, "rb").read())
        else:
            out[name] = ("other", stat.S_IFMT(os.lstat(path).st_mode))
    return out


def state_of(env):
    """Everything that makes the environment's future: every actor's saved
    lanes and bookkeeping, this object's bookkeeping, the observations and
    the outstanding calls."""
    saved = ray.get([a.save.remote() for a in env.actors])
    return (
        env._driver_state(saved),
        env._observations(list(range(env.num_actors))),
        [p is not None for p in env._pending],
    )


def restore(name):
    return lambda t: RayVectorEnv.restore(
        t.folder / name, t.image, actor_options={"num_cpus": 0}
    )


def load(name):
    return lambda t: t.env.load_checkpoint(t.folder / name)


def build(*args, **kwargs):
    return lambda t: RayVectorEnv(t.image, *args, **COMMON, **kwargs)


NAN, INF = float("nan"), float("inf")
HOSTILE = {
    # checkpoints written over what they must not replace
    "checkpoint over the image": (
        lambda t: t.env.checkpoint(t.image), ValueError, "same file as the game image"
    ),
    "checkpoint over a link to the image": (
        lambda t: t.env.checkpoint(t.folder / "image-link.ckpt"),
        ValueError,
        "same file as the game image",
    ),
    # checkpoints read from what is no file
    "read a FIFO": (
        lambda t: read_checkpoint(t.folder / "fifo"), CheckpointError, "not a regular file"
    ),
    "load a FIFO": (load("fifo"), CheckpointError, "not a regular file"),
    # well-framed checkpoints that do not fit: nothing is applied anywhere
    "actor 1's snapshot": (load("bad-snapshot.ckpt"), CheckpointError, "actor 1"),
    "actor 1's elapsed": (load("bad-elapsed.ckpt"), CheckpointError, "actor 1: elapsed"),
    "actor 1's rng_state": (load("bad-actor-rng.ckpt"), CheckpointError, "actor 1: rng_state"),
    "the driver's rng_state": (load("bad-rng.ckpt"), CheckpointError, "rng_state"),
    "the driver's ended": (load("bad-ended.ckpt"), CheckpointError, "ended is not one bool"),
    "state_indices out of range": (load("bad-indices.ckpt"), CheckpointError, r"\[99\]"),
    "pending seed out of range": (load("bad-pending-seed.ckpt"), CheckpointError, "pending_seed"),
    "other settings": (
        load("other-settings.ckpt"), CheckpointError, "frame_skip: 2 .*max_episode_steps: 7"
    ),
    "4 actors named, 2 held": (load("four-actors.ckpt"), CheckpointError, "holds the states of 2"),
    "restore: 4 actors named, 2 held": (
        restore("four-actors.ckpt"), CheckpointError, "holds the states of 2"
    ),
    "restore: a refused option": (restore("refused-option.ckpt"), CheckpointError, "frame_skip"),
    "restore: not a lane setting": (
        restore("foreign-option.ckpt"), CheckpointError, "actor_options"
    ),
    "restore: actor 1's snapshot": (restore("bad-snapshot.ckpt"), CheckpointError, "actor 1"),
    # calls refused on this side before any actor is asked
    "seed past the last lane's": (
        lambda t: t.env.reset(seed=2**64 - N + 1), ValueError, "seed"
    ),
    "too few seeds": (lambda t: t.env.reset(seed=[1, 2]), ValueError, "one entry per lane"),
    "actor 1.5": (
        lambda t: t.env.step_async(np.zeros(2, np.int64), actors=[1.5]), TypeError, "int"
    ),
    "actor True": (
        lambda t: t.env.step_async(np.zeros(2, np.int64), actors=[True]), TypeError, "int"
    ),
    "actor out of range": (
        lambda t: t.env.step_async(np.zeros(2, np.int64), actors=[2]), ValueError, "0..1"
    ),
    "actor twice": (
        lambda t: t.env.step_async(np.zeros(4, np.int64), actors=[1, 1]), ValueError, "once"
    ),
    "no actor": (
        lambda t: t.env.step_async(np.zeros(4, np.int64), actors=[]), ValueError, "at least"
    ),
    "step_wait of actor 1.5": (lambda t: t.env.step_wait(actors=[1.5]), TypeError, "int"),
    "ready(timeout=nan)": (lambda t: t.env.ready(timeout=NAN), ValueError, "timeout"),
    "ready(timeout=-1)": (lambda t: t.env.ready(timeout=-1), ValueError, "timeout"),
    "ready(timeout=inf)": (lambda t: t.env.ready(timeout=INF), ValueError, "timeout"),
    # constructions refused before any actor starts
    "start_timeout=inf": (build(2, 1, start_timeout=INF), ValueError, "start_timeout"),
    "step_timeout=nan": (build(2, 1, step_timeout=NAN), ValueError, "step_timeout"),
    "step_timeout=0": (build(2, 1, step_timeout=0), ValueError, "step_timeout"),
    "frame_skip=0": (build(2, 1, frame_skip=0), ValueError, "frame_skip"),
    "restart='yes'": (build(2, 1, restart="yes"), TypeError, "restart"),
    "2**63 lanes": (build(2**63, 1), MemoryError, "available"),
    "a million lanes in one actor": (build(10**6, 1), MemoryError, "in each actor"),
}


@pytest.mark.parametrize("call, error, fragment", HOSTILE.values(), ids=HOSTILE.keys())
def test_hostile_calls_are_refused_and_change_nothing(target, call, error, fragment):
    files, state = files_of(target.folder), state_of(target.env)
    with pytest.raises(error, match=fragment) as caught:
        call(target)
    assert type(caught.value).__module__ != "ray.exceptions", caught.value
    assert files_of(target.folder) == files
    assert_same(state_of(target.env), state)


def test_a_refused_load_keeps_the_lanes_playing_as_before(target):
    """After refusals, the lanes continue as they would have without them."""
    env = target.env
    later = actions_for(4, N, seed=5)
    env.load_checkpoint(target.folder / "good.ckpt")
    expected = play(env, later)
    env.load_checkpoint(target.folder / "good.ckpt")
    for name in ("bad-snapshot.ckpt", "bad-indices.ckpt", "other-settings.ckpt"):
        with pytest.raises(CheckpointError):
            env.load_checkpoint(target.folder / name)
    assert_same(play(env, later), expected)


def test_idle_peers_do_not_hold_up_the_step_link(make):
    env = make()
    env.reset(seed=3)
    host, port, token = ray.get(env.actors[0].endpoint.remote())
    idle = [socket.create_connection((host, port)) for _ in range(3)]
    idle[0].sendall(b"x")  # a token that never completes
    start = time.monotonic()
    # a second driver connection is served beside the first and the idle ones
    with socket.create_connection((host, port), timeout=20) as sock:
        sock.sendall(token)
        step_link.send_step(sock, np.zeros(N // ACTORS, np.int64), None)
        step_link.recv_step(sock, env._geometry, bytearray())
    assert time.monotonic() - start < 5
    env.step(np.zeros(N, np.int64))
    for sock in idle:
        sock.close()


def stop(pid):
    """Stops a process and waits until every thread of it has stopped."""
    os.kill(pid, signal.SIGSTOP)
    for _ in range(600):
        states = []
        for task in os.listdir(f"/proc/{pid}/task"):
            with contextlib.suppress(FileNotFoundError), open(
                f"/proc/{pid}/task/{task}/stat"
            ) as f:
                states.append(f.read().rpartition(")")[2].split()[0])
        if all(state in "Tt" for state in states):
            return
        time.sleep(0.01)
    pytest.fail("the stopped actor kept running")


@pytest.mark.parametrize(
    "transport, restart",
    [("direct", False), ("object_store", False), ("direct", True)],
)
def test_a_stopped_actor_times_out_naming_it(make, transport, restart):
    env = make(transport=transport, restart=restart, step_timeout=1.5)
    env.reset(seed=4)
    env.step(np.zeros(N, np.int64))
    pid = ray.get(env.actors[1].ping.remote())
    stop(pid)
    try:
        start = time.monotonic()
        if restart:
            with pytest.warns(RuntimeWarning, match="actor 1 .*ActorTimeoutError"):
                obs = env.step(np.zeros(N, np.int64))[0]
            assert obs.shape == (N,) + env.single_observation_space.shape
            assert env.last_recovery["actors"] == [1]
            assert "ActorTimeoutError" in env.last_recovery["errors"][1]
        else:
            with pytest.raises(ActorTimeoutError, match=r"actor 1 \(lanes 2\.\.3\).*1\.5 s"):
                env.step(np.zeros(N, np.int64))
        assert time.monotonic() - start < 30
    finally:
        with contextlib.suppress(ProcessLookupError):  # the timeout ended it
            os.kill(pid, signal.SIGCONT)
    if not restart:
        with pytest.raises(ActorLostError, match="actor 1"):
            env.step(np.zeros(N, np.int64))


def test_every_actor_lost_in_one_call_is_recovered_and_recorded(make):
    env = make(restart=True)
    env.reset(seed=6)
    play(env, actions_for(2, N))
    kill(env.actors[0])
    kill(env.actors[1])
    with pytest.warns(RuntimeWarning, match="actor 0 .*actor 1 .*reset their lanes"):
        env.step(np.zeros(N, np.int64))
    assert env.last_recovery["actors"] == [0, 1]
    assert env.last_recovery["lanes"] == [0, 1, 2, 3]
    assert env.last_recovery["lost_steps"] == {0: 2, 1: 2, 2: 2, 3: 2}
    assert set(env.last_recovery["errors"]) == {0, 1}


def test_checkpoint_with_restart_replaces_a_lost_actor(make, tmp_path):
    env = make(restart=True)
    env.reset(seed=8)
    play(env, actions_for(3, N))
    env.checkpoint(tmp_path / "first.ckpt")
    play(env, actions_for(2, N, seed=2))
    kill(env.actors[1])
    with pytest.warns(RuntimeWarning, match="actor 1 .*from the last checkpoint"):
        env.checkpoint(tmp_path / "second.ckpt")
    assert env.last_recovery["actors"] == [1]
    first = read_checkpoint(tmp_path / "first.ckpt")
    second = read_checkpoint(tmp_path / "second.ckpt")
    # actor 1's lanes went back to the first checkpoint, actor 0's went on
    assert second["actors"][1]["snapshots"] == first["actors"][1]["snapshots"]
    assert second["actors"][0]["snapshots"] != first["actors"][0]["snapshots"]
    env.step(np.zeros(N, np.int64))
