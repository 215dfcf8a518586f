"""Hostile values at the Python layer: each is refused at once with one
clear exception, before anything is allocated or read, and leaves files and
environments as they were."""

import os
import shutil
import time

import numpy as np
import pytest

import korvoquestnes_vantra as kvq
from korvoquestnes_vantra import _files, levels
from korvoquestnes_vantra._korvoquestnes_vantra import _VeltoVecEnv

ROM = os.environ.get("KVQ_ROM")
needs_rom = pytest.mark.skipif(not ROM, reason="KVQ_ROM is not set")


@pytest.fixture
def fifo(tmp_path):
    path = tmp_path / "pipe.nes"
    os.mkfifo(path)
    return str(path)


@pytest.fixture
def sparse(tmp_path):
    path = tmp_path / "huge.nes"
    with open(path, "wb") as f:
        f.truncate(2 << 30)
    return str(path)


# keyword arguments of VectorEnv -> exception class, message fragment
CONSTRUCTOR_CASES = [
    ({"num_envs": 2**63}, MemoryError, "lanes with these options need about"),
    ({"num_envs": 10**8}, MemoryError, "this machine has"),
    ({"frame_skip": True}, TypeError, "frame_skip must be an int"),
    ({"frame_skip": 2**62}, ValueError, "frame_skip must be from 1 to 256"),
    ({"frame_stack": 2**63 - 1}, ValueError, "frame_stack must be from 1 to 64"),
    ({"noop_reset_max": 2**31}, ValueError, "noop_reset_max must be from 0 to 1000"),
    ({"resize_width": 2**31}, ValueError, "resize_width must be from 1 to 1024"),
    ({"sticky_action_prob": True}, TypeError, "sticky_action_prob must be a number"),
    ({"sticky_action_prob": float("nan")}, ValueError, "sticky_action_prob must be from 0 to 1"),
    ({"grayscale": "no"}, TypeError, "grayscale must be True or False"),
    ({"copy": "no"}, TypeError, "copy must be True or False"),
    ({"num_threads": 1.5}, TypeError, "num_threads must be an int"),
    ({"max_episode_steps": 2**63}, ValueError, "max_episode_steps must be None or a positive"),
    ({"seed": b"abc"}, ValueError, "a seed must be an int"),
    ({"state_catalog_data": [b"x"], "state_catalog_names": [""]}, ValueError, "non-empty printable"),
    ({"state_catalog_data": [b"x"], "state_catalog_names": ["a\0b"]}, ValueError, "printable"),
    ({"state_catalog_data": [b"x"], "state_catalog_names": "a"}, TypeError, "sequence of str"),
]


@needs_rom
@pytest.mark.parametrize("kwargs, error, fragment", CONSTRUCTOR_CASES)
def test_constructor_refuses_before_allocating(kwargs, error, fragment):
    kwargs = dict(kwargs)
    num_envs = kwargs.pop("num_envs", 2)
    with pytest.raises(error, match=fragment):
        kvq.VectorEnv(ROM, num_envs, **kwargs)


@needs_rom
def test_single_env_shares_the_checks():
    with pytest.raises(TypeError, match="frame_skip must be an int"):
        kvq.SingleEnv(ROM, frame_skip=True)


@pytest.mark.parametrize(
    "path, error, fragment",
    [
        ("/dev/zero", ValueError, "not a regular file"),
        ("/dev/full", ValueError, "not a regular file"),
        ("", ValueError, "non-empty path"),
        ("/", IsADirectoryError, "is a folder"),
        ("fifo", ValueError, "not a regular file"),
        ("sparse", ValueError, "larger than 1,048,576 bytes"),
    ],
)
def test_image_paths_that_are_not_images_are_never_read_whole(
    path, error, fragment, fifo, sparse
):
    path = {"fifo": fifo, "sparse": sparse}.get(path, path)
    began = time.monotonic()
    with pytest.raises(error, match=fragment):
        kvq.VectorEnv(path, 1)
    with pytest.raises(error, match=fragment):
        levels.level_start_states(path, ["1-1"])
    assert time.monotonic() - began < 5


@pytest.mark.parametrize(
    "path, message",
    [
        ("/dev/zero", "failed to read ROM: Invalid argument"),
        ("fifo", "failed to read ROM: Invalid argument"),
        ("sparse", "failed to read ROM: File too large"),
    ],
)
def test_module_loader_reads_bounded_regular_files(path, message, fifo, sparse):
    path = {"fifo": fifo, "sparse": sparse}.get(path, path)
    with pytest.raises(RuntimeError, match=message):
        _VeltoVecEnv(path, 1)


