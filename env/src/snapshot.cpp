// Live snapshots of lanes and their portable byte form.
#include "kvq/snapshot.hpp"

#include "kvq/game_states.hpp"
#include "kvq/internal_fault.hpp"
#include "kvq/vec_env.hpp"

#include <string>

namespace kvq {

std::vector<uint8_t> encode_snapshot(const LiveSnapshot &snap) {
    PortableWriter w;
    w.reserve(kSnapshotHeaderSize + snap.observation.size() + kMachinePayloadSize);
    w.bytes(kSnapshotMagic);
    // A lane with no catalog entry has index -1, which this cast writes as 4294967295;
    // decode_snapshot casts it back to int32_t, which gives -1 again.
    w.u32(static_cast<uint32_t>(snap.active_state_index));
    w.u8(snap.last_action);
    w.u64(snap.rng_state);
    w.u32(static_cast<uint32_t>(snap.observation.size()));
    // The header stores the constant payload size rather than a measured one, so the length
    // decode_snapshot reads is this constant.
    w.u32(static_cast<uint32_t>(kMachinePayloadSize));
    w.bytes(snap.observation);
    write_machine_payload(snap.lane.machine, snap.lane.done, w);
    return w.take();
}

// Fields are read in the order encode_snapshot writes them, and any failing read returns its error
// at once, so nothing is built from a partial payload.
Result<LiveSnapshot> decode_snapshot(std::span<const uint8_t> bytes, const SnapshotTarget &t) {
    PortableReader r(bytes, PortableFlavour::Snapshot);
    uint32_t active = 0, observation_len = 0, machine_len = 0;
    uint8_t last_action = 0;
    uint64_t rng_state = 0;
    std::span<const uint8_t> observation, machine;
    if (Status s = r.expect_magic("magic", kSnapshotMagic); !s) return Error{s.error()};
    if (Status s = r.read_u32("active_state_index", active); !s) return Error{s.error()};
    if (Status s = r.read_u8("last_action", last_action); !s) return Error{s.error()};
    if (Status s = r.read_u64("rng_state", rng_state); !s) return Error{s.error()};
    // A zero random state is rejected outright; the seeding code in vec_env.cpp also never leaves
    // a zero state in a lane.
    if (rng_state == 0) return r.error("rng_state must be non-zero");
    if (Status s = r.read_u32("observation_len", observation_len); !s) return Error{s.error()};
    if (Status s = r.read_u32("machine_len", machine_len); !s) return Error{s.error()};
    // The observation length is checked against this environment before the bytes are read, so a
    // payload from an environment with a different observation size fails here.
    if (observation_len != t.observation_bytes)
        return r.error("observation length " + std::to_string(observation_len) +
                       " does not match environment length " + std::to_string(t.observation_bytes));
    if (Status s = r.read_bytes("observation", observation_len, observation); !s)
        return Error{s.error()};
    if (Status s = r.read_bytes("machine", machine_len, machine); !s) return Error{s.error()};
    // finish is called only after every field has been read, so it sees the whole payload.
    if (Status s = r.finish(); !s) return Error{s.error()};

    // The snapshot starts as a copy of the target lane, and its observation stays empty until
    // every check below has passed.
    LiveSnapshot snap{t.template_lane, {}, static_cast<int32_t>(active), last_action, rng_state,
                      t.env_identity};
    Status restored = restore_game_machine(machine, t.template_lane.machine, snap.lane.machine,
                                           snap.lane.done, snap.lane.info);
    if (!restored) return Error{restored.error()};
    const int64_t index = snap.active_state_index;
    // With a catalog of 3 entries, only indices 0 to 2 fit; with an empty catalog, only -1 fits.
    const bool fits = t.catalog_size > 0 ? index >= 0 && index < static_cast<int64_t>(t.catalog_size)
                                         : index == -1;
    if (!fits)
        return r.error("lane " + std::to_string(t.lane_index) +
                       " has incompatible active_state_index " + std::to_string(index));
    // The observation bytes are copied only here, after the machine has been restored and the
    // index has been accepted.
    snap.observation.assign(observation.begin(), observation.end());
    return snap;
}

Result<std::vector<std::unique_ptr<LiveSnapshot>>>
KorvoVecEnv::capture_snapshots(std::span<const uint8_t> obs, std::span<const uint8_t> mask) const {
    const size_t n = lanes_.size();
    const uint64_t block = lane_obs_bytes();
    // A size mismatch is an internal fault rather than an Error, so callers must pass arrays
    // shaped for every lane.
    if (obs.size() != n * block || mask.size() != n)
        internal_fault("capture arrays must cover every lane");
    bool any = false;
    for (uint8_t m : mask) any |= m != 0;
    if (!any) return Error{"capture_mask must select at least one lane"};
    // Every selected lane is checked before any snapshot is built, so the call either captures all
    // selected lanes or none.
    for (size_t i = 0; i < n; ++i)
        if (mask[i] && pending_reset_[i]) return Error{"cannot capture a lane that is pending reset"};
    // There is one slot per lane, and lanes that are not selected keep a null pointer.
    std::vector<std::unique_ptr<LiveSnapshot>> out(n);
    for (size_t i = 0; i < n; ++i) {
        if (!mask[i]) continue;
        // Lane i's frames start at byte i * block; with a block of 100 bytes, lane 2 reads bytes
        // 200 to 299.
        const uint8_t *lane_obs = obs.data() + i * block;
        out[i] = std::make_unique<LiveSnapshot>(LiveSnapshot{
            lanes_[i], std::vector<uint8_t>(lane_obs, lane_obs + block), active_state_indices_[i],
            last_actions_[i], rng_states_[i], identity_});
    }
    return out;
}

Result<std::vector<std::unique_ptr<LiveSnapshot>>> KorvoVecEnv::decode_snapshots(
    std::span<const std::optional<std::span<const uint8_t>>> payloads) const {
    const size_t n = lanes_.size();
    if (payloads.size() != n) internal_fault("payloads must have one entry per lane");
    std::vector<std::unique_ptr<LiveSnapshot>> out(n);
    for (size_t i = 0; i < n; ++i) {
        // A lane with no payload keeps a null slot.
        if (!payloads[i]) continue;
        // Each payload is checked against its own lane, that lane's index, and this environment's
        // observation size, catalog size and identity.
        const SnapshotTarget target{lanes_[i], i, lane_obs_bytes(), catalog_.size(), identity_};
        Result<LiveSnapshot> snap = decode_snapshot(*payloads[i], target);
        // The first payload that fails ends the whole call, and snapshots already decoded are
        // dropped.
        if (!snap) return Error{snap.error()};
        out[i] = std::make_unique<LiveSnapshot>(std::move(snap.value()));
    }
    return out;
}

} // namespace kvq
