"""Offline datasets: episodes of the vector environment's lanes recorded into
Minari datasets, and the compact replay form they can be made again from.

``record(dataset_id, rom, episodes, policy)`` plays ``episodes`` episodes on
the lanes of a ``VectorEnv`` (worker threads, autoreset off: every episode is
reset with its own seed) and writes:

- the Minari dataset ``dataset_id`` (under ``MINARI_DATASETS_PATH``, as
  ``minari.load_dataset`` finds it). Observations are single frames, the
  newest of each stack, shape ``(steps + 1, H, W)``: a stack repeats every
  frame, so it is not stored. ``stack_frames(episode.observations)`` gives
  back the environment's observations exactly (an episode's first stack is
  its first frame repeated). Actions, rewards, terminations, truncations
  and the infos (the game information fields, ``steps + 1`` entries) are as
  the environment gave them. Each episode's ``seed`` and ``options``
  (``{"levels": name}``) are its reset's:
  ``dataset.recover_environment()`` makes the environment with the same
  options, and ``env.reset(seed=seed, options=options)`` followed by the
  recorded actions yields the recorded observations, rewards and infos;
- beside it, in ``<dataset>/replays/``, one compact replay file per episode
  (``korvoquestnes_vantra.replays``), a few bytes per step;
  ``expand(source, dataset_id)`` plays them again into a Minari dataset
  equal to the recorded one.

A recording is written into a hidden folder beside its place and renamed
into place when it ends; an interrupt (SIGINT, SIGTERM) ends it after the
current step with the episodes that finished, or with nothing when none
did. A dataset id that exists is refused before anything is done.

Minari is an optional dependency: ``pip install 'korvoquestnes_vantra[datasets]'``.
"""

from __future__ import annotations

import dataclasses
import os
import pathlib
import shutil
import signal
import threading
import time
import zlib
from collections.abc import Callable, Sequence
from typing import Any

import numpy as np

from . import __version__
from .config import INFO_FIELDS, MODULE_OPTIONS, STANDARD, check_count, check_image, keywords
from .replays import SUFFIX, EpisodeReplay, ReplayError, read_replay, write_replay

__all__ = ["record", "expand", "stack_frames", "episode_metadata", "RecordResult",
           "REPLAYS_FOLDER"]

REPLAYS_FOLDER = "replays"
# Episodes written to the dataset file at a time (or sooner, by size).
_FLUSH_BYTES = 64 << 20
# Steps of every lane held per block of the step log.
_BLOCK_STEPS = 256
# Options the recording sets itself, or that a recovered single environment
# does not take.
_NOT_OPTIONS = ("num_envs", "autoreset_mode", "copy", "seed", "render_mode", "episodic_life",
                "reward_clip", "batch_size", "start_states", "curriculum", "curriculum_stages",
                "curriculum_threshold", "curriculum_window", "state_catalog_data",
                "state_catalog_names", "num_threads", "rom")


def _minari():
    try:
        import minari
    except ImportError:
        raise ImportError("datasets need Minari, which is not installed: pip install "
                          "'korvoquestnes_vantra[datasets]' (from a checkout: "
                          "pip install '.[datasets]')", name="minari") from None
    return minari


def stack_frames(frames: np.ndarray, stack: int = 4) -> np.ndarray:
    """The observations of an episode from its single frames: entry t holds
    frames t-stack+1 .. t, the ones before the first being the first."""
    frames = np.asarray(frames)
    check_count("stack", stack)
    index = np.arange(len(frames))[:, None] + np.arange(1 - stack, 1)[None, :]
    return frames[np.maximum(index, 0)]


def episode_metadata(dataset, episode_id: int) -> dict[str, Any]:
    """The seed and reset options of a recorded episode: ``env.reset(seed=m["seed"],
    options=m["options"])`` starts it again."""
    meta = next(iter(dataset.storage.get_episode_metadata([int(episode_id)])))
    return {"seed": int(meta["seed"]), "options": dict(meta.get("options", {}))}


