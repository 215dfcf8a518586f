"""Array contracts of the lane methods: each refusal raises the exact
exception and message in the method's order of checks and leaves every
array and every lane as it was."""

import numpy as np
import pytest

from vec_env_kit import (
    arrays_picture,
    assert_arrays_equal,
    info_arrays,
    lanes_picture,
    make_env,
    pending_env,
    step_arrays,
)

N = 3
NO_ARRAY = "object cannot be converted to 'PyArray<T, D>'"


def not_array(name, type_name="ndarray"):
    return f"argument '{name}': '{type_name}' {NO_ARRAY}"


def strided(a):
    """A non-contiguous view with a's dtype and shape."""
    wide = np.zeros(a.shape[:-1] + (a.shape[-1] * 2,), a.dtype)
    return wide[..., ::2]


def read_only(a):
    a = a.copy()
    a.flags.writeable = False
    return a


@pytest.fixture
def env():
    env = make_env(num_envs=N, seed=3)
    arrays = step_arrays(env)
    env.reset_into(arrays["obs"])
    arrays["actions"][:] = [0x80, 0x81, 0x01]
    for _ in range(5):
        env.step_into(**arrays)
    return env


def refuse(env, method, arguments, error, message):
    """Calls env.method(**arguments), expecting a refusal that changes nothing."""
    lanes = lanes_picture(env)
    before = arrays_picture(arguments)
    with pytest.raises(error) as raised:
        getattr(env, method)(**arguments)
    if message is not None:
        assert str(raised.value) == message
    assert lanes_picture(env) == lanes
    assert_arrays_equal(before, arguments)


def with_changes(arguments, change):
    arguments = dict(arguments)
    change(arguments)
    return arguments


STEP_REFUSALS = [
    # conversion: type, dimensions and dtype, named by argument
    (lambda a: a.update(rewards=np.zeros(N, np.float64)), TypeError, not_array("rewards")),
    (lambda a: a.update(rewards=np.zeros((N, 1), np.float32)), TypeError, not_array("rewards")),
    (lambda a: a.update(score=np.zeros(N, np.int32)), TypeError, not_array("score")),
    (lambda a: a.update(lives=np.zeros(N, ">i2")), TypeError, not_array("lives")),
    (lambda a: a.update(terminated=np.zeros(N, np.uint8)), TypeError, not_array("terminated")),
    (lambda a: a.update(actions=[0] * N), TypeError, not_array("actions", "list")),
    (lambda a: a.update(coins=None), TypeError, not_array("coins", "NoneType")),
    (lambda a: a.update(obs=np.zeros((N, 4, 84, 84, 1), np.uint8)), TypeError, not_array("obs")),
    # body checks
    (lambda a: a.update(obs=np.zeros((N, 84, 84, 4), np.uint8)), ValueError,
     "obs shape must be (3, 4, 84, 84), got [3, 84, 84, 4]"),
    (lambda a: a.update(actions=np.zeros(N - 1, np.uint8)), ValueError,
     "actions length must be 3, got 2"),
    (lambda a: a.update(coins=np.zeros(N + 1, np.uint8)), ValueError,
     "coins length must be 3, got 4"),
    (lambda a: a.update(actions=np.zeros(N, np.uint8)[::-1]), ValueError,
     "actions must be C-contiguous"),
    (lambda a: a.update(obs=strided(a["obs"])), ValueError, "obs must be C-contiguous"),
    (lambda a: a.update(xscroll_lo=strided(a["xscroll_lo"])), ValueError,
     "xscroll_lo must be C-contiguous"),
    # outputs that cannot be written, or that another argument also uses
    (lambda a: a.update(rewards=read_only(a["rewards"])), ValueError, "rewards must be writeable"),
    (lambda a: a.update(rewards=np.frombuffer(bytearray(4 * N + 1), np.float32, N, 1)),
     ValueError, "rewards must be aligned"),
    (lambda a: a.update(time=a["x_pos"]), ValueError, "time must not share memory with x_pos"),
    (lambda a: a.update(xscroll_lo=a["actions"]), ValueError,
     "xscroll_lo must not share memory with actions"),
    (lambda a: a.update(rewards=a["obs"].reshape(-1)[: 4 * N].view(np.float32)), ValueError,
     "rewards must not share memory with obs"),
    # order: conversions first, then shape, lengths, layouts
    (lambda a: a.update(obs=a["obs"][:, :2], xscroll_lo=np.zeros(N, np.int8)), TypeError,
     not_array("xscroll_lo")),
    (lambda a: a.update(obs=a["obs"][:, :2], actions=np.zeros(1, np.uint8)), ValueError,
     "obs shape must be (3, 4, 84, 84), got [3, 2, 84, 84]"),
    (lambda a: a.update(actions=a["actions"][::-1], rewards=np.zeros(1, np.float32)),
     ValueError, "rewards length must be 3, got 1"),
    (lambda a: a.update(obs=strided(a["obs"]), xscroll_lo=np.zeros(2, np.uint8)), ValueError,
     "xscroll_lo length must be 3, got 2"),
    (lambda a: a.update(rewards=strided(a["rewards"]), obs=strided(a["obs"])), ValueError,
     "obs must be C-contiguous"),
]


