"""The module used the way a training program uses it: many lanes stepped
in a loop with arrays the program owns, lanes that end reset by mask, and
other threads kept out while the lanes work."""

import threading

import numpy as np
import pytest

from vec_env_kit import info_arrays, make_env, playing_actions, step_arrays

PENDING = (
    "cannot step while a terminated lane is pending reset; "
    "call reset(options={'reset_mask': ...}) first"
)


def test_lanes_play_to_game_over_and_start_again():
    n = 8
    env = make_env(num_envs=n, num_threads=2, seed=1, sticky_action_prob=0.1)
    arrays = step_arrays(env)
    env.reset_into(arrays["obs"])
    no_index = np.full(n, -1, np.int32)
    rng = np.random.default_rng(4)
    episodes = 0
    furthest = 0
    info = info_arrays(n)
    for _ in range(40000):
        arrays["actions"][:] = playing_actions(rng, n)
        env.step_into(**arrays)
        assert np.isfinite(arrays["rewards"]).all()
        assert not arrays["truncated"].any()
        furthest = max(furthest, int(arrays["x_pos"].max()))
        ended = arrays["terminated"] | arrays["truncated"]
        if not ended.any():
            continue
        # a game over is what ends an episode
        assert (arrays["lives"][arrays["terminated"]] == -1).all()
        with pytest.raises(RuntimeError, match="^cannot step"):
            env.step_into(**arrays)
        env.info_into(**info)
        for name, values in info.items():
            np.testing.assert_array_equal(values, arrays[name], err_msg=name)
        before = arrays["obs"].copy()
        env.reset_masked_into(arrays["obs"], ended.copy(), no_index, [None] * n)
        episodes += int(ended.sum())
        # fresh stacks: every slot holds the reset frame; other lanes untouched
        fresh = arrays["obs"][ended]
        assert (fresh == fresh[:, :1]).all()
        np.testing.assert_array_equal(arrays["obs"][~ended], before[~ended])
        if episodes >= 4:
            break
    assert episodes >= 4, "fewer than four lanes reached a game over"
    assert furthest > 256, "no lane got anywhere"
    assert env.active_state_indices() == [-1] * n


def trajectory(num_threads, steps=150):
    env = make_env(num_envs=6, seed=9, sticky_action_prob=0.25, noop_reset_max=5,
                   num_threads=num_threads, frame_maxpool=True)
    arrays = step_arrays(env)
    env.reset_into(arrays["obs"])
    rng = np.random.default_rng(2)
    record = []
    for _ in range(steps):
        arrays["actions"][:] = playing_actions(rng, 6)
        env.step_into(**arrays)
        record.append({name: a.copy() for name, a in arrays.items()})
        ended = arrays["terminated"] | arrays["truncated"]
        if ended.any():
            env.reset_masked_into(arrays["obs"], ended.copy(), np.full(6, -1, np.int32),
                                  [7] * 6)
    return record, env.last_noop_reset_counts()


def test_results_do_not_depend_on_the_thread_count():
    serial, serial_noops = trajectory(1)
    for threads in (2, None):
        other, noops = trajectory(threads)
        assert noops == serial_noops
        for step, (a, b) in enumerate(zip(serial, other)):
            for name in a:
                np.testing.assert_array_equal(a[name], b[name], err_msg=f"{name} at {step}")


def test_other_threads_are_refused_while_a_step_runs():
    options = dict(num_envs=4, frame_skip=60, num_threads=2, seed=5)
    env = make_env(**options)
    reference = make_env(**options)
    arrays, expected = step_arrays(env), step_arrays(reference)
    env.reset_into(arrays["obs"])
    reference.reset_into(expected["obs"])
    arrays["actions"][:] = expected["actions"][:] = 0x80
    steps = 12
    for _ in range(steps):
        reference.step_into(**expected)

    refusals = set()
    done = threading.Event()

    def stepper():
        try:
            for _ in range(steps):
                env.step_into(**arrays)
        finally:
            done.set()

    worker = threading.Thread(target=stepper)
    worker.start()
    # Calls that keep the interpreter lock throughout, so that the stepper
    # itself is never the one refused.
    while not done.is_set():
        for call in (lambda: env.seed(1), lambda: env.num_envs, env.obs_shape):
            try:
                call()
            except RuntimeError as error:
                refusals.add(str(error))
    worker.join()
    assert refusals == {"Already borrowed", "Already mutably borrowed"}
    for name in arrays:
        np.testing.assert_array_equal(arrays[name], expected[name], err_msg=name)
    env.seed(3)  # the holds were given back


def test_shared_copies_overlap_each_other():
    env = make_env(num_envs=4, num_threads=2, extra_info_ids=list(range(27)))
    obs = np.zeros(env.obs_shape(), np.uint8)
    env.reset_into(obs)
    expected = np.zeros(env.extra_info_shape(), np.int64)
    env.extra_info_into(expected)
    errors = []

    def reader():
        out = np.zeros(env.extra_info_shape(), np.int64)
        ram = np.zeros(env.ram_shape(), np.uint8)
        info = info_arrays(4)
        try:
            for _ in range(300):
                env.extra_info_into(out)
                env.ram_into(ram)
                env.info_into(**info)
                np.testing.assert_array_equal(out, expected)
        except Exception as error:  # reported below, on the main thread
            errors.append(error)

    readers = [threading.Thread(target=reader) for _ in range(3)]
    for r in readers:
        r.start()
    for r in readers:
        r.join()
    assert errors == []