@dataclasses.dataclass
class RecordResult:
    dataset_id: str | None
    path: str
    episodes: int
    steps: int
    seconds: float
    interrupted: bool
    dataset_bytes: int
    replay_bytes: int


# ---------------------------------------------------------------------------
# The options of a recording


def _recording_options(env_options: dict[str, Any]) -> dict[str, Any]:
    """Every option of the recorded environment, defaults included, so that
    the environment can be made again as it was whatever later defaults are."""
    from .single_env import SingleEnv

    refused = sorted(set(env_options) & set(_NOT_OPTIONS))
    if refused:
        raise ValueError(f"a recording sets {', '.join(refused)} itself or cannot record it")
    # What the recovered environment, a SingleEnv, takes.
    unknown = sorted(set(env_options) - set(keywords(SingleEnv.__init__, *MODULE_OPTIONS)))
    if unknown:
        raise ValueError(f"unknown environment options {unknown}")
    options = {"actions": "right_only", "levels": "1-1", "max_episode_steps": None,
               **STANDARD, **env_options}
    levels = options["levels"]
    if levels is not None and not isinstance(levels, str):
        options["levels"] = list(levels)
    actions = options["actions"]
    if not isinstance(actions, str):
        options["actions"] = [int(a) for a in actions]
    return options


def _env_spec(rom: str, options: dict[str, Any]):
    import gymnasium as gym

    from . import ENV_ID

    return dataclasses.replace(gym.spec(ENV_ID), kwargs={"rom": rom, **options})


# ---------------------------------------------------------------------------
# The step log: what every lane did, by blocks of steps, until its episode
# is written.


