"""What import leaves in the module: its names, the two classes with their
attributes and text signatures, the extra-information table, and the
refusal of a second interpreter."""

import importlib
import inspect
import subprocess
import sys
import textwrap

import pytest

import korvoquestnes_vantra as kvq
from korvoquestnes_vantra import _korvoquestnes_vantra as ext

MODULE_NAMES = [
    "KorvoLiveSnapshot",
    "_VeltoVecEnv",
    "extra_info_descriptors",
    "NES_WIDTH",
    "NES_HEIGHT",
    "VISIBLE_FRAME_WIDTH",
    "VISIBLE_FRAME_HEIGHT",
]

CONSTRUCTOR_SIGNATURE = (
    "(rom_path, num_envs, frame_skip=4, grayscale=True, frame_stack=4, crop_top=0, "
    "crop_bottom=0, resize_width=84, resize_height=84, state_catalog_data=None, "
    "state_catalog_names=None, seed=0, frame_maxpool=False, noop_reset_max=0, "
    'sticky_action_prob=0.0, crop_left=0, crop_right=0, crop_mode="remove", crop_fill=0, '
    'resize_algorithm="area", num_threads=None, extra_info_ids=None)'
)

P = "property"
INFO_ARGS = "x_pos, coins, level_hi, level_lo, lives, score, scrolling, time, xscroll_hi, xscroll_lo"
# (name, "property" or the method's text signature), in class order.
ENV_ATTRIBUTES = [
    ("num_envs", P),
    ("num_threads", P),
    ("frame_skip", P),
    ("grayscale", P),
    ("frame_stack", P),
    ("frame_maxpool", P),
    ("noop_reset_max", P),
    ("sticky_action_prob", P),
    ("crop_top", P),
    ("crop_bottom", P),
    ("resize_width", P),
    ("resize_height", P),
    ("obs_shape", "($self)"),
    ("state_catalog", P),
    ("active_state_indices", "($self)"),
    ("last_noop_reset_counts", "($self)"),
    ("rgb_frame_shape", "($self)"),
    ("extra_info_shape", "($self)"),
    ("extra_info_into", "($self, output)"),
    ("ram_shape", "($self)"),
    ("ram_into", "($self, output)"),
    ("rgb_frames_into", "($self, frames)"),
    ("seed", "($self, seed)"),
    ("enable_profiler", "($self)"),
    ("reset_profiler", "($self)"),
    ("disable_profiler", "($self)"),
    ("profiler_snapshot", "($self, top_n=64)"),
    ("_debug_ram", "($self, env_idx)"),
    ("_debug_oam", "($self, env_idx)"),
    ("_debug_bg_pixel", "($self, env_idx, x, y)"),
    ("reset_into", "($self, obs)"),
    ("reset_masked_into", "($self, obs, reset_mask, state_indices, seeds)"),
    ("capture_snapshots", "($self, obs, capture_mask)"),
    ("decode_snapshots", "($self, payloads)"),
    ("reset_mixed_into", "($self, obs, reset_mask, state_indices, seeds, snapshots)"),
    ("info_into", f"($self, {INFO_ARGS})"),
    (
        "step_into",
        f"($self, actions, obs, rewards, terminated, truncated, {INFO_ARGS})",
    ),
]


def own_attributes(cls):
    return [name for name in vars(cls) if not (name.startswith("__") and name != "__reduce__")]


def test_module_names_and_constants():
    assert ext.__all__ == MODULE_NAMES
    assert [n for n in vars(ext) if not n.startswith("__")] == MODULE_NAMES
    # The package re-exports the module's names first, then its own layer.
    assert kvq.__all__[: len(MODULE_NAMES)] == MODULE_NAMES
    assert all(getattr(kvq, n) is getattr(ext, n) for n in MODULE_NAMES)
    constants = {n: getattr(ext, n) for n in MODULE_NAMES[3:]}
    assert constants == {
        "NES_WIDTH": 256,
        "NES_HEIGHT": 240,
        "VISIBLE_FRAME_WIDTH": 240,
        "VISIBLE_FRAME_HEIGHT": 224,
    }
    assert all(type(v) is int for v in constants.values())


