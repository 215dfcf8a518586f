"""The constructor: conversions in signature order, range checks in their
order, then the ROM, the catalog and the environment."""

import hashlib
import math
import pathlib

import numpy as np
import pytest

import korvoquestnes_vantra as kvq
from vec_env_kit import make_env, rom_path, start_state

# A path that would fail as soon as it is read: every refusal below must come
# before the ROM is opened.
MISSING = "/nonexistent/game.nes"
OUT_OF_RANGE = "out of range integral type conversion attempted"

ARGUMENT_ERRORS = [
    # conversions
    (dict(num_envs="4"), TypeError,
     "argument 'num_envs': 'str' object cannot be interpreted as an integer"),
    (dict(num_envs=2.0), TypeError,
     "argument 'num_envs': 'float' object cannot be interpreted as an integer"),
    (dict(rom_path=pathlib.Path(MISSING)), TypeError,
     "argument 'rom_path': 'PosixPath' object cannot be converted to 'PyString'"),
    (dict(grayscale=1), TypeError,
     "argument 'grayscale': 'int' object cannot be converted to 'PyBool'"),
    (dict(frame_maxpool=None), TypeError,
     "argument 'frame_maxpool': 'NoneType' object cannot be converted to 'PyBool'"),
    (dict(sticky_action_prob="0.5"), TypeError,
     "argument 'sticky_action_prob': must be real number, not str"),
    (dict(crop_mode=1), TypeError,
     "argument 'crop_mode': 'int' object cannot be converted to 'PyString'"),
    (dict(crop_fill=256), OverflowError, OUT_OF_RANGE),
    (dict(crop_fill=-1), OverflowError, OUT_OF_RANGE),
    (dict(extra_info_ids=[0, 256]), OverflowError, OUT_OF_RANGE),
    (dict(extra_info_ids="ab"), TypeError,
     "argument 'extra_info_ids': Can't extract `str` to `Vec`"),
    (dict(extra_info_ids=5), TypeError,
     "argument 'extra_info_ids': 'int' object cannot be converted to 'Sequence'"),
    (dict(state_catalog_data="ab"), TypeError,
     "argument 'state_catalog_data': Can't extract `str` to `Vec`"),
    (dict(state_catalog_data=["ab"]), TypeError,
     "argument 'state_catalog_data': Can't extract `str` to `Vec`"),
    (dict(state_catalog_data=[[1, 300]]), OverflowError, OUT_OF_RANGE),
    (dict(state_catalog_names="a"), TypeError,
     "argument 'state_catalog_names': Can't extract `str` to `Vec`"),
    (dict(state_catalog_names=[b"a"]), TypeError,
     "argument 'state_catalog_names': 'bytes' object cannot be converted to 'PyString'"),
    (dict(num_threads="2"), TypeError,
     "argument 'num_threads': 'str' object cannot be interpreted as an integer"),
    # range checks
    (dict(num_envs=0), ValueError, "num_envs must be > 0"),
    (dict(frame_skip=0), ValueError, "frame_skip must be > 0"),
    (dict(frame_stack=0), ValueError, "frame_stack must be > 0"),
    (dict(crop_top=112, crop_bottom=112), ValueError,
     "crop_top + crop_bottom must be less than 224, got 224"),
    (dict(crop_top=112, crop_bottom=112, crop_mode="mask"), ValueError,
     "crop_top + crop_bottom must be less than 224, got 224"),
    (dict(crop_left=2**64 - 1, crop_right=2), ValueError,
     "crop_left + crop_right must be less than 240, got 18446744073709551617"),
    (dict(resize_width=0), ValueError, "resize_width and resize_height must be > 0"),
    (dict(resize_height=0), ValueError, "resize_width and resize_height must be > 0"),
    (dict(noop_reset_max=-1), ValueError, "noop_reset_max must be non-negative"),
    (dict(sticky_action_prob=math.nan), ValueError,
     "sticky_action_prob must be between 0.0 and 1.0"),
    (dict(sticky_action_prob=1.0000001), ValueError,
     "sticky_action_prob must be between 0.0 and 1.0"),
    (dict(sticky_action_prob=-0.0001), ValueError,
     "sticky_action_prob must be between 0.0 and 1.0"),
    (dict(num_threads=0), ValueError, "num_threads must be > 0"),
    (dict(num_threads=-3), ValueError, "num_threads must be > 0"),
    (dict(crop_mode="Mask"), ValueError, "crop_mode must be 'remove' or 'mask'"),
    (dict(crop_mode="mask "), ValueError, "crop_mode must be 'remove' or 'mask'"),
    (dict(resize_algorithm="Area"), ValueError,
     "resize_algorithm must be one of: nearest, bilinear, area"),
    (dict(extra_info_ids=[27]), ValueError, "extra_info_ids contains an unknown id"),
    (dict(extra_info_ids=[3, 3]), ValueError, "extra_info_ids must not contain duplicates"),
    # order: every conversion before any range check, range checks in order
    (dict(num_envs=0, extra_info_ids="x"), TypeError,
     "argument 'extra_info_ids': Can't extract `str` to `Vec`"),
    (dict(frame_skip="x", grayscale=1), TypeError,
     "argument 'frame_skip': 'str' object cannot be interpreted as an integer"),
    (dict(num_envs=0, frame_skip=0), ValueError, "num_envs must be > 0"),
    (dict(crop_top=300, resize_width=0), ValueError,
     "crop_top + crop_bottom must be less than 224, got 300"),
    (dict(num_threads=0, crop_mode="x"), ValueError, "num_threads must be > 0"),
    (dict(crop_mode="x", resize_algorithm="x"), ValueError,
     "crop_mode must be 'remove' or 'mask'"),
    (dict(extra_info_ids=[3, 3, 27]), ValueError, "extra_info_ids contains an unknown id"),
    (dict(num_envs=3, num_threads=10**6, resize_algorithm="cubic"), ValueError,
     "resize_algorithm must be one of: nearest, bilinear, area"),
]


