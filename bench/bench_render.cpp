// Cost of one rendered frame: the gray and RGB visible frame, and the cached
// playfield with the cache hit and missed. With KVQ_ROM set the picture is the
// game's own, a few seconds into play; otherwise a random console.
#include "kvq/bus.hpp"
#include "kvq/cartridge.hpp"
#include "kvq/game_frame.hpp"
#include "kvq/render.hpp"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

namespace {

// Loads the image through load_cartridge, which checks its digest. On failure it prints the error
// and ends the process with status 1, so no benchmark runs without its picture.
std::unique_ptr<kvq::Machine> game_machine(const char *path) {
    auto cart = kvq::load_cartridge(path);
    if (!cart) {
        std::fprintf(stderr, "bench_render: %s\n", cart.error().c_str());
        std::exit(1);
    }
    auto m = std::make_unique<kvq::Machine>(*cart);
    // Title screen, Start, then walk right so the playfield scrolls.
    for (int f = 0; f < 400; ++f)
        kvq::run_game_frame(*m, (f >= 200 && f < 205) ? 0x08 : f >= 260 ? 0x80 : 0x00);
    return m;
}

// Seed 1 makes the random console the same on every run. PRG is all 0xEA, while CHR, nametable
// memory and sprite memory are filled with random bytes.
std::unique_ptr<kvq::Machine> random_machine() {
    std::mt19937 rng(1);
    kvq::Cartridge cart;
    cart.prg.assign(0x8000, 0xEA);
    cart.chr.resize(0x2000);
    for (auto &b : cart.chr)
        b = rng();
    auto m = std::make_unique<kvq::Machine>(cart);
    for (auto &b : m->ppu.vram)
        b = rng();
    for (auto &b : m->ppu.oam)
        b = rng();
    // Colours go through palette_write rather than a direct store, so the gray cache and dirty
    // mask stay current. The mask keeps each value in 0..0x3F.
    for (uint8_t i = 0; i < 32; ++i)
        kvq::palette_write(*m, i, rng() & 0x3F);
    m->ppu.mask = 0x1E;
    m->ppu.scroll_x_px = 77;
    m->ppu.scroll_y_px = 0;
    return m;
}

// Built once on the first call and shared by every render benchmark. A non-empty KVQ_ROM picks the
// game; otherwise the random console is used.
kvq::Machine &state() {
    static std::unique_ptr<kvq::Machine> m = [] {
        const char *rom = std::getenv("KVQ_ROM");
        return rom && *rom ? game_machine(rom) : random_machine();
    }();
    return *m;
}

void set_label(benchmark::State &s) {
    const char *rom = std::getenv("KVQ_ROM");
    // Repeats the KVQ_ROM test of state() so the label matches the picture. Items processed equal
    // iterations, which makes the items rate the number of frames rendered per second.
    s.SetLabel(rom && *rom ? "game state" : "random state");
    s.SetItemsProcessed(s.iterations());
}

void BM_RenderGrayVisible(benchmark::State &s) {
    const kvq::Machine &m = state();
    std::vector<uint8_t> out(kvq::kVisibleFrameBytes);
    for (auto _ : s) {
        kvq::render_gray(m, out.data(), out.size(), 8, 8, 240, 224);
        benchmark::DoNotOptimize(out.data());
    }
    set_label(s);
}
BENCHMARK(BM_RenderGrayVisible);

void BM_RenderRgbPlanarVisible(benchmark::State &s) {
    const kvq::Machine &m = state();
    std::vector<uint8_t> out(3 * kvq::kVisibleFrameBytes);
    for (auto _ : s) {
        kvq::render_rgb_planar(m, out.data(), out.size(), 8, 8, 240, 224, true);
        benchmark::DoNotOptimize(out.data());
    }
    set_label(s);
}
BENCHMARK(BM_RenderRgbPlanarVisible);

void BM_PlayfieldCacheHit(benchmark::State &s) {
    const kvq::Machine &m = state();
    std::vector<uint8_t> out(kvq::kVisibleFrameBytes);
    // This untimed render fills the cache, so every timed call below is a hit.
    kvq::render_playfield_gray(m, out.data());
    for (auto _ : s) {
        kvq::render_playfield_gray(m, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    set_label(s);
}
BENCHMARK(BM_PlayfieldCacheHit);

void BM_PlayfieldCacheMiss(benchmark::State &s) {
    const kvq::Machine &m = state();
    std::vector<uint8_t> out(kvq::kVisibleFrameBytes);
    for (auto _ : s) {
        // Clearing before each render forces a rebuild on every iteration. The clear itself falls
        // inside the timed region.
        kvq::clear_background_cache(m);
        kvq::render_playfield_gray(m, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    set_label(s);
}
BENCHMARK(BM_PlayfieldCacheMiss);

} // namespace

