"""Byte layouts the module reads and writes, seen from Python.

Three layouts meet here:

- the portable snapshot of one lane (``KorvoLiveSnapshot.to_bytes()``): a
  29-byte header, the lane's observation, then the machine payload;
- the machine payload: 4,458 bytes, every field at a fixed offset;
- the start state: tagged chunks (4-byte tag, 4-byte little-endian length,
  data), the form that ``state_catalog_data`` entries take.

The module turns a start state into a running console and a console into a
portable snapshot, but has no way back from a console to a start state or
into its RAM from Python. These helpers close that gap: a snapshot's RAM can
be edited and decoded again, and a start state can be built from the fields
of a machine payload, chunk for chunk as the C++ writer lays it out.
"""

from __future__ import annotations

import struct
from collections.abc import Iterator, Mapping
from typing import NamedTuple

MACHINE_MAGIC = b"NROMGM2\x00"
CORE_MAGIC = b"NROMST2\x00"
SNAPSHOT_MAGIC = b"ROVUDI2\x00"

RAM_SIZE = 2048

# The machine payload, field by field in stored order: (name, width in bytes).
_MACHINE_FIELDS = (
    ("machine magic", 8),
    ("machine.done", 1),
    ("core magic", 8),
    ("cpu.a", 1),
    ("cpu.x", 1),
    ("cpu.y", 1),
    ("cpu.sp", 1),
    ("cpu.pc", 2),
    ("cpu.p", 1),
    ("ram", RAM_SIZE),
    ("controller_state", 1),
    ("controller_shift", 1),
    ("controller_strobe", 1),
    ("extra_cycles", 2),
    ("ppu.ctrl", 1),
    ("ppu.mask", 1),
    ("ppu.status", 1),
    ("ppu.oam_addr", 1),
    ("ppu.oam", 256),
    ("ppu.vram", 2048),
    ("ppu.palette", 32),
    ("ppu.data_buffer", 1),
    ("ppu.addr", 2),
    ("ppu.temp_addr", 2),
    ("ppu.scroll_addr", 2),
    ("ppu.render_addr", 2),
    ("ppu.first_write", 1),
    ("ppu.fine_x", 1),
    ("ppu.scroll_x_px", 2),
    ("ppu.scroll_y_px", 2),
    ("ppu.scroll_x_low", 1),
    ("ppu.scroll_override_x_px.tag", 1),
    ("ppu.scroll_override_x_px.value", 2),
    ("ppu.frame_dot", 4),
    ("ppu.next_event_dot", 4),
    ("ppu.frame", 8),
    ("ppu.nmi_pending", 1),
    ("ppu.horizontal_scroll_write_pending", 1),
    ("ppu.current_status_bar_split_x", 2),
    ("ppu.last_status_bar_split_x", 2),
)


def _offsets(fields):
    table, at = {}, 0
    for name, width in fields:
        table[name] = (at, width)
        at += width
    return table, at


MACHINE_FIELDS, MACHINE_PAYLOAD_SIZE = _offsets(_MACHINE_FIELDS)
assert MACHINE_PAYLOAD_SIZE == 4458

# magic, active_state_index (i32), last_action (u8), rng_state (u64),
# observation_len (u32), machine_len (u32); packed, little-endian.
_SNAPSHOT_HEADER = struct.Struct("<8siBQII")
SNAPSHOT_HEADER_SIZE = _SNAPSHOT_HEADER.size
assert SNAPSHOT_HEADER_SIZE == 29


class PortableSnapshot(NamedTuple):
    """The parts of one lane's portable snapshot."""

    active_state_index: int
    last_action: int
    rng_state: int
    observation: bytes
    machine: bytes


def split_snapshot(data: bytes) -> PortableSnapshot:
    """Splits a portable snapshot into its header values, observation and
    machine payload. Only the framing is checked here; the module checks the
    rest when the bytes are decoded."""
    data = bytes(data)
    if len(data) < SNAPSHOT_HEADER_SIZE:
        raise ValueError(f"portable snapshot of {len(data)} bytes is shorter than its header")
    magic, index, action, rng, obs_len, machine_len = _SNAPSHOT_HEADER.unpack_from(data)
    if magic != SNAPSHOT_MAGIC:
        raise ValueError("portable snapshot has an invalid magic")
    if len(data) != SNAPSHOT_HEADER_SIZE + obs_len + machine_len:
        raise ValueError(
            f"portable snapshot is {len(data)} bytes, its header announces "
            f"{SNAPSHOT_HEADER_SIZE + obs_len + machine_len}"
        )
    obs_end = SNAPSHOT_HEADER_SIZE + obs_len
    return PortableSnapshot(index, action, rng, data[SNAPSHOT_HEADER_SIZE:obs_end], data[obs_end:])