def test_a_second_import_returns_the_same_module():
    name = "korvoquestnes_vantra._korvoquestnes_vantra"
    first = sys.modules.pop(name)
    try:
        again = importlib.import_module(name)
        assert again is first
    finally:
        sys.modules[name] = first


def test_environment_class_registration():
    cls = ext._VeltoVecEnv
    assert cls.__name__ == "_VeltoVecEnv"
    assert cls.__module__ == "builtins"
    assert cls.__doc__ == CONSTRUCTOR_SIGNATURE
    params = inspect.signature(cls).parameters
    assert list(params)[:2] == ["rom_path", "num_envs"]
    assert params["crop_mode"].default == "remove"
    assert params["extra_info_ids"].default is None
    assert len(params) == 22


def test_environment_attributes_in_order_with_signatures():
    cls = ext._VeltoVecEnv
    assert own_attributes(cls) == [name for name, _ in ENV_ATTRIBUTES]
    for name, kind in ENV_ATTRIBUTES:
        attribute = vars(cls)[name]
        if kind == P:
            assert isinstance(attribute, type(vars(cls)["num_envs"])), name
        else:
            assert attribute.__text_signature__ == kind, name


def test_snapshot_class_registration():
    cls = ext.KorvoLiveSnapshot
    assert cls.__module__ == "korvoquestnes_vantra._korvoquestnes_vantra"
    assert cls.__qualname__ == "KorvoLiveSnapshot"
    assert own_attributes(cls) == ["nbytes", "to_bytes", "__reduce__"]
    assert cls.to_bytes.__text_signature__ == "($self)"
    with pytest.raises(TypeError, match="^No constructor defined for KorvoLiveSnapshot$"):
        cls()


@pytest.mark.parametrize(
    "call",
    [
        lambda: ext._VeltoVecEnv.step_into(5),
        lambda: ext._VeltoVecEnv.num_envs.__get__(5),
        lambda: ext.KorvoLiveSnapshot.to_bytes(b""),
    ],
)
def test_methods_refuse_objects_of_other_classes(call):
    with pytest.raises(TypeError):
        call()


def test_extra_info_descriptor_table():
    rows = ext.extra_info_descriptors()
    assert ext.extra_info_descriptors.__text_signature__ == "()"
    assert len(rows) == 27
    assert [r[0] for r in rows] == list(range(27))
    for id_, name, width, dtype, enum in rows:
        assert isinstance(name, str) and name
        assert width == (6 if 16 <= id_ <= 22 else 1)
        assert dtype in ("bool", "int8", "int16", "int32")
        if dtype == "bool":
            assert enum is None
    assert rows[1] == (1, "area_type", 1, "int8", "AreaType")
    assert rows[16] == (16, "enemy_active", 6, "bool", None)
    assert rows[26] == (26, "loop_pass_count", 1, "int16", None)
    rows.clear()
    assert len(ext.extra_info_descriptors()) == 27  # a new list every call


def test_import_from_a_second_interpreter_is_refused():
    script = textwrap.dedent(
        """
        import korvoquestnes_vantra._korvoquestnes_vantra
        try:
            import _xxsubinterpreters as interpreters
        except ImportError:
            raise SystemExit(77)
        sub = interpreters.create()
        try:
            interpreters.run_string(sub, "import korvoquestnes_vantra._korvoquestnes_vantra")
        except interpreters.RunFailedError as error:
            print(error)
            raise SystemExit(0)
        raise SystemExit(1)
        """
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    if done.returncode == 77:
        pytest.skip("this interpreter has no sub-interpreter module")
    assert done.returncode == 0, done.stdout + done.stderr
    assert "ImportError" in done.stdout