@pytest.mark.parametrize("change, error, message", STEP_REFUSALS)
def test_step_refusals(env, change, error, message):
    refuse(env, "step_into", with_changes(step_arrays(env), change), error, message)


def test_layout_ignores_single_element_dimensions():
    env = make_env(num_envs=1)
    arrays = step_arrays(env)
    env.reset_into(arrays["obs"])
    arrays["actions"] = np.zeros(1, np.uint8)[::-1]
    arrays["rewards"] = np.zeros((1, 2), np.float32)[:, 1]
    wide = np.zeros((1, 4, 84, 84 * 2), np.uint8)
    env.step_into(**arrays)
    env.reset_into(np.zeros((4, 4, 84, 84), np.uint8)[::4])
    with pytest.raises(ValueError, match="^obs must be C-contiguous$"):
        env.reset_into(wide[..., ::2])


def test_step_writes_every_output(env):
    arrays = step_arrays(env)
    for name, a in arrays.items():
        if name != "actions":
            a[...] = 0xA5 if a.dtype != np.bool_ else True
    arrays["actions"][:] = 0x80
    env.step_into(**arrays)
    info = info_arrays(N)
    env.info_into(**info)
    for name, values in info.items():
        np.testing.assert_array_equal(arrays[name], values, err_msg=name)
    assert not arrays["truncated"].any()
    assert not arrays["terminated"].any()
    assert (arrays["obs"] != 0xA5).any(axis=(1, 2, 3)).all()


def reset_arguments(env, mask=(True, True, True), indices=(-1, -1, -1)):
    return {
        "obs": np.zeros(env.obs_shape(), np.uint8),
        "reset_mask": np.array(mask, np.bool_),
        "state_indices": np.array(indices, np.int32),
        "seeds": [None] * N,
    }


RESET_MASKED_REFUSALS = [
    (lambda a: a.update(seeds="abc"), TypeError, "argument 'seeds': Can't extract `str` to `Vec`"),
    (lambda a: a.update(seeds=[None, "1", None]), TypeError,
     "argument 'seeds': 'str' object cannot be interpreted as an integer"),
    (lambda a: a.update(seeds=[None, -1, None]), OverflowError, None),
    (lambda a: a.update(seeds=[None, 2**64, None]), OverflowError, None),
    (lambda a: a.update(reset_mask=np.ones(N, np.uint8)), TypeError, not_array("reset_mask")),
    (lambda a: a.update(state_indices=np.full(N, -1, np.int64)), TypeError,
     not_array("state_indices")),
    (lambda a: a.update(obs=a["obs"][:, :, :80]), ValueError,
     "obs shape must be (3, 4, 84, 84), got [3, 4, 80, 84]"),
    (lambda a: a.update(reset_mask=np.ones(2, np.bool_)), ValueError,
     "reset_mask length must be 3, got 2"),
    (lambda a: a.update(state_indices=np.full(4, -1, np.int32)), ValueError,
     "state_indices length must be 3, got 4"),
    (lambda a: a.update(seeds=[None] * 4), ValueError, "seeds length must be 3, got 4"),
    (lambda a: a.update(reset_mask=strided(a["reset_mask"])), ValueError,
     "reset_mask must be C-contiguous"),
    (lambda a: a.update(state_indices=strided(a["state_indices"])), ValueError,
     "state_indices must be C-contiguous"),
    (lambda a: a.update(reset_mask=np.zeros(N, np.bool_), state_indices=np.full(N, 9, np.int32)),
     ValueError, "reset_mask must select at least one lane"),
    (lambda a: a.update(state_indices=np.array([-1, 0, 5], np.int32)), ValueError,
     "state_indices[1] must index state_catalog"),
    (lambda a: a.update(obs=strided(a["obs"]), state_indices=np.array([-1, -1, 0], np.int32)),
     ValueError, "state_indices[2] must index state_catalog"),
    (lambda a: a.update(obs=strided(a["obs"])), ValueError, "obs must be C-contiguous"),
    (lambda a: a.update(obs=read_only(a["obs"])), ValueError, "obs must be writeable"),
    (lambda a: a.update(obs=a["obs"][:, :1], reset_mask=np.ones(1, np.bool_)), ValueError,
     "obs shape must be (3, 4, 84, 84), got [3, 1, 84, 84]"),
    (lambda a: a.update(reset_mask=strided(np.ones(2, np.bool_))), ValueError,
     "reset_mask length must be 3, got 2"),
]


