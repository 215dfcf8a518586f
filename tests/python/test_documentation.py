"""The README's Python examples run as written, from the repository root,
and the reference names every option, info field and extra-information id."""

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

import korvoquestnes_vantra as kvq
from korvoquestnes_vantra.distributed import _RAY_KEYWORDS
from korvoquestnes_vantra.vector_env import _KEYWORDS, INFO_FIELDS, LANE_INFO_FIELDS

REPO = Path(__file__).resolve().parents[2]
IMAGE = REPO / ".." / "shared" / "rom" / "game.nes"


def python_blocks():
    text = (REPO / "README.md").read_text()
    return re.findall(r"^```python\n(.*?)^```", text, flags=re.S | re.M)


# The Ray example needs a cluster and arrays it leaves to the reader.
BLOCKS = [b for b in python_blocks() if "ray" not in b]


def test_the_readme_has_its_examples():
    assert len(BLOCKS) >= 2 and "make_vec" in BLOCKS[0]


@pytest.mark.parametrize("block", BLOCKS, ids=[f"block{i}" for i in range(len(BLOCKS))])
def test_readme_example_runs_from_the_repository_root(block):
    if not IMAGE.is_file():
        pytest.skip(f"the examples name the image at its documented place, {IMAGE}")
    env = {k: v for k, v in os.environ.items() if k != "KVQ_ROM"}
    done = subprocess.run(
        [sys.executable, "-c", block], cwd=REPO, env=env, capture_output=True, text=True,
        timeout=600,
    )
    assert done.returncode == 0, done.stderr


def test_the_reference_and_the_docstrings_name_everything():
    reference = (REPO / "docs" / "reference.md").read_text()
    names = [
        *_RAY_KEYWORDS,
        *(name for name, _ in INFO_FIELDS + LANE_INFO_FIELDS),
        *(row[1] for row in kvq.extra_info_descriptors()),
    ]
    assert [n for n in names if f"`{n}`" not in reference] == []
    assert [n for n in _KEYWORDS if n not in kvq.VectorEnv.__doc__] == []