@pytest.mark.parametrize("options, error, message", ARGUMENT_ERRORS)
def test_argument_errors_come_before_the_rom(options, error, message):
    options = {"rom_path": MISSING, "num_envs": 2, **options}
    with pytest.raises(error) as raised:
        kvq._VeltoVecEnv(**options)
    assert str(raised.value) == message


@pytest.mark.parametrize("value", [-1, 2**64])
def test_unsigned_overflow_keeps_the_interpreters_message(value):
    with pytest.raises(OverflowError) as raised:
        kvq._VeltoVecEnv(MISSING, value)
    assert not str(raised.value).startswith("argument")
    with pytest.raises(OverflowError):
        kvq._VeltoVecEnv(MISSING, 2, seed=value)


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((), {}),
        ((MISSING,), {}),
        ((MISSING, 2), {"frame_skips": 4}),
        ((MISSING, 2), {"num_envs": 2}),
        ((MISSING,) + (2,) * 22, {}),
    ],
)
def test_interpreter_level_argument_errors(args, kwargs):
    with pytest.raises(TypeError):
        kvq._VeltoVecEnv(*args, **kwargs)


def test_rom_read_failures(tmp_path):
    with pytest.raises(RuntimeError, match="^failed to read ROM: No such file or directory$"):
        kvq._VeltoVecEnv(MISSING, 2)
    with pytest.raises(RuntimeError, match="^failed to read ROM: Is a directory$"):
        kvq._VeltoVecEnv(str(tmp_path), 2)
    # The loader takes a C string; the path must not be cut at a NUL.
    with pytest.raises(RuntimeError, match="^failed to read ROM: "):
        kvq._VeltoVecEnv(str(tmp_path / "x.nes") + "\0ignored", 2)


@pytest.mark.parametrize("content", [b"", b"0123456789", b"NES\x1a" + bytes(16)])
def test_any_other_file_is_a_digest_mismatch(tmp_path, content):
    path = tmp_path / "other.nes"
    path.write_bytes(content)
    with pytest.raises(RuntimeError) as raised:
        kvq._VeltoVecEnv(str(path), 2)
    got = hashlib.sha256(content).hexdigest()
    assert str(raised.value).startswith(f"ROM SHA-256 mismatch: got {got}, expected ")


