#pragma once
/**
 * One emulated console. Plain data: the processor registers, work RAM, the
 * picture processor's registers and memories, the controller port, a private
 * copy of the cartridge and the render caches. Lanes own one each; a copy is a
 * complete, independent console.
 *
 * Data flow of a frame: run_frame(buttons) -> processor instructions -> bus
 * (RAM, PRG, picture-processor registers, controller) -> four timeline events
 * per frame. Pictures are drawn afterwards from this state by the renderers.
 */
#include "kvq/cartridge.hpp"
#include "kvq/render_caches.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <optional>

namespace kvq {

// Frame geometry, in picture-processor dots (3 per processor cycle).
inline constexpr uint64_t kDotsPerCycle = 3;
inline constexpr uint64_t kDotsPerLine = 341;
inline constexpr uint64_t kLinesPerFrame = 262;
inline constexpr uint64_t kFrameDots = kDotsPerLine * kLinesPerFrame; // 89,342
inline constexpr uint64_t kVblankStartDot = 341;
inline constexpr uint64_t kVblankEndDot = 7161;
inline constexpr uint64_t kSpriteZeroHitDot = 17733;
inline constexpr uint64_t kStatusBarFirstDot = 18073;
inline constexpr uint64_t kStatusBarLastDot = 18413;
inline constexpr uint32_t kFrameCycleCap = 40000;

inline constexpr int NES_WIDTH = 256;
inline constexpr int NES_HEIGHT = 240;
inline constexpr int VISIBLE_FRAME_WIDTH = 240;
inline constexpr int VISIBLE_FRAME_HEIGHT = 224;

struct Cpu {
    uint16_t pc = 0;
    uint8_t a = 0;
    uint8_t x = 0;
    uint8_t y = 0;
    uint8_t sp = 0xFD;
    uint8_t p = 0x24;
};

// Status flag bits.
inline constexpr uint8_t kFlagC = 0x01;
inline constexpr uint8_t kFlagZ = 0x02;
inline constexpr uint8_t kFlagI = 0x04;
inline constexpr uint8_t kFlagD = 0x08;
inline constexpr uint8_t kFlagB = 0x10;
inline constexpr uint8_t kFlagU = 0x20;
inline constexpr uint8_t kFlagV = 0x40;
inline constexpr uint8_t kFlagN = 0x80;

struct Ppu {
    uint8_t ctrl = 0;
    uint8_t mask = 0;
    uint8_t status = 0;
    uint8_t oam_addr = 0;
    std::array<uint8_t, 256> oam{};
    std::array<uint8_t, 2048> vram{};
    std::array<uint8_t, 32> palette{};
    uint8_t data_buffer = 0;
    uint16_t addr = 0;
    uint16_t temp_addr = 0;
    uint16_t scroll_addr = 0;
    uint16_t render_addr = 0;
    bool first_write = true;
    uint8_t fine_x = 0;
    uint8_t scroll_x_low = 0;
    uint16_t scroll_x_px = 0;
    uint16_t scroll_y_px = 0;
    std::optional<uint16_t> scroll_override_x_px;

    uint64_t frame_dot = 0;
    uint64_t next_event_dot = kVblankStartDot;
    uint64_t frame = 0;
    bool nmi_pending = false;
    bool horizontal_scroll_write_pending = false;
    uint16_t current_status_bar_split_x = 0;
    uint16_t last_status_bar_split_x = 0;
};

/**
 * What every console of one cartridge reads alike: PRG held as 32 KiB with a
 * 16 KiB image mirrored into both halves (so prg[address & 0x7FFF] is the
 * mapped byte for any image), CHR, and CHR decoded into interleaved pattern
 * words (pixel k of a tile row in bits 2k and 2k + 1; rows 8..15 of each tile
 * stay 0). Read-only once built, and shared by every console made from it.
 */
struct CartridgeImage {
    std::array<uint8_t, 0x8000> prg{};
    // The executor's opcode view of the whole address space, placed right after
    // PRG so that the opcode at program address a sits at prg.data()[0x8000 + a]:
    // PRG's bytes from 0x8000 to 0xFFFD, and kOffTrackOpcode below 0x8000, at
    // 0xFFFE and 0xFFFF, and in the guard bytes past 0xFFFF that a straight run
    // off the end reaches. The executor's handler for that opcode looks at the
    // address, so no instruction, straight-line or jump, needs a test of its own
    // for leaving the fast track.
    std::array<uint8_t, 0x10000 + 3> opcodes{};
    // The same view with kOffTrackOpcode also at a hook policy's entry addresses,
    // so that the executor asks the policy there and nowhere else. Built on first
    // use by marked_opcodes(), for the one policy that asks (see there).
    mutable std::array<uint8_t, 0x10000 + 3> marked{};
    std::array<uint8_t, 0x2000> chr{};
    std::array<uint16_t, 0x2000> pattern{};
    uint16_t prg_mask = 0x7FFF;
    bool vertical_mirroring = false;

    explicit CartridgeImage(const Cartridge &cartridge);
    // Rebuilds `opcodes` after a change to `prg` (before the image is run).
    void refresh_opcodes();
    // `marked` for these entry addresses, built by the first call; every call on
    // one image must name the same addresses (one hook policy marks images).
    const uint8_t *marked_opcodes(std::span<const uint16_t> entries) const;

    // A copy builds its marks anew.
    struct Once {
        std::once_flag flag;
        Once() = default;
        Once(const Once &) {}
        Once &operator=(const Once &) { return *this; }
    };
    mutable Once marks_made_;
};
// Where the opcode views sit, counted from prg.data().
inline constexpr size_t kOpcodesOffset = 0x8000;
inline constexpr size_t kMarkedOffset = 0x8000 + 0x10003;
// An undocumented opcode (a one-byte no-op), so that PRG may hold it anywhere.
inline constexpr uint8_t kOffTrackOpcode = 0x02;

struct Machine {
    // Cartridge view into the shared image: read-only, never part of a state.
    std::shared_ptr<const CartridgeImage> image;
    const uint8_t *prg = nullptr;
    const uint8_t *chr = nullptr;
    const uint16_t *pattern = nullptr;
    uint16_t prg_mask = 0x7FFF;
    bool vertical_mirroring = false;

    Cpu cpu;
    std::array<uint8_t, 2048> ram{};
    uint16_t extra_cycles = 0;
    uint8_t controller_state = 0;
    uint8_t controller_shift = 0;
    bool controller_strobe = false;
    Ppu ppu;

    // Game-specific fast-path switches, bit k = switch k; set once by the probe.
    uint32_t fast_path_switches = 0;

    RenderCaches caches;

    // A powered-on console for the cartridge, with an image of its own or the
    // shared one.
    explicit Machine(const Cartridge &cartridge);
    explicit Machine(std::shared_ptr<const CartridgeImage> image);
    Machine(const Machine &) = default;
    Machine &operator=(const Machine &) = default;

    // Reads the cartridge from `image` from now on.
    void use_image(std::shared_ptr<const CartridgeImage> image);

    // Every field to its power-on value; PC from the reset vector. The cartridge
    // view, the fast-path switches and the pattern table are kept.
    void power_on();

    uint8_t prg_byte(uint16_t offset) const { return prg[offset & prg_mask & 0x7FFF]; }
    uint16_t vector(uint16_t offset) const {
        return static_cast<uint16_t>(prg_byte(offset) | (prg_byte(offset + 1) << 8));
    }
};

} // namespace kvq
