"""Snapshot handles from Python: capture and restore, the portable bytes and
their decoding, and the refusals of both."""

import copy
import pickle
import struct

import numpy as np
import pytest

import korvoquestnes_vantra as kvq
from vec_env_kit import make_env, playing_actions, step_arrays

N = 4
OBS_BYTES = 4 * 84 * 84


def played_env(steps=40, **options):
    env = make_env(num_envs=N, seed=21, **options)
    arrays = step_arrays(env)
    env.reset_into(arrays["obs"])
    rng = np.random.default_rng(8)
    for _ in range(steps):
        arrays["actions"][:] = playing_actions(rng, N)
        env.step_into(**arrays)
    return env, arrays


def play(env, arrays, actions):
    record = []
    for a in actions:
        arrays["actions"][:] = a
        env.step_into(**arrays)
        record.append({name: x.copy() for name, x in arrays.items()})
    return record


def assert_same_play(a, b):
    for step, (x, y) in enumerate(zip(a, b)):
        for name in x:
            np.testing.assert_array_equal(x[name], y[name], err_msg=f"{name} at {step}")


def restore(env, arrays, handles):
    mask = np.array([h is not None for h in handles])
    env.reset_mixed_into(arrays["obs"], mask, np.full(N, -1, np.int32), [None] * N, handles)


@pytest.fixture
def captured():
    env, arrays = played_env()
    obs = arrays["obs"].copy()
    rams = [env._debug_ram(i) for i in range(N)]
    handles = env.capture_snapshots(arrays["obs"], np.ones(N, np.bool_))
    rng = np.random.default_rng(3)
    actions = [playing_actions(rng, N) for _ in range(30)]
    after = play(env, arrays, actions)
    return env, arrays, handles, obs, rams, actions, after


def test_restoring_a_capture_replays_the_same_steps(captured):
    env, arrays, handles, obs, rams, actions, after = captured
    restore(env, arrays, handles)
    np.testing.assert_array_equal(arrays["obs"], obs)
    assert [env._debug_ram(i) for i in range(N)] == rams
    assert_same_play(play(env, arrays, actions), after)
    # a handle can be used again
    restore(env, arrays, handles)
    assert_same_play(play(env, arrays, actions), after)


def test_partial_capture_and_partial_restore(captured):
    env, arrays, handles, obs, rams, actions, after = captured
    some = env.capture_snapshots(arrays["obs"], np.array([False, True, False, True]))
    assert some[0] is None and some[2] is None
    assert all(isinstance(h, kvq.KorvoLiveSnapshot) for h in some[1::2])
    lane0 = env._debug_ram(0)
    restore(env, arrays, [None, handles[1], None, None])
    assert env._debug_ram(0) == lane0
    assert env._debug_ram(1) == rams[1]
    np.testing.assert_array_equal(arrays["obs"][1], obs[1])


def test_portable_bytes(captured):
    env, arrays, handles, obs, rams, actions, after = captured
    payload = handles[2].to_bytes()
    assert len(payload) == 4487 + OBS_BYTES == 32711
    assert payload[:8] == b"ROVUDI2\0"
    index, last_action, rng_state, obs_len, machine_len = struct.unpack_from("<iBQII", payload, 8)
    assert (index, obs_len, machine_len) == (-1, OBS_BYTES, 4458)
    assert rng_state != 0
    assert payload[29 : 29 + OBS_BYTES] == obs[2].tobytes()
    # the handle does not follow its lane
    assert handles[2].to_bytes() == payload
    assert handles[2].nbytes >= OBS_BYTES + 4458


def test_decoded_handles_restore_like_live_ones(captured):
    env, arrays, handles, obs, rams, actions, after = captured
    payloads = [h.to_bytes() for h in handles]
    payloads[1] = bytearray(payloads[1])
    payloads[3] = None
    decoded = env.decode_snapshots(payloads)
    assert decoded[3] is None
    restore(env, arrays, decoded[:3] + [handles[3]])
    assert_same_play(play(env, arrays, actions), after)


def test_other_environments_take_only_decoded_bytes(captured):
    env, arrays, handles, obs, rams, actions, after = captured
    other = make_env(num_envs=N, seed=99)
    other_arrays = step_arrays(other)
    other.reset_into(other_arrays["obs"])
    with pytest.raises(ValueError, match="^snapshot belongs to a different environment instance$"):
        restore(other, other_arrays, handles)
    restore(other, other_arrays, other.decode_snapshots([h.to_bytes() for h in handles]))
    assert_same_play(play(other, other_arrays, actions), after)


def test_handles_cannot_be_pickled_or_copied(captured):
    handle = captured[2][0]
    message = "^live snapshot handles are session-local and cannot be pickled$"
    for call in (pickle.dumps, copy.copy, copy.deepcopy, type(handle).__reduce__):
        with pytest.raises(TypeError, match=message):
            call(handle)


def test_decode_refusals(captured):
    env = captured[0]
    good = captured[2][1].to_bytes()

    def changed(offset, value):
        b = bytearray(good)
        b[offset : offset + len(value)] = value
        return bytes(b)

    narrow, _ = played_env(steps=1, frame_stack=2)
    narrow_payload = narrow.capture_snapshots(
        np.zeros(narrow.obs_shape(), np.uint8), np.ones(N, np.bool_)
    )[0].to_bytes()
    table = [
        (changed(0, b"X"), "portable snapshot has invalid magic"),
        (changed(13, bytes(8)), "portable snapshot rng_state must be non-zero"),
        (good[:-1], "portable snapshot is truncated at machine: need 4458 bytes, have 4457"),
        (good + b"\0", "portable snapshot has 1 trailing bytes"),
        (good[:5], "portable snapshot is truncated at magic: need 8 bytes, have 5"),
        (narrow_payload,
         f"portable snapshot observation length {OBS_BYTES // 2} does not match "
         f"environment length {OBS_BYTES}"),
        (changed(8, struct.pack("<i", 0)),
         "portable snapshot lane 2 has incompatible active_state_index 0"),
    ]
    for payload, message in table:
        with pytest.raises(ValueError) as raised:
            env.decode_snapshots([good, None, payload, None])
        assert str(raised.value) == message
    assert env.decode_snapshots([None] * N) == [None] * N
    assert env.decode_snapshots((None, list(good), None, good))[1] is not None


def rng_states(env):
    obs = np.zeros(env.obs_shape(), np.uint8)
    handles = env.capture_snapshots(obs, np.ones(env.num_envs, np.bool_))
    return [struct.unpack_from("<Q", h.to_bytes(), 13)[0] for h in handles]


@pytest.mark.parametrize(
    "seed, states",
    [(0, [1, 1, 2]), (5, [5, 6, 7]), (2**64 - 1, [2**64 - 1, 1, 1]), (2**64 - 2, [2**64 - 2, 2**64 - 1, 1])],
)
def test_seed_sets_each_lanes_random_state(seed, states):
    env = make_env(num_envs=3)
    env.seed(seed)
    assert rng_states(env) == states