def test_one_changed_byte_of_the_image_is_a_mismatch(tmp_path):
    image = bytearray(pathlib.Path(rom_path()).read_bytes())
    image[len(image) // 2] ^= 1
    path = tmp_path / "changed.nes"
    path.write_bytes(bytes(image))
    with pytest.raises(RuntimeError) as raised:
        kvq._VeltoVecEnv(str(path), 2)
    expected = hashlib.sha256(pathlib.Path(rom_path()).read_bytes()).hexdigest()
    got = hashlib.sha256(image).hexdigest()
    assert str(raised.value) == f"ROM SHA-256 mismatch: got {got}, expected {expected}"


CATALOG_ERRORS = [
    (dict(state_catalog_names=["a"]), "state_catalog_names requires state_catalog_data"),
    (dict(state_catalog_data=[], state_catalog_names=["a"]),
     "state_catalog_names requires state_catalog_data"),
    (dict(state_catalog_data=[b""], state_catalog_names=["a"]),
     "state_catalog_data entries must not be empty"),
    (dict(state_catalog_data=[b"x", b"y"], state_catalog_names=["a"]),
     "state_catalog_names length must match state_catalog_data length"),
    (dict(state_catalog_data=[b"x", b"y"], state_catalog_names=["a", "a"]),
     "state_catalog_names must not contain duplicates"),
    # assembled, then refused by the loader
    (dict(state_catalog_data=[b"x"]), "state field PC with size 2 was not found"),
]


@pytest.mark.parametrize("options, message", CATALOG_ERRORS)
def test_catalog_assembly_and_load_failures(options, message):
    with pytest.raises(ValueError) as raised:
        make_env(**options)
    assert str(raised.value) == message


def test_catalog_naming_and_a_corrupt_later_entry(tmp_path):
    state = start_state(tmp_path)
    env = make_env(state_catalog_data=[state, bytearray(state)])
    assert env.state_catalog == ["state-0", "state-1"]
    assert env.active_state_indices() == [0, 0, 0]
    env = make_env(state_catalog_data=[list(state)], state_catalog_names=["start"])
    assert env.state_catalog == ["start"]
    with pytest.raises(ValueError):
        make_env(state_catalog_data=[state, state[:-1]])


def test_properties_are_the_validated_options():
    env = make_env(
        num_envs=5,
        frame_skip=2,
        grayscale=np.bool_(False),
        frame_stack=3,
        crop_top=16,
        crop_bottom=8,
        resize_width=64,
        resize_height=48,
        frame_maxpool=True,
        noop_reset_max=7,
        sticky_action_prob=1,
        crop_mode="mask",
        crop_fill=255,
        resize_algorithm="bilinear",
        num_threads=1,
        extra_info_ids=[16, 0],
    )
    values = {
        name: getattr(env, name)
        for name in (
            "num_envs num_threads frame_skip grayscale frame_stack frame_maxpool "
            "noop_reset_max sticky_action_prob crop_top crop_bottom resize_width "
            "resize_height state_catalog"
        ).split()
    }
    assert values == dict(
        num_envs=5, num_threads=1, frame_skip=2, grayscale=False, frame_stack=3,
        frame_maxpool=True, noop_reset_max=7, sticky_action_prob=1.0, crop_top=16,
        crop_bottom=8, resize_width=64, resize_height=48, state_catalog=[],
    )
    assert type(values["sticky_action_prob"]) is float
    assert env.obs_shape() == (5, 9, 48, 64)
    assert env.rgb_frame_shape() == (5, 224, 240, 3)
    assert env.extra_info_shape() == (5, 7)
    assert env.ram_shape() == (5, 2048)
    assert env.active_state_indices() == [-1] * 5
    assert all(1 <= n <= 7 for n in env.last_noop_reset_counts())
    with pytest.raises(AttributeError):
        env.num_envs = 4


def test_crop_limits_accept_one_less():
    for mode in ("remove", "mask"):
        make_env(crop_top=111, crop_bottom=112, crop_left=120, crop_right=119, crop_mode=mode)


def test_worker_threads():
    assert make_env(num_envs=4, num_threads=1).num_threads == 1
    assert make_env(num_envs=1, num_threads=8).num_threads == 1
    # never more threads than lanes
    assert make_env(num_envs=2, num_threads=64).num_threads <= 2
    assert make_env(num_envs=2).num_threads in (1, 2)


def test_positional_and_keyword_arguments_agree():
    a = kvq._VeltoVecEnv(rom_path(), 2, 3, False, 2)
    b = kvq._VeltoVecEnv(rom_path(), num_envs=2, frame_stack=2, grayscale=False, frame_skip=3)
    assert a.obs_shape() == b.obs_shape() == (2, 6, 84, 84)
    assert a.frame_skip == b.frame_skip == 3
