"""Lanes in batches stepped on threads (send / recv) play exactly as one
synchronous VectorEnv of all lanes; Gymnasium's step_async / step_wait
likewise."""

import os
import pickle

import numpy as np
import pytest

import korvoquestnes_vantra as kvq
from korvoquestnes_vantra.batched import BatchedVectorEnv

ROM = os.environ.get("KVQ_ROM")
pytestmark = pytest.mark.skipif(not ROM, reason="KVQ_ROM is not set")

OPTIONS = dict(max_episode_steps=30, actions="full", noop_reset_max=6)


def test_every_lane_once_per_round_as_the_synchronous_environment():
    batched = kvq.VectorEnv(ROM, 6, batch_size=2, num_threads=2, seed=9, **OPTIONS)
    assert isinstance(batched, BatchedVectorEnv)
    sync = kvq.VectorEnv(ROM, 6, seed=9, **OPTIONS)
    obs, _ = sync.reset()
    expected = (obs, np.zeros(6, np.float32), np.zeros(6, bool), np.zeros(6, bool))
    batched.async_reset()
    rng = np.random.default_rng(1)
    for round_ in range(50):
        actions = rng.integers(0, 36, 6)
        seen = {}
        for _ in range(3):
            obs, rewards, terminated, truncated, info = batched.recv()
            ids = info["env_id"]
            seen[int(ids[0])] = (ids, obs, rewards, terminated, truncated)
        assert sorted(seen) == [0, 2, 4], "a batch came twice or not at all"
        for ids, *_ in seen.values():
            batched.send(actions[ids], ids)
        for i, want in enumerate(expected):
            got = np.concatenate([seen[k][i + 1] for k in sorted(seen)])
            np.testing.assert_array_equal(got, want, err_msg=f"round {round_}")
        expected = sync.step(actions)[:4]
    batched.close()


def test_a_batched_environment_pickles_between_steps():
    env = kvq.VectorEnv(ROM, 4, batch_size=2, seed=3, sticky_action_prob=0.5)
    env.reset()
    env.step(np.ones(4, np.int64))
    clone = pickle.loads(pickle.dumps(env))
    for t in range(10):
        a, b = env.step(np.full(4, t % 5)), clone.step(np.full(4, t % 5))
        for x, y in zip(a[:4], b[:4]):
            np.testing.assert_array_equal(x, y)


def test_step_and_its_asynchronous_halves_match():
    plain, split = kvq.VectorEnv(ROM, 3, seed=2), kvq.VectorEnv(ROM, 3, seed=2)
    batched = kvq.VectorEnv(ROM, 3, batch_size=3, seed=2)
    for e in (plain, split, batched):
        e.reset()
    for t in range(20):
        actions = np.full(3, t % 5)
        want = plain.step(actions)
        split.step_async(actions)
        for got in (split.step_wait(), batched.step(actions)):
            for x, y in zip(got[:4], want[:4]):
                np.testing.assert_array_equal(x, y)
            np.testing.assert_array_equal(got[4]["env_id"], [0, 1, 2])


@pytest.mark.parametrize(
    "call, error, fragment",
    [
        (lambda e: e.recv(), RuntimeError, "nothing was sent"),
        (lambda e: e.send(np.zeros(2, np.int64), np.array([1, 2])), ValueError, "one batch"),
        (lambda e: e.send(np.zeros(2, np.int64), [0.0, 1.0]), ValueError, "lane ids"),
        (lambda e: [e.send(np.zeros(2, np.int64), np.array([0, 1]))] * 2
         and e.send(np.zeros(2, np.int64), np.array([0, 1])), RuntimeError, "not yet received"),
        (lambda e: kvq.VectorEnv(ROM, 4, batch_size=3), ValueError, "must divide"),
        (lambda e: kvq.VectorEnv(ROM, 4, batch_size=0), ValueError, "batch_size"),
        (lambda e: kvq.SingleEnv(ROM, batch_size=2), TypeError, "batch_size"),
        (lambda e: kvq.VectorEnv(ROM, 2**63, batch_size=2), MemoryError, "need about"),
        (lambda e: e.send(np.zeros(2, np.int64), np.array([0, 1])) or pickle.dumps(e),
         RuntimeError, "outstanding"),
    ],
)
def test_misuse_is_refused(call, error, fragment):
    env = kvq.VectorEnv(ROM, 4, batch_size=2)
    env.reset(seed=0)
    with pytest.raises(error, match=fragment):
        call(env)
    env.close()
