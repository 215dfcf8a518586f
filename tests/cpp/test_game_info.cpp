// Game information and extra-information ids decoded from work RAM.
#include "kvq/extra_info.hpp"
#include "kvq/game_info.hpp"

#include <gtest/gtest.h>

namespace kvq {
namespace {

// Tests that a 2048-byte RAM image decodes into game fields and extra-information rows, each case
// starting from an all-zero image and setting only the bytes under test. decode_game_info and
// power_on_game_info give the fixed fields, and frame_ends_game compares two decodes. The
// descriptor table sets which ids exist and how many row cells each fills, and extract_extra_info
// writes those cells in the order the ids are given.
std::array<uint8_t, 2048> zero_ram() {
    std::array<uint8_t, 2048> ram{};
    return ram;
}

TEST(GameInfo, DecodesEveryField) {
    auto ram = zero_ram();
    const uint8_t score[6] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x1A}; // only low nibbles count
    std::copy(score, score + 6, ram.begin() + 0x07DD);
    ram[0x006D] = 0x02;
    ram[0x0086] = 0x34;
    ram[0x075F] = 0x03;
    ram[0x075C] = 0x81;
    ram[0x075A] = 0x02;
    ram[0x0778] = 0xFE;
    ram[0x07F8] = 0x03;
    ram[0x07F9] = 0x09;
    ram[0x07FA] = 0x08;
    ram[0x075E] = 17;
    ram[0x071A] = 0x05;
    ram[0x071C] = 0xC8;
    GameInfo g = decode_game_info(ram);
    // The low nibbles give the digits 1, 2, 3, 4, 5 and 10 (from 0x1A), read as 12345*10+10 =
    // 123460, and the time reads 3, 9, 8 as 398.
    EXPECT_EQ(g.score, 123460u); // 1,2,3,4,5 then digit 10
    EXPECT_EQ(g.x_pos, 0x0234);
    EXPECT_EQ(g.level_hi, 3);
    // 0x81 is read as a signed byte, giving -127, just as 0xFE gives -2 for scrolling.
    EXPECT_EQ(g.level_lo, -127);
    EXPECT_EQ(g.lives, 2);
    EXPECT_EQ(g.scrolling, -2);
    EXPECT_EQ(g.time, 398);
    EXPECT_EQ(g.coins, 17);
    EXPECT_EQ(g.xscroll_hi, 5);
    EXPECT_EQ(g.xscroll_lo, 0xC8);
}

TEST(GameInfo, PowerOnValues) {
    GameInfo g = power_on_game_info();
    // Every byte reads 0xFF, so every digit is 15: six digits give 15*111111 = 1666665 and three
    // give 1665, while signed fields read -1.
    EXPECT_EQ(g.score, 1666665u);
    EXPECT_EQ(g.time, 1665);
    EXPECT_EQ(g.x_pos, 0xFFFF);
    EXPECT_EQ(g.coins, 255);
    EXPECT_EQ(g.xscroll_hi, 255);
    EXPECT_EQ(g.xscroll_lo, 255);
    EXPECT_EQ(g.lives, -1);
    EXPECT_EQ(g.level_hi, -1);
    EXPECT_EQ(g.level_lo, -1);
    EXPECT_EQ(g.scrolling, -1);
}

TEST(GameInfo, GameOverNeedsTheLivesByteToChangeToFF) {
    GameInfo alive, over, fresh;
    alive.lives = 0;
    over.lives = -1;
    fresh.lives = -1;
    // Only a change of lives to -1 from another value ends the game.
    EXPECT_TRUE(frame_ends_game(alive, over));
    EXPECT_FALSE(frame_ends_game(fresh, over)); // power-on RAM reads 0xFF already
    EXPECT_FALSE(frame_ends_game(over, alive));
    EXPECT_FALSE(frame_ends_game(alive, alive));
}

TEST(ExtraInfo, DescriptorTable) {
    ASSERT_EQ(EXTRA_INFO_DESCRIPTORS.size(), 27u);
    size_t total = 0;
    for (size_t i = 0; i < EXTRA_INFO_DESCRIPTORS.size(); ++i) {
        EXPECT_EQ(EXTRA_INFO_DESCRIPTORS[i].id, i);
        total += EXTRA_INFO_DESCRIPTORS[i].width;
    }
    // The widths of the 27 ids must total 62 cells.
    EXPECT_EQ(total, 20u + 6u * 7u);
    EXPECT_STREQ(EXTRA_INFO_DESCRIPTORS[16].name, "enemy_active");
    EXPECT_STREQ(extra_dtype_name(EXTRA_INFO_DESCRIPTORS[18].dtype), "int32");
    EXPECT_STREQ(EXTRA_INFO_DESCRIPTORS[22].enumeration, "Direction");
    EXPECT_EQ(EXTRA_INFO_DESCRIPTORS[0].enumeration, nullptr);
}

TEST(ExtraInfo, ScalarDecodings) {
    auto ram = zero_ram();
    ram[0x0760] = 0xF0;
    ram[0x074E] = 4;    // out of range enumeration
    ram[0x00B5] = 1;
    ram[0x00CE] = 0x20;
    ram[0x001D] = 3;
    ram[0x0756] = 3;    // out of range
    ram[0x0754] = 0;    // large
    ram[0x0057] = 0xF0; // sign-extended
    ram[0x0033] = 2;    // facing left
    ram[0x000E] = 12;
    ram[0x0745] = 9;
    const std::vector<uint8_t> ids = {0, 1, 2, 4, 5, 6, 7, 9, 15, 24, 14};
    std::vector<int64_t> row(ids.size());
    ASSERT_TRUE(extract_extra_info(ram, ids, row));
    // Out-of-range enumeration values read -1, id 2 joins 0x01 and 0x20 into 0x120, and 0xF0 is
    // sign-extended to -16.
    EXPECT_EQ(row, (std::vector<int64_t>{0xF0, -1, 0x120, 3, -1, 1, -16, -1, 12, 1, 0}));
}

TEST(ExtraInfo, EnemySlotsAndRowOrder) {
    auto ram = zero_ram();
    ram[0x000F + 1] = 1; // slot 1 active, the others not
    ram[0x0016 + 1] = 0x06;
    ram[0x006E + 1] = 0x02;
    ram[0x0087 + 1] = 0x10;
    ram[0x00A0 + 1] = 0xFC;
    ram[0x0046 + 1] = 1;
    ram[0x0058 + 2] = 0x05; // inactive slot: velocity reads 0 anyway
    ram[0x0760] = 7;
    const std::vector<uint8_t> ids = {16, 0, 17, 18, 20, 21, 22};
    // The row is prefilled with 99 so that any unwritten cell would show; six six-cell enemy ids
    // plus id 0 make 37 cells.
    std::vector<int64_t> row(extra_info_row_width(ids), 99);
    ASSERT_EQ(row.size(), 6u * 6 + 1);
    ASSERT_TRUE(extract_extra_info(ram, ids, row));
    // In each enemy group, inactive slots read -1 for ids 17 and 18 but 0 for the other ids, slot
    // 1 joins 0x02 and 0x10 into 0x210, and 0xFC gives -4.
    const std::vector<int64_t> want = {0, 1, 0, 0, 0, 0, 7, -1, 6,     -1, -1, -1, -1,
                                       -1, 0x210, -1, -1, -1, -1, 0, 0, 0, 0,  0,  0,
                                       0, -4, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
    EXPECT_EQ(row, want);
}

TEST(ExtraInfo, BadIdsOrLengthWriteNothing) {
    auto ram = zero_ram();
    std::vector<int64_t> row(2, 42);
    // An id past the table is refused, and so is a row longer than the ids need; either failure
    // leaves the row unchanged.
    EXPECT_FALSE(extract_extra_info(ram, std::vector<uint8_t>{0, 27}, row));
    EXPECT_FALSE(extract_extra_info(ram, std::vector<uint8_t>{0}, row)); // row too long
    EXPECT_EQ(row, (std::vector<int64_t>{42, 42}));
}

} // namespace
} // namespace kvq
