// The observation pipeline on real game pictures: the specialised routes
// against the general one, masks and plain windows, max-pool and RGB capture.
#include "env_fixtures.hpp"
#include "kvq/byte_moves.hpp"
#include "kvq/game_frame.hpp"
#include "kvq/palette.hpp"
#include "kvq/observation.hpp"
#include "kvq/render.hpp"
#include "kvq/resize.hpp"

#include <algorithm>
#include <cstring>

namespace kvq::test {
namespace {

// Consoles from a scripted game: the title, play with the screen scrolling,
// and the moments after a death (lives counted down).
std::vector<Machine> game_moments(const Cartridge &cart) {
    std::vector<Machine> moments;
    Machine m(cart);
    m.fast_path_switches = probe_fast_paths(cart);
    int lives = -1;
    bool died = false;
    for (int f = 0; f < 3000 && moments.size() < 40; ++f) {
        // The script presses Start on frames 200 to 204, presses nothing else before frame 300,
        // and from then on holds Right, adding A for the first 10 frames of every 50. For example,
        // frame 300 gives Right and A, and frame 310 gives Right alone.
        run_game_frame(m, f >= 200 && f < 205 ? kStart : (f < 300 ? 0 : kRight | (f % 50 < 10 ? kA : 0)));
        // The override is cleared after every frame, so no captured moment carries one.
        m.ppu.scroll_override_x_px.reset();
        const int now = m.ram[0x075A];
        // A death counts only after frame 300, and only once `lives` holds a reading from an
        // earlier frame. The first reading sets it without comparing.
        if (f > 300 && lives >= 0 && now < lives) died = true;
        if (f > 300) lives = now;
        // The title is captured at frame 150. Play is captured on each frame past 320 that divides
        // by 37, and every fifth frame once a death has been seen. The outer loop stops at 40
        // moments or 3000 frames, whichever comes first.
        if (f == 150 || (f > 320 && f % 37 == 0) || (died && f % 5 == 0)) moments.push_back(m);
    }
    // EXPECT rather than ASSERT, so the moments gathered are still returned when no life was lost.
    EXPECT_TRUE(died) << "the script must lose a life";
    return moments;
}

TEST(ObservationGame, SpecialisedRoutesEqualTheGeneralRoute) {
    KVQ_REQUIRE_GAME(cart);
    EnvConfig fused = standard_config(1);
    // A non-zero fill, so a route that wrote zeros in place of the fill value would differ.
    EnvConfig fused_fill = fused;
    fused_fill.crop_fill = 77;
    EnvConfig cropped = standard_config(1);
    cropped.crop_mode = CropMode::Remove; // 240 x 192 source
    EnvConfig split = cropped;
    split.crop_top = 16, split.crop_bottom = 16;
    const std::vector<Machine> moments = game_moments(cart);
    for (const EnvConfig &cfg : {fused, fused_fill, cropped, split}) {
        // The false argument builds the general route, the reference that the default
        // (specialised) route must match byte for byte.
        const ObservationPipeline fast(cfg), general(cfg, false);
        // Each route gets its own scratch and output buffers, so neither can read what the other
        // wrote.
        std::vector<uint8_t> scratch_a(cfg.scratch_bytes()), scratch_b(cfg.scratch_bytes());
        std::vector<uint8_t> a(cfg.frame_bytes()), b(cfg.frame_bytes());
        // In order, so that the cached background is reused and refreshed as in play.
        for (size_t k = 0; k < moments.size(); ++k) {
            fast.build_frame(moments[k], scratch_a.data(), a.data(), nullptr);
            general.build_frame(moments[k], scratch_b.data(), b.data(), nullptr);
            ASSERT_EQ(a, b) << "moment " << k << " crop_top " << cfg.crop_top;
        }
    }
}

TEST(ObservationGame, MaskedBorderAndUnresizedWindows) {
    KVQ_REQUIRE_GAME(cart);
    // Index 3 is a moment of play, not the title. Index 0 is frame 150, and the next captures
    // start at frame 333.
    const Machine m = game_moments(cart)[3];
    // Mask mode: the 12 top rows of an 84 x 84 frame come from the border alone.
    EnvConfig masked = standard_config(1);
    const ObservationPipeline p(masked, false);
    std::vector<uint8_t> scratch(masked.scratch_bytes()), frame(masked.frame_bytes());
    p.build_frame(m, scratch.data(), frame.data(), nullptr);
    // All 12 top rows must be zero. The next check shows the picture below them is really drawn
    // and not blank.
    EXPECT_TRUE(std::all_of(frame.begin(), frame.begin() + 12 * 84, [](uint8_t v) { return v == 0; }));
    EXPECT_FALSE(std::all_of(frame.begin() + 12 * 84, frame.end(), [](uint8_t v) { return v == 0; }));

    // Remove mode at the cropped size: the rendered window, byte for byte.
    for (bool gray : {true, false}) {
        EnvConfig plain = standard_config(1);
        plain.crop_mode = CropMode::Remove;
        // 240 - 3 - 5 = 232 columns and 224 - 10 - 6 = 208 rows, so the resize size equals the
        // cropped size and no resize happens.
        plain.crop_top = 10, plain.crop_bottom = 6, plain.crop_left = 3, plain.crop_right = 5;
        plain.resize_width = 232, plain.resize_height = 208;
        plain.grayscale = gray;
        // With no resize there is no intermediate picture, which is why a null scratch pointer is
        // passed below.
        ASSERT_EQ(plain.scratch_bytes(), 0u);
        std::vector<uint8_t> got(plain.frame_bytes()), want(plain.frame_bytes());
        ObservationPipeline(plain).build_frame(m, nullptr, got.data(), nullptr);
        // Reference offsets are 8 + 10 = 18 rows and 8 + 3 = 11 columns, the same window the crop
        // selects.
        if (gray)
            render_gray(m, want.data(), want.size(), 18, 11, 232, 208);
        else
            render_rgb_planar(m, want.data(), want.size(), 18, 11, 232, 208, true);
        EXPECT_EQ(got, want) << gray;
    }
}

// The lane's console before the step, replayed frame by frame with the
// step's action: the RGB source frames of max-pooling, in the crop window.
std::vector<std::vector<uint8_t>> replay_rgb(Lane lane, uint8_t action, uint64_t frames,
                                             const EnvConfig &cfg) {
    std::vector<std::vector<uint8_t>> out;
    const int w = static_cast<int>(cfg.source_width()), h = static_cast<int>(cfg.source_height());
    // The loop stops early if the lane finishes, so fewer than `frames` pictures can come back.
    for (uint64_t k = 0; k < frames && !lane.done; ++k) {
        run_lane_frame(lane, action);
        std::vector<uint8_t> rgb(size_t(3) * w * h);
        // The window starts 8 rows and 8 columns into the rendered frame, moved further by the
        // crop. This matches the offsets the pipeline's source picture uses.
        render_rgb_planar(lane.machine, rgb.data(), rgb.size(), 8 + int(cfg.crop_top),
                          8 + int(cfg.crop_left), w, h, true);
        out.push_back(rgb);
    }
    return out;
}

TEST(ObservationGame, MaxPoolCombinesTheLastTwoFramesOfAStep) {
    KVQ_REQUIRE_GAME(cart);
    for (bool gray : {false, true}) {
        EnvConfig cfg = standard_config(1);
        cfg.crop_mode = CropMode::Remove;
        cfg.frame_maxpool = true;
        // With no sticky actions, the env applies exactly the action the replay applies, so both
        // runs see the same frames.
        cfg.sticky_action_prob = 0;
        cfg.grayscale = gray;
        // Both skips leave at least two frames per step, which the pooling below needs.
        cfg.frame_skip = gray ? 3 : 4;
        cfg.frame_stack = 1;
        cfg.resize_width = 240, cfg.resize_height = 192; // no resize: the pooled frame itself
        auto env = make_env(cart, cfg, 1, play_catalog(cart));
        EnvArrays a(*env);
        ASSERT_TRUE(env->reset_all(a.obs).ok());
        for (int s = 0; s < 12; ++s) {
            a.actions[0] = playing_action(0, s) & ~kStart;
            // The replay must run before step_ok, because it starts from the lane's console as it
            // was before the step.
            const auto frames = replay_rgb(env->lane(0), a.actions[0], cfg.frame_skip, cfg);
            step_ok(*env, a);
            std::vector<uint8_t> want = frames[frames.size() - 1];
            const std::vector<uint8_t> &prev = frames[frames.size() - 2];
            // The maximum is taken byte by byte over the planar buffer, so each colour channel is
            // pooled on its own.
            for (size_t i = 0; i < want.size(); ++i) want[i] = std::max(want[i], prev[i]);
            if (gray) {
                std::vector<uint8_t> g(want.size() / 3);
                // Gray is derived after pooling. The count is the pixel count, a third of the
                // planar byte count.
                rgb_to_gray(want.data(), g.size(), g.data());
                want = g;
            }
            ASSERT_EQ(a.obs, want) << "step " << s << " gray " << gray;
        }
    }
}

TEST(Observation, GrayPoolOfColoursHoldsForEveryPairOfColours) {
    // Every pair, at every position of a vector and in the scalar tail; then
    // long runs of equal colours (the case of two alike pictures).
    std::vector<uint8_t> a, b;
    // All 64 × 64 = 4096 colour pairs, one per position.
    for (int x = 0; x < 64; ++x)
        for (int y = 0; y < 64; ++y) a.push_back(uint8_t(x)), b.push_back(uint8_t(y));
    // Each colour is followed by runs of 7 equal values, 40 entries per colour, with b equal to a.
    for (int x = 0; x < 64; ++x)
        for (int k = 0; k < 40; ++k) a.push_back(uint8_t((x + k / 7) % 64)), b.push_back(a.back());
    // Rotating both inputs by the same shift moves every pair to a different offset relative to
    // the vector width.
    for (size_t shift : {0, 1, 17, 31}) {
        std::vector<uint8_t> sa(a.begin() + shift, a.end()), sb(b.begin() + shift, b.end());
        sa.insert(sa.end(), a.begin(), a.begin() + shift);
        sb.insert(sb.end(), b.begin(), b.begin() + shift);
        // 4096 + 2560 - 3 = 6653 outputs, a count that fills no whole vector, so the scalar tail
        // is always exercised.
        std::vector<uint8_t> got(sa.size() - 3);
        pool_colours_gray(sa.data(), sb.data(), got.data(), got.size());
        for (size_t p = 0; p < got.size(); ++p) {
            // The reference pools each channel of the two colours separately, then converts the
            // pooled colour to gray.
            const uint8_t want = gray_from_rgb(std::max(rgb_red(sa[p]), rgb_red(sb[p])),
                                               std::max(rgb_green(sa[p]), rgb_green(sb[p])),
                                               std::max(rgb_blue(sa[p]), rgb_blue(sb[p])));
            ASSERT_EQ(got[p], want) << int(sa[p]) << " " << int(sb[p]) << " shift " << shift;
        }
    }
}

TEST(Observation, GrayPoolOfEntriesHoldsForEveryPairUnderEachFramesColours) {
    // Every pair of entries, then runs of equal entries; with both frames'
    // colours alike and unlike (a palette change between the two frames).
    std::vector<uint8_t> a, b;
    for (int x = 0; x < 32; ++x)
        for (int y = 0; y < 32; ++y) a.push_back(uint8_t(x)), b.push_back(uint8_t(y));
    for (int x = 0; x < 32; ++x)
        for (int k = 0; k < 40; ++k) a.push_back(uint8_t((x + k / 7) % 32)), b.push_back(a.back());
    uint8_t first[32], other[32];
    // 37 is odd, so the 32 entries map to 32 distinct colours. For example, entry 3 maps to (111 +
    // 5) % 64 = 52.
    for (int e = 0; e < 32; ++e) first[e] = uint8_t((e * 37 + 5) % 64), other[e] = first[e];
    // The second table differs only at entries 3 and 17, so the unlike pass changes just those
    // pixels of the second frame.
    other[3] = 0x30, other[17] = 0x0F;
    for (const uint8_t *second : {first, other})
        for (size_t shift : {0, 1, 31}) {
            // The inputs are cut, not rotated, here, which shortens them by the shift.
            std::vector<uint8_t> sa(a.begin() + shift, a.end()), sb(b.begin() + shift, b.end());
            std::vector<uint8_t> got(sa.size() - 3);
            pool_entries_gray(sa.data(), sb.data(), first, second, got.data(), got.size());
            for (size_t p = 0; p < got.size(); ++p) {
                // Entries of the first frame are read through `first`, and those of the second
                // frame through `second`.
                const uint8_t ca = first[sa[p]], cb = second[sb[p]];
                const uint8_t want = gray_from_rgb(std::max(rgb_red(ca), rgb_red(cb)),
                                                   std::max(rgb_green(ca), rgb_green(cb)),
                                                   std::max(rgb_blue(ca), rgb_blue(cb)));
                ASSERT_EQ(got[p], want) << int(sa[p]) << " " << int(sb[p]) << " shift " << shift
                                        << (second == first ? " alike" : " unlike");
            }
        }
}

TEST(Observation, StackShiftMovesLikeMemmove) {
    // Every implementation, over lengths around the vector widths and the
    // standard stack (three 84 x 84 frames), and overlaps from one byte to a frame.
    std::vector<uint8_t> start(3 * 7056 + 7056 + 64);
    // The byte pattern does not repeat at short periods, so a byte copied from the wrong place
    // shows.
    for (size_t i = 0; i < start.size(); ++i) start[i] = uint8_t(i * 131 + i / 251);
    for (const auto &kernel : detail::move_down_kernels()) {
        // Kernels the running processor cannot execute are skipped.
        if (!kernel.supported) continue;
        for (size_t n : {0, 1, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 128, 129, 200, 3 * 7056})
            for (size_t distance : {0, 1, 5, 16, 31, 32, 33, 100, 7056}) {
                std::vector<uint8_t> got = start, want = start;
                // The destination lies `distance` bytes below the source. The ranges overlap
                // whenever distance < n, and distance 0 moves a range onto itself. The offset of 3
                // keeps the pointers off vector alignment.
                kernel.run(got.data() + 3, got.data() + 3 + distance, n);
                std::memmove(want.data() + 3, want.data() + 3 + distance, n);
                ASSERT_EQ(got, want) << kernel.name << " n " << n << " distance " << distance;
            }
    }
}

TEST(Observation, FillWritesExactlyTheGivenBytes) {
    for (const auto &kernel : detail::fill_kernels()) {
        if (!kernel.supported) continue;
        // 46080 is 240 × 192.
        for (size_t n : {0, 1, 15, 16, 17, 31, 32, 33, 127, 128, 129, 46080}) {
            // 3 guard bytes before the range and 5 after it catch any write outside the n bytes.
            std::vector<uint8_t> got(n + 8, 0xEE), want = got;
            kernel.run(got.data() + 3, 0x5A, n);
            std::memset(want.data() + 3, 0x5A, n);
            ASSERT_EQ(got, want) << kernel.name << " n " << n;
        }
    }
}

TEST(ObservationGame, GrayMaxPoolEqualsPoolingTheRgbPicturesInTheStandardConfiguration) {
    // Masked status bar, area resize to 84 x 84, frame skip 4: the gray pool
    // from colour numbers against the RGB pictures pooled, painted and resized.
    KVQ_REQUIRE_GAME(cart);
    EnvConfig cfg = standard_config(1);
    cfg.frame_maxpool = true;
    cfg.sticky_action_prob = 0;
    cfg.frame_stack = 1;
    // A non-zero fill makes the masked rows distinguishable from black picture.
    cfg.crop_fill = 77;
    ASSERT_EQ(cfg.crop_mode, CropMode::Mask);
    EnvConfig window = cfg; // the masked source is the whole visible picture
    // The replay renders all 240 × 224 visible pixels, and the mask is painted on afterwards.
    window.crop_top = 0;
    const AreaResizePlan plan = build_area_resize_plan(240, 224, 84, 84);
    auto env = make_env(cart, cfg, 1, play_catalog(cart));
    EnvArrays a(*env);
    ASSERT_TRUE(env->reset_all(a.obs).ok());
    for (int s = 0; s < 40; ++s) {
        a.actions[0] = playing_action(0, s) & ~kStart;
        const auto frames = replay_rgb(env->lane(0), a.actions[0], cfg.frame_skip, window);
        step_ok(*env, a);
        std::vector<uint8_t> rgb = frames.back();
        // Pooling needs two frames. If the lane finished during the replay, only the last frame is
        // used.
        if (frames.size() >= 2)
            for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = std::max(rgb[i], frames[frames.size() - 2][i]);
        for (size_t plane = 0; plane < 3; ++plane)
            std::memset(rgb.data() + plane * 240 * 224, cfg.crop_fill, cfg.crop_top * 240);
        std::vector<uint8_t> want(84 * 84);
        // The gray value is derived inside the area resize from the pooled, painted RGB planes.
        resize_area_gray_from_rgb(plan, rgb.data(), want.data());
        ASSERT_EQ(a.obs, want) << "step " << s;
    }
}

TEST(ObservationGame, RgbCaptureHoldsTheLatestFrame) {
    KVQ_REQUIRE_GAME(cart);
    for (uint64_t skip : {3, 4}) {
        EnvConfig cfg = standard_config(2);
        cfg.frame_skip = skip;
        auto env = make_env(cart, cfg, 1, play_catalog(cart));
        EnvArrays a(*env);
        ASSERT_TRUE(env->reset_all(a.obs).ok());
        std::vector<uint8_t> frames(2 * kRgbFrameBytes), again(frames.size());
        // rgb_frames writes three interleaved bytes per pixel, while render_rgb_planar writes
        // whole planes. So byte 3p + c must equal planar byte c × N + p, where N is the pixel
        // count; with N = 53760, the green of pixel 2 sits at byte 7 and at planar byte 53762.
        auto expect_current = [&](const char *when) {
            for (size_t i = 0; i < 2; ++i) {
                std::vector<uint8_t> planar(kRgbFrameBytes);
                render_rgb_planar(env->lane(i).machine, planar.data(), planar.size(), 8, 8, 240,
                                  224, true);
                const uint8_t *got = frames.data() + i * kRgbFrameBytes;
                for (size_t p = 0; p < kRgbFrameBytes / 3; ++p)
                    for (size_t c = 0; c < 3; ++c)
                        ASSERT_EQ(got[3 * p + c], planar[c * (kRgbFrameBytes / 3) + p])
                            << when << " lane " << i << " pixel " << p;
            }
        };
        env->rgb_frames(frames);
        expect_current("after reset");
        env->rgb_frames(again);
        // Reading twice with no step between must give identical bytes.
        EXPECT_EQ(frames, again);
        for (int s = 0; s < 10; ++s) {
            for (size_t i = 0; i < 2; ++i) a.actions[i] = playing_action(i, s) & ~kStart;
            step_ok(*env, a);
            env->rgb_frames(frames);
            expect_current("after a step");
        }
        std::vector<uint8_t> mask = {0, 1};
        std::vector<int32_t> indices = {0, 1};
        std::vector<std::optional<uint64_t>> seeds(2);
        // The mask marks lane 1 and not lane 0. The check after it therefore covers both a lane
        // the mask selects and one it does not.
        ASSERT_TRUE(env->reset_masked(a.obs, ResetRequest{mask, indices, seeds, {}}).ok());
        env->rgb_frames(frames);
        expect_current("after a masked reset");
    }
}

} // namespace
} // namespace kvq::test