@needs_rom
def test_an_image_under_a_name_that_is_not_utf8_loads(tmp_path):
    name = os.fsdecode(bytes(tmp_path) + b"/\xff.nes")
    shutil.copyfile(ROM, name)
    env = kvq.VectorEnv(name, 1, levels="power_on")
    env.reset(seed=1)
    assert _VeltoVecEnv(name, 1).num_envs == 1


@needs_rom
def test_refused_resets_change_nothing():
    env = kvq.VectorEnv(ROM, 3, levels="power_on", sticky_action_prob=0.0)
    obs, _ = env.reset(seed=5)
    seed = env.np_random_seed
    for bad, error in [(b"abc", TypeError), (2**64 - 2, ValueError), ("7", TypeError)]:
        with pytest.raises(error):
            env.reset(seed=bad)
        assert env.np_random_seed == seed
    after, *_ = env.step(np.zeros(3, np.int64))
    twin = kvq.VectorEnv(ROM, 3, levels="power_on", sticky_action_prob=0.0)
    twin.reset(seed=5)
    expected, *_ = twin.step(np.zeros(3, np.int64))
    np.testing.assert_array_equal(after, expected)


# -- output files ------------------------------------------------------------


def test_a_dangling_link_as_output_stays_a_link(tmp_path):
    link = tmp_path / "out.json"
    link.symlink_to(tmp_path / "missing" / "target.json")
    with pytest.raises(OSError, match="cannot write"):
        _files.write_output(link, b"{}")
    assert link.is_symlink()
    (tmp_path / "missing").mkdir()
    _files.write_output(link, b"{}")
    assert link.is_symlink() and (tmp_path / "missing" / "target.json").read_bytes() == b"{}"


def test_an_output_to_a_closed_descriptor_replaces_nothing(tmp_path):
    link = tmp_path / "stdout"
    link.symlink_to("/proc/self/fd/987")
    with pytest.raises(OSError, match="cannot write"):
        _files.write_output(link, b"x")
    assert os.readlink(link) == "/proc/self/fd/987"


@pytest.mark.parametrize(
    "target, error, fragment",
    [
        ("image", ValueError, "same file as the game image"),
        ("link-to-image", ValueError, "same file as the game image"),
        ("folder/", ValueError, "names a folder"),
        ("", ValueError, "non-empty path"),
        ("folder", OSError, "Is a directory"),
        ("fifo", OSError, "no process reads this pipe"),
        ("no/such/dir/x", OSError, "No such file or directory"),
    ],
)
def test_outputs_that_would_lose_a_file_or_hang_are_refused(tmp_path, target, error, fragment):
    image = tmp_path / "image"
    image.write_bytes(b"precious")
    (tmp_path / "link-to-image").symlink_to(image)
    (tmp_path / "folder").mkdir()
    os.mkfifo(tmp_path / "fifo")
    path = "" if not target else str(tmp_path / target) + ("/" if target.endswith("/") else "")
    with pytest.raises(error, match=fragment):
        _files.write_output(path, b"x", [("the game image", image)])
    assert image.read_bytes() == b"precious"
    assert sorted(p.name for p in tmp_path.iterdir()) == [
        "fifo", "folder", "image", "link-to-image"
    ]


def test_a_failed_write_keeps_the_old_file(tmp_path):
    target = tmp_path / "keep.bin"
    target.write_bytes(b"old")
    with pytest.raises(RuntimeError), _files.atomic_output(target) as tmp:
        with open(tmp, "wb") as f:
            f.write(b"half")
        raise RuntimeError("writer failed")
    assert target.read_bytes() == b"old"
    assert [p.name for p in tmp_path.iterdir()] == ["keep.bin"]


def test_devices_are_written_directly(tmp_path):
    _files.write_output("/dev/null", b"x")
    with pytest.raises(OSError, match="No space left on device"):
        _files.write_output("/dev/full", b"x")


@pytest.mark.parametrize("kind", ["fifo", "device", "sparse"])
def test_bounded_reads(kind, fifo, sparse):
    path = {"fifo": fifo, "device": "/dev/zero", "sparse": sparse}[kind]
    expected = _files.FileTooLargeError if kind == "sparse" else _files.NotRegularFileError
    with pytest.raises(expected):
        _files.read_regular(path, 1 << 20)