def _check_machine(machine: bytes) -> None:
    if len(machine) != MACHINE_PAYLOAD_SIZE:
        raise ValueError(
            f"machine payload must be {MACHINE_PAYLOAD_SIZE} bytes, got {len(machine)}"
        )
    for magic_field, magic in (("machine magic", MACHINE_MAGIC), ("core magic", CORE_MAGIC)):
        at, width = MACHINE_FIELDS[magic_field]
        if machine[at : at + width] != magic:
            raise ValueError(f"machine payload has an invalid {magic_field}")


def machine_field(machine: bytes, name: str) -> bytes:
    """The stored bytes of one machine-payload field."""
    at, width = MACHINE_FIELDS[name]
    return bytes(machine[at : at + width])


def machine_ram(machine: bytes) -> bytes:
    return machine_field(machine, "ram")


def with_ram_bytes(snapshot: bytes, edits: Mapping[int, int]) -> bytes:
    """A copy of a portable snapshot whose work RAM holds `edits`
    (address -> byte value); everything else stays as it was."""
    data = bytearray(snapshot)
    parts = split_snapshot(snapshot)
    _check_machine(parts.machine)
    ram_at = len(data) - MACHINE_PAYLOAD_SIZE + MACHINE_FIELDS["ram"][0]
    for address, value in edits.items():
        if not 0 <= address < RAM_SIZE:
            raise ValueError(f"RAM address {address:#06x} is outside the 2 KiB work RAM")
        if not 0 <= value <= 0xFF:
            raise ValueError(f"RAM value {value} for address {address:#06x} is not a byte")
        data[ram_at + address] = value
    return bytes(data)


def _chunk(tag: bytes, data: bytes) -> bytes:
    return tag.ljust(4, b"\x00") + struct.pack("<I", len(data)) + data


def start_state_from_machine(machine: bytes) -> bytes:
    """The start state of the console held in a machine payload, in the
    layout the C++ writer uses. The small chunks come first: the loader takes
    the first header that matches anywhere in the string, so one that happens
    to appear inside RAM or nametable data must never come before the real
    one."""
    machine = bytes(machine)
    _check_machine(machine)

    def f(name: str) -> bytes:
        return machine_field(machine, name)

    ppu_registers = f("ppu.ctrl") + f("ppu.mask") + f("ppu.status") + f("ppu.oam_addr")
    return b"".join(
        (
            _chunk(b"PC", f("cpu.pc")),
            _chunk(b"A", f("cpu.a")),
            _chunk(b"X", f("cpu.x")),
            _chunk(b"Y", f("cpu.y")),
            _chunk(b"S", f("cpu.sp")),
            _chunk(b"P", f("cpu.p")),
            _chunk(b"PPUR", ppu_registers),
            # The loader sets the rendering address and the scroll address
            # from these two as well, so the data-port address and the
            # temporary address are what carry over.
            _chunk(b"RADD", f("ppu.addr")),
            _chunk(b"TADD", f("ppu.temp_addr")),
            _chunk(b"XOFF", f("ppu.fine_x")),
            _chunk(b"PRAM", f("ppu.palette")),
            _chunk(b"SPRA", f("ppu.oam")),
            _chunk(b"NTAR", f("ppu.vram")),
            _chunk(b"RAM", f("ram")),
        )
    )


def iter_chunks(data: bytes) -> Iterator[tuple[str, bytes]]:
    """Walks a start state chunk by chunk: (tag without its zero bytes, data).
    The loader itself searches rather than walks; this is for reading states
    back that were written as one chunk after another."""
    data = bytes(data)
    at = 0
    while at < len(data):
        if len(data) - at < 8:
            raise ValueError(f"start state has a partial chunk header at offset {at}")
        tag = data[at : at + 4].rstrip(b"\x00").decode("ascii")
        (length,) = struct.unpack_from("<I", data, at + 4)
        if at + 8 + length > len(data):
            raise ValueError(f"start state chunk {tag} at offset {at} runs past the end")
        yield tag, data[at + 8 : at + 8 + length]
        at += 8 + length
