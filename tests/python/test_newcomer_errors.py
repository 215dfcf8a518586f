"""The mistakes of a first hour with the Python layer, each answered by one
error that names what is wrong and what to do; and the defaults a newcomer
gets without asking."""

import gymnasium as gym
import numpy as np
import pytest

import korvoquestnes_vantra as kvq
import korvoquestnes_vantra.levels
from korvoquestnes_vantra.config import IMAGE_SHA256
from vec_env_kit import rom_path


@pytest.fixture(scope="module")
def images(tmp_path_factory):
    folder = tmp_path_factory.mktemp("images")
    wrong = folder / "wrong.nes"
    wrong.write_bytes(b"NES\x1a" + bytes(40960))
    return {"missing": str(folder / "missing.nes"), "wrong": str(wrong), "folder": str(folder)}


CASES = [
    # A missing image: the same error, naming the path, however episodes start.
    *[
        (
            f"missing-levels-{levels}",
            lambda im, levels=levels: kvq.VectorEnv(im["missing"], 2, levels=levels),
            FileNotFoundError,
            "no game image at '.*missing.nes'",
        )
        for levels in (None, "power_on", "all", "4-2")
    ],
    ("missing-single", lambda im: kvq.SingleEnv(im["missing"]), FileNotFoundError, "missing.nes"),
    (
        "missing-levels-module",
        lambda im: kvq.levels.level_start_states(im["missing"], ["1-1"]),
        FileNotFoundError,
        "missing.nes",
    ),
    # Something else where the image belongs.
    *[
        (
            f"wrong-levels-{levels}",
            lambda im, levels=levels: kvq.VectorEnv(im["wrong"], 2, levels=levels),
            ValueError,
            f"'.*wrong.nes' is not the supported game image .*only the image with SHA-256 "
            f"{IMAGE_SHA256} loads",
        )
        for levels in (None, "power_on")
    ],
    ("folder", lambda im: kvq.VectorEnv(im["folder"], 2), IsADirectoryError, "is a folder"),
    ("device", lambda im: kvq.VectorEnv("/dev/zero", 2), ValueError, "not a regular file"),
    # Keywords of other libraries, and the option meant.
    *[
        (
            f"keyword-{given}",
            lambda im, given=given: kvq.VectorEnv(rom_path(), 2, **{given: 4}),
            TypeError,
            rf"^VectorEnv\(\) got an unexpected keyword argument '{given}'; "
            rf"did you mean '{meant}'\?$",
        )
        for given, meant in (
            ("stack_num", "frame_stack"),
            ("frameskip", "frame_skip"),
            ("repeat_action_probability", "sticky_action_prob"),
            ("img_height", "resize_height"),
            ("frame_skips", "frame_skip"),
        )
    ],
    (
        "keyword-single",
        lambda im: kvq.SingleEnv(rom_path(), stack_num=4),
        TypeError,
        r"^SingleEnv\(\) .* did you mean 'frame_stack'",
    ),
    (
        "keyword-make-vec",
        lambda im: gym.make_vec(kvq.ENV_ID, num_envs=2, rom=rom_path(), frameskip=4),
        TypeError,
        r"^VectorEnv\(\) .* did you mean 'frame_skip'",
    ),
    (
        "keyword-nothing-close",
        lambda im: kvq.VectorEnv(rom_path(), 2, colour=True),
        TypeError,
        "'colour'; options are rom, num_envs, .*grayscale",
    ),
    # Seeds: lane i takes seed + i, an unsigned 64-bit number.
    (
        "seed-construction",
        lambda im: kvq.VectorEnv(rom_path(), 2, seed=2**64),
        ValueError,
        r"a seed must be an int from 0 to 18446744073709551614 \(2\*\*64 - 2",
    ),
    (
        "seed-huge",
        lambda im: kvq.VectorEnv(rom_path(), 2).reset(seed=2**70),
        ValueError,
        "a seed must be an int from 0 to 18446744073709551614",
    ),
    (
        "seed-single",
        lambda im: kvq.SingleEnv(rom_path()).reset(seed=2**64),
        ValueError,
        "a seed must be an int from 0 to 18446744073709551615, got 18446744073709551616",
    ),
]


@pytest.mark.parametrize("call, error, message", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_newcomer_errors(images, call, error, message):
    with pytest.raises(error, match=message):
        call(images)


def test_a_refused_seed_changes_nothing():
    env = kvq.VectorEnv(rom_path(), 4)
    env.reset(seed=5)
    before = env.np_random_seed, env.np_random.bit_generator.state
    with pytest.raises(ValueError, match="from 0 to 18446744073709551612"):
        env.reset(seed=2**64 - 2)
    assert (env.np_random_seed, env.np_random.bit_generator.state) == before


def test_defaults_are_the_standard_configuration():
    """VectorEnv, SingleEnv and the registered id all build the standard
    configuration; the module's own constructor keeps its plainer one."""
    built = [
        kvq.VectorEnv(rom_path(), 2).core,
        kvq.SingleEnv(rom_path()).core,
        gym.make_vec(kvq.ENV_ID, num_envs=2, rom=rom_path()).core,
    ]
    # What the module lets one read back; crop mode and resize algorithm show
    # in the pictures (here, and in the tests that step the module beside).
    readable = ("frame_skip", "grayscale", "frame_stack", "resize_width", "resize_height",
                "crop_top", "sticky_action_prob", "frame_maxpool")
    for core in built:
        assert {n: getattr(core, n) for n in readable} == {n: kvq.STANDARD[n] for n in readable}
    plain = kvq._VeltoVecEnv(rom_path(), 1)
    assert (plain.crop_top, plain.sticky_action_prob) == (0, 0.0)
    # The status bar is painted over: the top 12 of 84 rows are the fill.
    obs, _ = kvq.VectorEnv(rom_path(), 1).reset(seed=0)
    assert obs.shape == (1, 4, 84, 84) and not obs[0, :, :12].any() and obs[0, :, 12:].any()


def test_single_env_takes_the_reset_option_by_either_name():
    env = kvq.SingleEnv(rom_path(), levels=["1-1", "4-2"])
    for key in ("levels", "level"):
        _, info = env.reset(seed=1, options={key: "4-2"})
        assert (info["level_hi"], info["level_lo"]) == (3, 1)
    with pytest.raises(ValueError, match="not both"):
        env.reset(options={"levels": "1-1", "level": "1-1"})
    assert np.isscalar(info["x_pos"])
