"""VectorEnv under Gymnasium's own vector wrappers, used as their authors
meant: rendering into a window and a video, episode statistics, calls on
the sub-environments."""

import os

import numpy as np
import pytest

import korvoquestnes_vantra as kvq

gym = pytest.importorskip("gymnasium")
from gymnasium.wrappers import vector as vw  # noqa: E402

ROM = os.environ.get("KVQ_ROM")
pytestmark = pytest.mark.skipif(not ROM, reason="KVQ_ROM is not set")


def make(n=2, **options):
    return kvq.VectorEnv(ROM, n, render_mode="rgb_array", sticky_action_prob=0.0, **options)


def test_record_video_frames_are_the_rendered_pictures(tmp_path):
    pytest.importorskip("moviepy", reason="RecordVideo needs moviepy")
    imageio = pytest.importorskip("imageio")
    env = vw.RecordVideo(
        make(2), str(tmp_path / "videos"), step_trigger=lambda step: step == 0, video_length=5
    )
    env.reset(seed=0)
    rendered = []
    for _ in range(5):
        env.step(np.zeros(2, np.int64))
        rendered.append(env.env.render())
    env.close()
    videos = list((tmp_path / "videos").glob("*.mp4"))
    assert len(videos) == 1
    frames = imageio.mimread(videos[0], memtest=False)
    assert frames[0].shape == (224, 480, 3)  # the two lanes side by side
    assert len(frames) == 5  # the reset and the first four steps: the length asked for
    # The video holds both lanes side by side; lossy coding keeps it close.
    picture = np.concatenate(rendered[3], axis=1).astype(np.int16)
    assert np.abs(frames[-1][: picture.shape[0], : picture.shape[1]] - picture).mean() < 8


def test_human_rendering_draws_the_lanes(monkeypatch):
    pytest.importorskip("pygame", reason="HumanRendering needs pygame")
    pytest.importorskip("cv2", reason="HumanRendering needs OpenCV")
    monkeypatch.setenv("SDL_VIDEODRIVER", "dummy")
    env = vw.HumanRendering(make(2))
    env.reset(seed=0)
    for _ in range(3):
        env.step(np.zeros(2, np.int64))
    assert env.window is not None
    env.close()


def test_episode_statistics_count_whole_episodes():
    env = vw.RecordEpisodeStatistics(make(2, max_episode_steps=5))
    env.reset(seed=0)
    episodes = []
    for _ in range(12):
        *_, infos = env.step(np.ones(2, np.int64))
        if "episode" in infos:
            episodes.extend(infos["episode"]["l"][infos["_episode"]].tolist())
    assert episodes and set(episodes) == {5}


def test_calls_on_the_lanes():
    env = make(3)
    assert env.get_attr("render_mode") == ("rgb_array",) * 3
    assert env.call("get_action_meanings")[0] == ["noop", "right", "right+A", "right+B", "right+B+A"]
    env.set_attr("max_episode_steps", [9, 9, 9])
    assert env.max_episode_steps == 9
    env.set_attr("max_episode_steps", 7)
    assert env.get_attr("max_episode_steps") == (7,) * 3
    with pytest.raises(ValueError, match="cannot give them different values"):
        env.set_attr("max_episode_steps", [1, 2, 3])
    with pytest.raises(ValueError, match="one per lane"):
        env.set_attr("max_episode_steps", [1, 1])
    with pytest.raises(AttributeError):
        env.get_attr("no_such_attribute")
    with pytest.raises(AttributeError, match="cannot be set"):
        env.set_attr("num_envs", 5)  # would break the lanes
    with pytest.raises(TypeError, match="copy must be True or False"):
        env.set_attr("copy", "no")