class _StepLog:
    def __init__(self, num_envs: int, frame_shape: tuple[int, ...]) -> None:
        self.n = num_envs
        self.frame_shape = frame_shape
        self.blocks: dict[int, dict[str, np.ndarray]] = {}
        self.spare: list[dict[str, np.ndarray]] = []
        self.t = 0  # rows written

    def _block(self, b: int) -> dict[str, np.ndarray]:
        block = self.blocks.get(b)
        if block is None:
            # A block the lanes are done with is used again: fresh memory
            # would cost a page fault per few frames.
            block = self.spare.pop() if self.spare else self._new_block()
            self.blocks[b] = block
        return block

    def _new_block(self) -> dict[str, np.ndarray]:
        shape = (_BLOCK_STEPS, self.n)
        block = {"observations": np.empty(shape + self.frame_shape, np.uint8),
                 "actions": np.empty(shape, np.uint8),
                 "rewards": np.empty(shape, np.float32),
                 "terminations": np.empty(shape, np.bool_),
                 "truncations": np.empty(shape, np.bool_)}
        for name, dtype in INFO_FIELDS:
            block[name] = np.empty(shape, dtype)
        return block

    def append(self, actions, newest_frames, rewards, terminated, truncated, infos) -> None:
        b, row = divmod(self.t, _BLOCK_STEPS)
        block = self._block(b)
        block["observations"][row] = newest_frames
        block["actions"][row] = actions
        block["rewards"][row] = rewards
        block["terminations"][row] = terminated
        block["truncations"][row] = truncated
        for name, _ in INFO_FIELDS:
            block[name][row] = infos[name]
        self.t += 1

    def episode(self, lane: int, first: int, first_frame: np.ndarray,
                first_info: dict[str, Any]) -> dict[str, Any]:
        """The episode of ``lane`` that began at row ``first`` and ended at the
        last row: its reset's frame and infos, then rows first .. t-1."""
        steps = self.t - first
        episode: dict[str, Any] = {
            "observations": np.empty((steps + 1,) + self.frame_shape, np.uint8),
            "actions": np.empty(steps, np.int64),
            "rewards": np.empty(steps, np.float32),
            "terminations": np.empty(steps, np.bool_),
            "truncations": np.empty(steps, np.bool_),
            "infos": {name: np.empty(steps + 1, dtype) for name, dtype in INFO_FIELDS},
        }
        episode["observations"][0] = first_frame
        targets = {name: (episode[name], 1) for name in ("observations",)}
        targets.update({name: (episode[name], 0)
                        for name in ("actions", "rewards", "terminations", "truncations")})
        for name, _ in INFO_FIELDS:
            episode["infos"][name][0] = first_info[name]
            targets[name] = (episode["infos"][name], 1)
        done = 0
        for b in range(first // _BLOCK_STEPS, (self.t - 1) // _BLOCK_STEPS + 1):
            lo = max(first - b * _BLOCK_STEPS, 0)
            hi = min(self.t - b * _BLOCK_STEPS, _BLOCK_STEPS)
            for name, values in self.blocks[b].items():
                out, shift = targets[name]
                out[shift + done:shift + done + hi - lo] = values[lo:hi, lane]
            done += hi - lo
        return episode

    def forget_before(self, row: int) -> None:
        """Sets aside the blocks that end at or before ``row``."""
        for b in [b for b in self.blocks if (b + 1) * _BLOCK_STEPS <= row]:
            self.spare.append(self.blocks.pop(b))


def _content_crc32(episode: dict[str, Any]) -> int:
    crc = 0
    for name in ("observations", "actions", "rewards", "terminations", "truncations"):
        crc = zlib.crc32(np.ascontiguousarray(episode[name]), crc)
    for name, _ in INFO_FIELDS:
        crc = zlib.crc32(np.ascontiguousarray(episode["infos"][name]), crc)
    return crc


# ---------------------------------------------------------------------------
# The writer: a hidden folder beside the dataset's place, renamed into place
# at the end.


class _Writer:
    def __init__(self, dataset_id: str | None, rom: str, options: dict[str, Any],
                 frame_space, action_space, recording: dict[str, Any],
                 replays_to: str | None, replays: bool) -> None:
        self.minari = _minari() if dataset_id is not None else None
        self.dataset_id = dataset_id
        if dataset_id is not None:
            from minari.storage.datasets_root_dir import get_dataset_path

            try:
                self.final = pathlib.Path(get_dataset_path(dataset_id))
            except OSError as e:
                root = os.environ.get("MINARI_DATASETS_PATH", "~/.minari/datasets")
                raise ValueError(f"the datasets folder {root} (MINARI_DATASETS_PATH) cannot be "
                                 f"used: {e.strerror or e}") from None
            if self.final.exists():
                raise FileExistsError(f"the dataset {dataset_id!r} exists already "
                                      f"({self.final}): choose another id or delete it")
            _make_namespace(dataset_id)
        else:
            self.final = pathlib.Path(replays_to)
            if self.final.exists():
                raise FileExistsError(f"{self.final} exists already: name a new folder")
        self.final.parent.mkdir(parents=True, exist_ok=True)
        self.tmp = self.final.parent / f".{self.final.name}.partial-{os.getpid()}"
        if self.tmp.exists():
            shutil.rmtree(self.tmp)
        self.tmp.mkdir()
        self.storage = None
        self.kept = False
        self.pending: list[Any] = []
        self.pending_bytes = 0
        self.episodes = 0
        self.steps = 0
        self.recording = recording
        self.replays_dir = None
        if replays:
            self.replays_dir = self.tmp / REPLAYS_FOLDER if dataset_id is not None else self.tmp
            self.replays_dir.mkdir(exist_ok=True)
        if dataset_id is not None:
            self._new_storage(rom, options, frame_space, action_space)

    def _new_storage(self, rom, options, frame_space, action_space) -> None:
        from minari.dataset.minari_storage import MinariStorage

        self.storage = MinariStorage.new(self.tmp / "data", observation_space=frame_space,
                                         action_space=action_space,
                                         env_spec=_env_spec(rom, options),
                                         data_format="hdf5", jpeg_encoding=False)
        self.storage.update_metadata({
            "dataset_id": self.dataset_id,
            "algorithm_name": self.recording["policy"],
            "description": _description(self.recording),
            "minari_version": self.minari.__version__,
            "requirements": [f"korvoquestnes_vantra>={__version__}"],
            "korvoquestnes_vantra": self.recording,
        })

    def add(self, episode: dict[str, Any], seed: int, level: str | None, snapshot: bytes,
            crc: int) -> None:
        from minari.data_collector import EpisodeBuffer

        episode_id = self.episodes
        self.episodes += 1
        steps = len(episode["actions"])
        self.steps += steps
        if self.replays_dir is not None:
            write_replay(self.replays_dir / f"episode_{episode_id:07d}{SUFFIX}", EpisodeReplay(
                episode_id=episode_id, level=level, seed=seed, snapshot=snapshot,
                actions=episode["actions"].astype(np.uint8), options=self.recording["options"],
                image_sha256=self.recording["image_sha256"], content_crc32=crc,
                policy=self.recording["policy"], recording=self.recording))
        if self.storage is None:
            return
        self.pending.append(EpisodeBuffer(
            id=episode_id, seed=seed, options=None if level is None else {"levels": level},
            observations=episode["observations"], actions=episode["actions"],
            rewards=episode["rewards"], terminations=episode["terminations"],
            truncations=episode["truncations"], infos=episode["infos"]))
        self.pending_bytes += episode["observations"].nbytes
        if self.pending_bytes >= _FLUSH_BYTES:
            self.flush()

    def flush(self) -> None:
        if self.pending:
            self.storage.update_episodes(self.pending)
            self.pending = []
            self.pending_bytes = 0

    def finish(self) -> tuple[str, int, int]:
        """Renames the folder into place; (path, dataset bytes, replay bytes)."""
        if self.storage is not None:
            self.flush()
        sizes = {"data": _folder_bytes(self.tmp / "data")}
        sizes["replays"] = _folder_bytes(self.replays_dir) if self.replays_dir else 0
        os.sync()  # on disk before it is in place
        try:
            os.rename(self.tmp, self.final)
        except OSError as e:
            # Something took the place meanwhile: the recording stays where it is.
            self.kept = True
            raise FileExistsError(f"cannot put the recording at {self.final} ({e.strerror}): it "
                                  f"is kept at {self.tmp}") from None
        return str(self.final), sizes["data"], sizes["replays"]

    def abandon(self) -> None:
        if not self.kept:
            shutil.rmtree(self.tmp, ignore_errors=True)


def _make_namespace(dataset_id: str) -> None:
    """Minari's namespace of the id, made as Minari makes it when missing."""
    from minari.dataset.minari_dataset import parse_dataset_id
    from minari.namespace import create_namespace, list_local_namespaces

    namespace = parse_dataset_id(dataset_id)[0]
    if namespace is not None and namespace not in list_local_namespaces():
        create_namespace(namespace)


def _folder_bytes(folder: pathlib.Path | None) -> int:
    if folder is None or not folder.exists():
        return 0
    return sum(p.stat().st_size for p in folder.rglob("*") if p.is_file())


def _description(recording: dict[str, Any]) -> str:
    return (f"Episodes of {recording['options'].get('levels')} played by the policy "
            f"{recording['policy']!r} on {recording['lanes']} lanes of korvoquestnes_vantra "
            f"(image SHA-256 {recording['image_sha256']}). Observations are single frames; "
            "korvoquestnes_vantra.datasets.stack_frames(frames, "
            f"{recording['frame_stack']}) gives the environment's stacks.")


# ---------------------------------------------------------------------------
# Interrupts end a recording between steps.


class _StopFlag:
    """SIGINT and SIGTERM set the flag instead of interrupting a write; the
    old handlers come back on exit. Off the main thread, signals are left
    alone."""

    def __init__(self) -> None:
        self.signal: int | None = None
        self._old: dict[int, Any] = {}

    def __enter__(self):
        if threading.current_thread() is threading.main_thread():
            for sig in (signal.SIGINT, signal.SIGTERM):
                self._old[sig] = signal.signal(sig, self._set)
        return self

    def _set(self, signum, frame) -> None:
        self.signal = signum

    def __exit__(self, *exc) -> None:
        for sig, handler in self._old.items():
            signal.signal(sig, handler)


# ---------------------------------------------------------------------------
# Recording


def record(
    dataset_id: str | None,
    rom: str | os.PathLike | None = None,
    episodes: int = 10,
    policy: str | Callable = "random",
    *,
    num_envs: int = 8,
    num_threads: int | None = None,
    seed: int = 0,
    noise: float = 0.05,
    replays: bool = True,
    replays_to: str | os.PathLike | None = None,
    progress: Callable[[int, int], None] | None = None,
    **env_options: Any,
) -> RecordResult:
    """Plays ``episodes`` episodes on ``num_envs`` lanes and writes them as the
    Minari dataset ``dataset_id`` (with their replay files inside unless
    ``replays`` is False), or, with ``dataset_id`` None, only the replay
    files into the new folder ``replays_to``. ``policy``: a name for
    ``dataset_policies.make_policy`` or a callable ``policy(obs, infos) ->
    actions``. ``env_options``: the environment's keyword arguments
    (``levels``, ``actions``, ``max_episode_steps`` and the observation
    options; the standard configuration by default, levels "1-1").
    ``progress(episodes_done, steps_done)`` is called as episodes end."""
    from .dataset_policies import make_policy
    from .demonstrations import image_digest
    from .vector_env import VectorEnv, resolve_rom

    check_count("episodes", episodes)
    check_count("num_envs", num_envs)
    if (dataset_id is None) == (replays_to is None):
        raise ValueError("give a dataset id, or replays_to=<a new folder> for replay files only")
    if isinstance(seed, bool) or not isinstance(seed, (int, np.integer)) or not 0 <= seed < 2**63:
        raise ValueError(f"seed must be an int from 0 to 2**63 - 1, got {seed!r}")
    if dataset_id is not None:
        _check_dataset_id(dataset_id)
    rom_path = os.path.abspath(check_image(resolve_rom(rom)))
    options = _recording_options(env_options)
    lanes = min(num_envs, episodes)
    # The policy sees each step's observations while it acts; nothing keeps them.
    env = VectorEnv(rom_path, lanes, autoreset_mode="disabled", copy=False,
                    num_threads=num_threads, seed=seed, **options)
    try:
        if callable(policy):
            act, policy_name = policy, getattr(policy, "__name__", type(policy).__name__)
        else:
            act, policy_name = make_policy(policy, env, seed, noise, rom_path), policy
        stack = env.single_observation_space.shape[0]
        recording = {"image_sha256": image_digest(rom_path), "options": options,
                     "policy": policy_name, "noise": noise, "seed": seed, "lanes": lanes,
                     "frame_stack": stack, "episodes_asked": episodes}
        writer = _Writer(dataset_id, rom_path, options, _frame_space(env), env.single_action_space,
                         recording, None if replays_to is None else os.fspath(replays_to),
                         replays or dataset_id is None)
        # An interrupted recording keeps the episodes that finished.
        return _run(writer, True,
                    lambda stop: _play(env, act, writer, episodes, seed, stop, progress))
    finally:
        env.close()


def _run(writer: _Writer, keep_interrupted: bool, play: Callable[[_StopFlag], None]
         ) -> RecordResult:
    """Runs ``play`` with interrupts turned into its stop flag, then puts
    what the writer holds in place, or removes it: when nothing was written,
    when ``play`` failed, or when it was interrupted and the episodes it
    finished are not to be kept."""
    try:
        with _StopFlag() as stop:
            started = time.perf_counter()
            play(stop)
            seconds = time.perf_counter() - started
        interrupted = stop.signal is not None
        if writer.episodes == 0 or (interrupted and not keep_interrupted):
            writer.abandon()
            return RecordResult(writer.dataset_id, "", 0, 0, seconds, True, 0, 0)
        path, data_bytes, replay_bytes = writer.finish()
    except BaseException:
        writer.abandon()
        raise
    return RecordResult(writer.dataset_id, path, writer.episodes, writer.steps, seconds,
                        interrupted, data_bytes, replay_bytes)


def _play(env, act, writer: _Writer, episodes: int, seed: int, stop: _StopFlag,
          progress) -> None:
    n = env.num_envs
    # The episodes' seeds and levels: a stream of their own, apart from the policy's.
    rng = np.random.default_rng((seed, 0x5EED))
    levels = env.levels
    log = _StepLog(n, env.single_observation_space.shape[1:])
    # Per lane: the episode's seed, level and first row (-1: idle).
    lane_seed = np.zeros(n, np.int64)
    lane_level: list[str | None] = [None] * n
    lane_first = np.full(n, -1, np.int64)
    first_frames = np.empty((n,) + log.frame_shape, np.uint8)
    first_infos = {name: np.empty(n, dtype) for name, dtype in INFO_FIELDS}
    snapshots: list[bytes | None] = [None] * n
    started = 0

    def begin(mask: np.ndarray):
        nonlocal started
        seeds: list[int | None] = [None] * n
        chosen: list[str | None] = [None] * n
        for lane in np.flatnonzero(mask):
            seeds[lane] = int(rng.integers(0, 2**62))
            chosen[lane] = levels[int(rng.integers(len(levels)))] if levels else None
            if started < episodes:
                started += 1
                lane_first[lane] = log.t
            else:
                lane_first[lane] = -1
            lane_seed[lane], lane_level[lane] = seeds[lane], chosen[lane]
        obs, infos = env.reset(seed=seeds, options={"reset_mask": mask,
                                                    **({"levels": chosen} if levels else {})})
        recorded = mask & (lane_first >= 0)
        if recorded.any():
            for lane, snap in enumerate(env.core.capture_snapshots(obs, recorded)):
                if snap is not None:
                    snapshots[lane] = snap.to_bytes()
        first_frames[mask] = obs[mask, -1]
        for name, _ in INFO_FIELDS:
            first_infos[name][mask] = infos[name][mask]
        episodes_started = getattr(act, "episodes_started", None)
        if episodes_started is not None:
            episodes_started(mask, chosen)
        return obs, infos

    obs, infos = begin(np.ones(n, np.bool_))
    num_actions = env.single_action_space.n
    while writer.episodes < episodes and stop.signal is None:
        actions = _check_actions(act(obs, infos), n, num_actions)
        obs, rewards, terminated, truncated, infos = env.step(actions)
        log.append(actions, obs[:, -1], rewards, terminated, truncated, infos)
        ended = terminated | truncated
        if not ended.any():
            continue
        for lane in np.flatnonzero(ended & (lane_first >= 0)):
            episode = log.episode(int(lane), int(lane_first[lane]), first_frames[lane],
                                  {k: v[lane] for k, v in first_infos.items()})
            writer.add(episode, int(lane_seed[lane]), lane_level[lane], snapshots[lane],
                       _content_crc32(episode))
            if progress is not None:
                progress(writer.episodes, writer.steps)
            if writer.episodes == episodes:
                return
        obs, infos = begin(ended)
        active = lane_first[lane_first >= 0]
        log.forget_before(int(active.min()) if active.size else log.t)


def _check_actions(actions: Any, n: int, num_actions: int) -> np.ndarray:
    actions = np.asarray(actions)
    if actions.shape != (n,) or actions.dtype.kind not in "iu":
        raise ValueError(f"the policy must return {n} int actions, got "
                         f"{actions.dtype} of shape {actions.shape}")
    if n and (actions.min() < 0 or actions.max() >= num_actions):
        raise ValueError(f"the policy returned actions outside 0..{num_actions - 1}")
    return actions.astype(np.uint8)


def _frame_space(env):
    from gymnasium import spaces

    return spaces.Box(0, 255, env.single_observation_space.shape[1:], np.uint8)


def _check_dataset_id(dataset_id: str) -> None:
    """Minari's own form of an id, with its version: "[namespace/]name-vN"."""
    from minari.dataset.minari_dataset import DATASET_ID_RE

    match = DATASET_ID_RE.fullmatch(dataset_id) if isinstance(dataset_id, str) else None
    if match is None or match.group("version") is None:
        raise ValueError(f"{dataset_id!r} is not a Minari dataset id: ids look like "
                         "[namespace/]name-vN, such as kvq/1-1/random-v0 (letters, digits, "
                         "- and _; a namespace of two characters or more)")


# ---------------------------------------------------------------------------
# Expanding replay files


def replay_files(source: str | os.PathLike) -> list[pathlib.Path]:
    """The replay files of ``source``: one file, a folder of them, or a
    dataset id whose dataset has its replays inside."""
    folder = pathlib.Path(source)
    if folder.is_file():
        return [folder]
    if not folder.is_dir():
        from minari.storage.datasets_root_dir import get_dataset_path

        inside = pathlib.Path(get_dataset_path(os.fspath(source))) / REPLAYS_FOLDER
        if not inside.is_dir():
            raise FileNotFoundError(f"{os.fspath(source)!r} is neither a folder of replay files "
                                    "nor a dataset with replays")
        folder = inside
    elif (folder / REPLAYS_FOLDER).is_dir():
        folder = folder / REPLAYS_FOLDER
    files = sorted(folder.glob(f"*{SUFFIX}"))
    if not files:
        raise FileNotFoundError(f"no replay files (*{SUFFIX}) in {str(folder)!r}")
    return files


def expand(
    source: str | os.PathLike,
    dataset_id: str,
    rom: str | os.PathLike | None = None,
    *,
    num_envs: int = 8,
    num_threads: int | None = None,
    progress: Callable[[int, int], None] | None = None,
) -> RecordResult:
    """Plays the replay files of ``source`` again and writes the Minari
    dataset ``dataset_id`` they were recorded as. Every file is checked
    first (``ReplayError``: truncated, altered, another image, or not of one
    recording); every episode is checked against its recorded contents."""
    from .demonstrations import image_digest
    from .vector_env import VectorEnv, resolve_rom

    _minari()
    check_count("num_envs", num_envs)
    _check_dataset_id(dataset_id)
    rom_path = os.path.abspath(check_image(resolve_rom(rom)))
    digest = image_digest(rom_path)
    files = replay_files(source)
    replays = [read_replay(f, digest) for f in files]
    first = replays[0]
    for path, replay in zip(files, replays):
        if replay.recording != first.recording:
            raise ReplayError(f"replay {str(path)!r} belongs to another recording than "
                              f"{str(files[0])!r}")
    ids = [r.episode_id for r in replays]
    if ids != list(range(len(replays))):
        raise ReplayError(f"the replays of {str(files[0].parent)!r} are not episodes 0.."
                          f"{len(replays) - 1} of one recording (missing or extra files)")
    options = first.options
    lanes = min(num_envs, len(replays))
    env = VectorEnv(rom_path, lanes, autoreset_mode="disabled", copy=False,
                    num_threads=num_threads, **options)
    try:
        count = env.single_action_space.n
        for path, replay in zip(files, replays):
            if replay.steps == 0 or int(replay.actions.max()) >= count:
                raise ReplayError(f"replay {str(path)!r} holds no actions or actions outside "
                                  f"0..{count - 1}")
        writer = _Writer(dataset_id, rom_path, options, _frame_space(env),
                         env.single_action_space, first.recording, None, True)
        # Half a dataset of replays is not the recorded one: nothing is kept.
        return _run(writer, False,
                    lambda stop: _replay_all(env, replays, writer, files, stop, progress))
    finally:
        env.close()


def _replay_all(env, replays: Sequence[EpisodeReplay], writer: _Writer,
                files: Sequence[pathlib.Path], stop: _StopFlag, progress) -> None:
    """Plays the replays on the lanes, several at a time, and hands them to
    the writer in their order."""
    n = env.num_envs
    log = _StepLog(n, env.single_observation_space.shape[1:])
    queue = iter(range(len(replays)))
    lane_episode = np.full(n, -1, np.int64)
    lane_first = np.zeros(n, np.int64)
    first_frames = np.empty((n,) + log.frame_shape, np.uint8)
    first_infos = {name: np.empty(n, dtype) for name, dtype in INFO_FIELDS}
    done: dict[int, dict[str, Any]] = {}
    next_to_write = 0

    def begin(mask: np.ndarray) -> None:
        # A lane with no replay left plays the first one again, unrecorded:
        # lanes that ended cannot step until they are reset.
        payloads: list[bytes | None] = [None] * n
        for lane in np.flatnonzero(mask):
            k = next(queue, -1)
            lane_episode[lane] = k
            lane_first[lane] = log.t
            payloads[lane] = replays[max(k, 0)].snapshot
        try:
            _, infos = env._reset_from_snapshots(mask, payloads)
        except (ValueError, RuntimeError) as e:
            raise ReplayError(f"the start snapshots of {str(files[0].parent)!r} do not fit "
                              f"this environment: {e}") from None
        first_frames[mask] = env._obs[mask, -1]
        for name, _ in INFO_FIELDS:
            first_infos[name][mask] = infos[name][mask]

    begin(np.ones(n, np.bool_))
    actions = np.zeros(n, np.uint8)
    while next_to_write < len(replays) and stop.signal is None:
        steps = log.t - lane_first
        for lane in range(n):
            k = lane_episode[lane]
            script = replays[max(k, 0)].actions
            actions[lane] = script[steps[lane]] if steps[lane] < script.size else 0
        obs, rewards, terminated, truncated, infos = env.step(actions)
        log.append(actions, obs[:, -1], rewards, terminated, truncated, infos)
        ended = terminated | truncated
        steps = steps + 1
        for lane in np.flatnonzero(lane_episode >= 0):
            k = int(lane_episode[lane])
            last = steps[lane] == replays[k].steps
            if bool(ended[lane]) != last:
                raise ReplayError(f"replay {str(files[k])!r} does not play again as recorded: "
                                  f"its episode {'ends' if ended[lane] else 'goes on'} after "
                                  f"{steps[lane]} of {replays[k].steps} steps")
            if not last:
                continue
            episode = log.episode(int(lane), int(lane_first[lane]), first_frames[lane],
                                  {f: v[lane] for f, v in first_infos.items()})
            if _content_crc32(episode) != replays[k].content_crc32:
                raise ReplayError(f"replay {str(files[k])!r} plays again differently from its "
                                  "recording (another build of the emulator?)")
            done[k] = episode
        while next_to_write in done:
            r = replays[next_to_write]
            writer.add(done.pop(next_to_write), r.seed, r.level, r.snapshot, r.content_crc32)
            next_to_write += 1
            if progress is not None:
                progress(writer.episodes, writer.steps)
        if ended.any():
            begin(ended)
            active = lane_first[lane_episode >= 0]
            log.forget_before(int(active.min()) if active.size else log.t)
