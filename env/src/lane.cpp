/*
 * Steps one lane's console a frame at a time, turning the game information read from RAM before
 * and after each frame into a reward and an end flag, and powers a lane back on.
 */
#include "kvq/lane.hpp"

#include "kvq/game_frame.hpp"
#include "kvq/profiler.hpp"

namespace kvq {

Lane::Lane(std::shared_ptr<const CartridgeImage> image, uint32_t fast_path_switches)
    : machine(std::move(image)), info(power_on_game_info()) {
    machine.fast_path_switches = fast_path_switches;
}

Lane::Lane(const Cartridge &cartridge, uint32_t fast_path_switches)
    : Lane(std::make_shared<const CartridgeImage>(cartridge), fast_path_switches) {}

float run_lane_frame(Lane &lane, uint8_t buttons, Profiler *profiler) {
    // A finished lane is frozen: its console does not run and it earns nothing until powered on
    // again.
    if (lane.done) return 0.0f;
    const GameInfo before = lane.info;
    if (profiler)
        run_game_frame_profiled(lane.machine, buttons, *profiler);
    else
        run_game_frame(lane.machine, buttons);
    lane.info = decode_game_info(lane.machine.ram);
    lane.machine.ppu.scroll_override_x_px.reset();
    // The end flag is judged from the information before and after this frame.
    lane.done = frame_ends_game(before, lane.info);
    // Only the low byte of the screen position counts: a page wrap earns nothing.
    const uint8_t old_x = before.xscroll_lo, new_x = lane.info.xscroll_lo;
    return new_x > old_x ? static_cast<float>(new_x - old_x) : 0.0f;
}

// Console, game information and end flag are reset together so a powered-on lane starts
// consistent.
void power_on_lane(Lane &lane) {
    lane.machine.power_on();
    lane.info = power_on_game_info();
    lane.done = false;
}

} // namespace kvq