@pytest.mark.parametrize("change, error, message", RESET_MASKED_REFUSALS)
def test_reset_masked_refusals(env, change, error, message):
    refuse(env, "reset_masked_into", with_changes(reset_arguments(env), change), error, message)


def test_unselected_lanes_are_not_checked(env):
    arguments = reset_arguments(env, mask=(False, True, False), indices=(7, -1, -9))
    arguments["seeds"] = [2**64 - 1, None, 0]
    env.reset_masked_into(**arguments)
    assert (arguments["obs"][[0, 2]] == 0).all()
    assert (arguments["obs"][1] != 0).any()


@pytest.fixture
def handles(env):
    arrays = step_arrays(env)
    env.reset_into(arrays["obs"])
    own = env.capture_snapshots(arrays["obs"], np.array([True, True, False]))
    other = make_env(num_envs=N)
    other_obs = np.zeros(other.obs_shape(), np.uint8)
    other.reset_into(other_obs)
    foreign = other.capture_snapshots(other_obs, np.ones(N, np.bool_))
    return own, foreign


def mixed_arguments(env, **changes):
    arguments = reset_arguments(env)
    arguments["snapshots"] = [None] * N
    arguments.update(changes)
    return arguments


def test_reset_mixed_refusals(env, handles):
    own, foreign = handles
    h = own[0]
    table = [
        (dict(snapshots="abc"), TypeError, "argument 'snapshots': Can't extract `str` to `Vec`"),
        (dict(seeds="abc", snapshots="abc"), TypeError,
         "argument 'seeds': Can't extract `str` to `Vec`"),
        (dict(snapshots=[None, 1, None]), TypeError,
         "argument 'snapshots': 'int' object cannot be converted to 'KorvoLiveSnapshot'"),
        (dict(snapshots=[None, None]), ValueError, "snapshots length must be 3, got 2"),
        (dict(reset_mask=np.zeros(N, np.bool_), snapshots=[h, None, None]), ValueError,
         "reset_mask must select at least one lane"),
        (dict(reset_mask=np.array([False, True, True]),
              state_indices=np.array([-1, -1, 4], np.int32), snapshots=[h, None, None]),
         ValueError, "snapshots may only be supplied for selected reset lanes"),
        (dict(state_indices=np.array([-1, 0, -1], np.int32), snapshots=[None, h, None]),
         ValueError, "snapshot reset lanes must use the -1 state-index sentinel"),
        (dict(seeds=[None, None, 5], snapshots=[None, None, h]), ValueError,
         "snapshot reset lanes cannot also specify a seed"),
        (dict(snapshots=[None, foreign[1], None]), ValueError,
         "snapshot belongs to a different environment instance"),
        (dict(state_indices=np.array([3, -1, -1], np.int32), snapshots=[None, h, None]),
         ValueError, "state_indices[0] must index state_catalog"),
        (dict(obs=strided(np.zeros(env.obs_shape(), np.uint8)), snapshots=[h, h, h]),
         ValueError, "obs must be C-contiguous"),
    ]
    for changes, error, message in table:
        refuse(env, "reset_mixed_into", mixed_arguments(env, **changes), error, message)


