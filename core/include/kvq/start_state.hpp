#pragma once
/**
 * Start states: chunked console states that episodes can begin from.
 *
 * A chunk is a 4-byte tag (ASCII, zero padded), a 4-byte little-endian length
 * and that many data bytes. The loader does not walk a chunk sequence: it
 * searches the whole string for each (tag, length) it needs, at every byte
 * offset, so chunks may stand in any order with anything between them and a
 * record of the wrong length simply does not match.
 *
 * Data flow: bytes -> find every required chunk (nothing changes if one is
 * missing) -> registers, picture-processor memories and registers, RAM ->
 * one frame with no buttons. The writer produces strings this loader accepts.
 */
#include "kvq/machine.hpp"
#include "kvq/result.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kvq {

// Offset of the data of the first record with this tag (at most 4 characters,
// padded with zero bytes) and this exact length whose data fits in the string.
std::optional<size_t> find_chunk(std::span<const uint8_t> bytes, std::string_view tag,
                                 uint32_t length);

// "state field {tag} with size {length} was not found".
std::string missing_chunk_message(std::string_view tag, uint32_t length);

// Runs one frame with the given buttons; returns whether the frame completed.
using FrameRunner = bool (*)(Machine &, uint8_t);

/**
 * Loads a start state into `m`, whatever state it is in, then runs one frame
 * with no buttons through `run_one_frame` (the plain frame loop when omitted).
 * The scroll override is absent afterwards. Fails only when a required chunk
 * is missing, and then leaves `m` untouched. `ppu.frame`, `ppu.data_buffer`,
 * `ppu.scroll_x_low` and `ppu.scroll_y_px` keep their previous values.
 */
Status load_start_state(Machine &m, std::span<const uint8_t> bytes, FrameRunner run_one_frame);
Status load_start_state(Machine &m, std::span<const uint8_t> bytes);

// Every required chunk of `m` plus the optional RADD (ppu.addr), TADD
// (ppu.temp_addr) and XOFF (ppu.fine_x), so that loading the string gives back
// the registers and memories of `m`.
std::vector<uint8_t> write_start_state(const Machine &m);

} // namespace kvq
