#pragma once
/**
 * Snapshots of lanes. A live snapshot is a complete copy of one lane (console,
 * game information, terminated flag), its observation stack and its episode
 * bookkeeping, tied to the environment object that made it. The portable form
 * is one byte string per lane:
 *
 *   "ROVUDI2\0" | active_state_index i32 | last_action u8 | rng_state u64 |
 *   observation_len u32 | machine_len u32 | observation | machine payload
 *
 * all little-endian and unaligned. Decoding checks every field before anything
 * is made and restores the console against a lane of the decoding environment.
 */
#include "kvq/lane.hpp"
#include "kvq/portable_state.hpp"
#include "kvq/result.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace kvq {

inline constexpr PortableMagic kSnapshotMagic = {'R', 'O', 'V', 'U', 'D', 'I', '2', 0};
inline constexpr size_t kSnapshotHeaderSize = 29;

struct LiveSnapshot {
    Lane lane;
    std::vector<uint8_t> observation;
    int32_t active_state_index = -1;
    uint8_t last_action = 0;
    uint64_t rng_state = 1;
    uint64_t env_identity = 0;
};

std::vector<uint8_t> encode_snapshot(const LiveSnapshot &snapshot);

// What a decoded snapshot must fit: the decoding environment's observation
// size, catalog size and identity, and the lane whose console is the template.
struct SnapshotTarget {
    const Lane &template_lane;
    size_t lane_index;
    uint64_t observation_bytes;
    size_t catalog_size;
    uint64_t env_identity;
};

Result<LiveSnapshot> decode_snapshot(std::span<const uint8_t> bytes, const SnapshotTarget &target);

} // namespace kvq