INFO_REFUSALS = [
    (lambda a: a.update(score=np.zeros(N, np.uint64)), TypeError, not_array("score")),
    (lambda a: a.update(time=np.zeros((N, 1), np.uint16)), TypeError, not_array("time")),
    (lambda a: a.update(lives=np.zeros(N + 1, np.int16), coins=strided(a["coins"])),
     ValueError, "lives length must be 3, got 4"),
    (lambda a: a.update(scrolling=strided(a["scrolling"])), ValueError,
     "scrolling must be C-contiguous"),
    (lambda a: a.update(level_lo=a["level_hi"]), ValueError,
     "level_lo must not share memory with level_hi"),
    (lambda a: a.update(x_pos=read_only(a["x_pos"])), ValueError, "x_pos must be writeable"),
]


@pytest.mark.parametrize("change, error, message", INFO_REFUSALS)
def test_info_refusals(env, change, error, message):
    refuse(env, "info_into", with_changes(info_arrays(N), change), error, message)


COPY_REFUSALS = [
    ("ram_into", dict(output=np.zeros((N, 2049), np.uint8)), ValueError,
     "RAM output shape must be (3, 2048), got [3, 2049]"),
    ("ram_into", dict(output=np.zeros((N, 2048), np.int16)), TypeError, not_array("output")),
    ("ram_into", dict(output=strided(np.zeros((N, 2048), np.uint8))), ValueError,
     "RAM output must be C-contiguous"),
    ("ram_into", dict(output=read_only(np.zeros((N, 2048), np.uint8))), ValueError,
     "output must be writeable"),
    ("extra_info_into", dict(output=np.zeros((N, 1), np.int64)), ValueError,
     "extra info output shape must be (3, 0), got [3, 1]"),
    ("extra_info_into", dict(output=np.zeros((N, 0), np.int32)), TypeError,
     not_array("output")),
    ("rgb_frames_into", dict(frames=np.zeros((N, 240, 224, 3), np.uint8)), ValueError,
     "frames shape must be (3, 224, 240, 3), got [3, 240, 224, 3]"),
    ("rgb_frames_into", dict(frames=np.zeros((N, 224, 240, 3), np.uint8)[:, ::-1]), ValueError,
     "frames must be C-contiguous"),
    ("rgb_frames_into", dict(frames=np.zeros((N, 224, 240), np.uint8)), TypeError,
     not_array("frames")),
    ("capture_snapshots", dict(obs=np.zeros((N, 4, 84, 83), np.uint8),
                               capture_mask=np.ones(1, np.bool_)), ValueError,
     "obs has an incorrect shape"),
    ("capture_snapshots", dict(obs=np.zeros((N, 4, 84, 84), np.uint8),
                               capture_mask=np.ones(2, np.bool_)), ValueError,
     "capture_mask length must be 3, got 2"),
    ("capture_snapshots", dict(obs=strided(np.zeros((N, 4, 84, 84), np.uint8)),
                               capture_mask=strided(np.ones(N, np.bool_))), ValueError,
     "obs must be C-contiguous"),
    ("capture_snapshots", dict(obs=np.zeros((N, 4, 84, 84), np.uint8),
                               capture_mask=strided(np.ones(N, np.bool_))), ValueError,
     "capture_mask must be C-contiguous"),
    ("capture_snapshots", dict(obs=np.zeros((N, 4, 84, 84), np.uint8),
                               capture_mask=np.zeros(N, np.bool_)), RuntimeError,
     "capture_mask must select at least one lane"),
    ("capture_snapshots", dict(obs=np.zeros((N, 4, 84, 84), np.float32),
                               capture_mask=np.zeros(N, np.bool_)), TypeError,
     not_array("obs")),
]


@pytest.mark.parametrize("method, arguments, error, message", COPY_REFUSALS)
def test_copy_and_capture_refusals(env, method, arguments, error, message):
    refuse(env, method, arguments, error, message)


