"""The max-pooled observation is the per-pixel maximum of the step's last
two frames (in gray: the gray of that maximum), also when a lane's game ends inside a step (then they are the
frame that ended it and the one before). The reference steps one frame at a
time and keeps every full-colour frame."""

import os

import numpy as np
import pytest

from korvoquestnes_vantra._korvoquestnes_vantra import _VeltoVecEnv

ROM = os.environ.get("KVQ_ROM")
pytestmark = pytest.mark.skipif(not ROM, reason="KVQ_ROM is not set")

RIGHT = 0x80


def arrays(env):
    n = env.num_envs
    info = [np.zeros(n, t) for t in (np.uint16, np.uint8, np.int16, np.int16, np.int16,
                                     np.uint32, np.int16, np.uint16, np.uint8, np.uint8)]
    return (np.zeros(n, np.uint8), np.zeros(env.obs_shape(), np.uint8), np.zeros(n, np.float32),
            np.zeros(n, np.bool_), np.zeros(n, np.bool_), *info)


# (frame skip, seed): the seed draws 1..7 no-op frames after the reset, which
# moves the frame the game ends at to every place within a step.
# Seeds picked so that the game ends at each frame of the step.
CASES = [(2, 1), (3, 1), (3, 2)] + [(4, s) for s in (3, 4, 1, 2)] + [
    (5, s) for s in (2, 3, 4, 5, 1)
]


def gray(rgb):
    r, g, b = (rgb[i].astype(np.uint32) for i in range(3))
    return ((77 * r + 150 * g + 29 * b + 128) >> 8).astype(np.uint8)[None]


@pytest.mark.parametrize("gray_obs", [False, True], ids=["rgb", "gray"])
@pytest.mark.parametrize("skip, seed", CASES)
def test_pool_of_the_last_two_frames_through_a_whole_game(skip, seed, gray_obs):
    from korvoquestnes_vantra.levels import level_start_states

    start = level_start_states(ROM, ["1-1"])["1-1"]
    common = dict(frame_stack=1, resize_width=240, resize_height=224,
                  state_catalog_data=[start], num_threads=1, noop_reset_max=7)
    pooled = _VeltoVecEnv(ROM, 1, frame_skip=skip, frame_maxpool=True, grayscale=gray_obs,
                          **common)
    frames = _VeltoVecEnv(ROM, 1, frame_skip=1, grayscale=False, **common)
    a, b = arrays(pooled), arrays(frames)
    a[0][:] = b[0][:] = RIGHT  # runs into the first enemy until the game is over
    zero = np.zeros(1, np.int32)
    pooled.reset_masked_into(a[1], np.ones(1, np.bool_), zero, [seed])
    frames.reset_masked_into(b[1], np.ones(1, np.bool_), zero, [seed])
    for step in range(2000):
        pooled.step_into(*a)
        last = [b[1][0].copy()]  # the frame before this step's first is never pooled
        for k in range(skip):
            frames.step_into(*b)
            last = [last[-1], b[1][0].copy()]
            if b[3][0]:
                break
        want = np.maximum(*last) if k > 0 else last[-1]
        if gray_obs:
            want = gray(want)
        np.testing.assert_array_equal(a[1][0], want, err_msg=f"step {step}, frame {k + 1}")
        assert a[3][0] == b[3][0]
        if a[3][0]:
            break
    assert a[3][0], "the game did not end"