SCALAR_REFUSALS = [
    (lambda e: e.seed(-1), OverflowError, None),
    (lambda e: e.seed(2**64), OverflowError, None),
    (lambda e: e.seed("1"), TypeError,
     "argument 'seed': 'str' object cannot be interpreted as an integer"),
    (lambda e: e._debug_ram(N), ValueError, "env_idx out of range: 3"),
    (lambda e: e._debug_oam(2**64 - 1), ValueError, "env_idx out of range: 18446744073709551615"),
    (lambda e: e._debug_ram(-1), OverflowError, None),
    (lambda e: e._debug_bg_pixel(N, -1, 0), OverflowError, None),
    (lambda e: e._debug_bg_pixel(N, 0, "y"), TypeError,
     "argument 'y': 'str' object cannot be interpreted as an integer"),
    (lambda e: e._debug_bg_pixel(N, 0, 0), ValueError, "env_idx out of range: 3"),
    (lambda e: e.profiler_snapshot(), ValueError, "profiler is not enabled"),
    (lambda e: e.profiler_snapshot(top_n=-1), OverflowError, None),
    (lambda e: e.decode_snapshots("ab"), TypeError,
     "argument 'payloads': Can't extract `str` to `Vec`"),
    (lambda e: e.decode_snapshots(7), TypeError,
     "argument 'payloads': 'int' object cannot be converted to 'Sequence'"),
    (lambda e: e.decode_snapshots([None] * (N - 1)), ValueError,
     "payloads length must be 3, got 2"),
    (lambda e: e.decode_snapshots([[256], None, None]), OverflowError,
     "out of range integral type conversion attempted"),
    (lambda e: e.obs_shape(1), TypeError, None),
    (lambda e: e.step_into(), TypeError, None),
]


@pytest.mark.parametrize("call, error, message", SCALAR_REFUSALS)
def test_scalar_argument_refusals(env, call, error, message):
    lanes = lanes_picture(env)
    with pytest.raises(error) as raised:
        call(env)
    if message is not None:
        assert str(raised.value) == message
    assert lanes_picture(env) == lanes


def test_debug_views_and_copies_agree(env):
    ram = np.zeros(env.ram_shape(), np.uint8)
    env.ram_into(ram)
    assert [list(row) for row in ram] == [env._debug_ram(i) for i in range(N)]
    assert all(len(env._debug_oam(i)) == 256 for i in range(N))
    palette, opaque = env._debug_bg_pixel(0, 2**64 - 1, 2**64 - 1)
    assert 0 <= palette <= 255 and type(opaque) is bool
    empty = np.zeros((N, 0), np.int64)
    env.extra_info_into(empty)


def test_extra_info_rows():
    env = make_env(num_envs=2, extra_info_ids=[16, 0])
    obs = np.zeros(env.obs_shape(), np.uint8)
    env.reset_into(obs)
    out = np.full(env.extra_info_shape(), -7, np.int64)
    assert out.shape == (2, 7)
    env.extra_info_into(out)
    ram = np.zeros(env.ram_shape(), np.uint8)
    env.ram_into(ram)
    np.testing.assert_array_equal(out[:, :6], (ram[:, 0x0F:0x15] != 0).astype(np.int64))
    np.testing.assert_array_equal(out[:, 6], ram[:, 0x0760])
    with pytest.raises(ValueError, match=r"^extra info output shape must be \(2, 7\), got \[2, 6\]$"):
        env.extra_info_into(np.zeros((2, 6), np.int64))
    with pytest.raises(ValueError, match="^extra info output must be C-contiguous$"):
        env.extra_info_into(np.zeros((2, 14), np.int64)[:, ::2])


def test_rgb_frames_are_repeatable(env):
    arrays = step_arrays(env)
    for _ in range(60):  # past the dark frames of the start
        env.step_into(**arrays)
    first = np.zeros(env.rgb_frame_shape(), np.uint8)
    env.rgb_frames_into(first)
    again = np.zeros_like(first)
    env.rgb_frames_into(again)
    np.testing.assert_array_equal(first, again)
    assert first.reshape(N, -1).std(axis=1).min() > 0


def test_pending_lanes_refuse_steps_and_captures():
    env, arrays = pending_env()
    lanes = lanes_picture(env)
    message = (
        "cannot step while a terminated lane is pending reset; "
        "call reset(options={'reset_mask': ...}) first"
    )
    refuse(env, "step_into", dict(arrays), RuntimeError, message)
    # before the shape check
    refuse(env, "step_into", dict(arrays, obs=arrays["obs"][:, :1]), RuntimeError, message)
    refuse(env, "capture_snapshots", dict(obs=arrays["obs"], capture_mask=np.ones(2, np.bool_)),
           RuntimeError, "cannot capture a lane that is pending reset")
    assert lanes_picture(env) == lanes
    # once lane 0 is reset, stepping goes on
    env.reset_masked_into(arrays["obs"], np.array([True, False]), np.full(2, -1, np.int32),
                          [None, None])
    arrays["terminated"][:] = False
    env.step_into(**arrays)
