/*
 * Counts and times emulator work, then reports it as JSON. A Profiler record holds a per-address
 * program-counter histogram, a 256-slot opcode histogram, and scalar counters and nanosecond
 * timings. The kTotals and kTimings tables reach those scalars through pointers to members, so
 * reset, summing and writing each walk one list instead of naming fields. profiler_report adds an
 * environment record and every lane record into a fresh record. It then writes totals, ratios
 * derived from the sums, ranked opcode and PC tables at three granularities, and the timings.
 * monotonic_ns supplies the steady-clock readings used for timings.
 */
#include "kvq/profiler.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <utility>

namespace kvq {

namespace {

// Every scalar of the record, in report order, so that summing and writing
// cannot miss one.
struct Field {
    const char *name;
    uint64_t Profiler::*member;
};
constexpr Field kTotals[] = {
    {"env_steps", &Profiler::env_steps},
    {"batch_steps", &Profiler::batch_steps},
    {"frame_steps", &Profiler::frame_steps},
    {"cpu_steps", &Profiler::cpu_steps},
    {"ppu_tick_calls", &Profiler::ppu_tick_calls},
    {"ppu_tick_cycles", &Profiler::ppu_tick_cycles},
    {"ppu_completed_frames", &Profiler::ppu_completed_frames},
    {"render_calls", &Profiler::render_calls},
    {"resize_calls", &Profiler::resize_calls},
    {"stack_shifts", &Profiler::stack_shifts},
};
constexpr Field kTimings[] = {
    {"frame_stepping", &Profiler::frame_stepping},
    {"rendering", &Profiler::rendering},
    {"resize", &Profiler::resize},
    {"stack_shift", &Profiler::stack_shift},
};
// Ties the record's size to the two tables: a new uint64_t member left out of kTotals or kTimings
// changes sizeof(Profiler) and stops the build.
static_assert(sizeof(Profiler) == sizeof(std::vector<uint64_t>) +
                                      sizeof(std::array<uint64_t, 256>) +
                                      sizeof(uint64_t) * (std::size(kTotals) + std::size(kTimings)),
              "every counter and timing of Profiler is listed above");

} // namespace

// pc_counts starts with kAddresses zeros, one slot per program-counter value.
Profiler::Profiler() : pc_counts(kAddresses, 0) {}

void Profiler::reset() {
    // assign restores the full kAddresses length as well as zeroing, so a record whose vector was
    // resized returns to the standard shape.
    pc_counts.assign(kAddresses, 0);
    opcode_counts.fill(0);
    for (const Field &f : kTotals)
        this->*f.member = 0;
    for (const Field &f : kTimings)
        this->*f.member = 0;
}

// steady_clock never goes backwards, so the difference of two readings is a duration that
// wall-clock changes cannot make negative; the epoch is unspecified, so only differences mean
// anything.
uint64_t monotonic_ns() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

namespace {

// Adds every counter, timing and histogram slot of p into sum; uint64_t sums wrap on overflow, and
// both opcode arrays have 256 slots.
void add_into(Profiler &sum, const Profiler &p) {
    for (const Field &f : kTotals)
        sum.*f.member += p.*f.member;
    for (const Field &f : kTimings)
        sum.*f.member += p.*f.member;
    for (size_t k = 0; k < sum.opcode_counts.size(); ++k)
        sum.opcode_counts[k] += p.opcode_counts[k];
    // A record built elsewhere may hold fewer addresses; missing ones count 0.
    const size_t n = std::min(sum.pc_counts.size(), p.pc_counts.size());
    for (size_t k = 0; k < n; ++k)
        sum.pc_counts[k] += p.pc_counts[k];
}

// Twenty-four bytes hold the 20 digits of the largest uint64_t, so to_chars always fits and ptr
// marks the end of the digits.
void append_u64(std::string &out, uint64_t v) {
    char buf[24];
    auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
    out.append(buf, end);
}

// "0x" and `digits` upper-case hex digits.
void append_hex(std::string &out, uint64_t v, int digits) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += "0x";
    // Example: v = 0x1F with digits 2 uses shifts 4 then 0 and appends "0x1F"; bits above 4 *
    // digits are dropped.
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
        out += kHex[(v >> shift) & 0xF];
}

// A zero denominator yields 0.0, so a window with no frames or environment steps reports 0 rather
// than dividing by zero.
double ratio(uint64_t num, uint64_t den) {
    return den == 0 ? 0.0 : static_cast<double>(num) / static_cast<double>(den);
}

void append_fixed6(std::string &out, double v) {
    // Non-finite values become zero because JSON has no literal for NaN or infinity.
    if (!std::isfinite(v)) {
        out += "0.000000";
        return;
    }
    // The largest u64 ratio has 20 integer digits, so this is never cut.
    char buf[64];
    // Fixed notation with six decimals, e.g. 2.5 becomes "2.500000".
    int n = std::snprintf(buf, sizeof buf, "%.6f", v);
    out.append(buf, static_cast<size_t>(n));
}

// A ranked list over buckets of `width` consecutive counts: the buckets with a
// count above 0, by count descending; all keys of one list have one width, so
// ascending key text is ascending bucket index.
void append_ranked(std::string &out, std::span<const uint64_t> counts, size_t width,
                   const char *label, uint64_t top_n) {
    std::vector<std::pair<uint64_t, uint32_t>> entries; // count, bucket
    // Bucket b sums counts[b * width .. (b + 1) * width - 1]; with width 16, bucket 3 covers slots
    // 48..63. The min clamps a final bucket that is short when the size is not a multiple of
    // width.
    for (size_t b = 0; b * width < counts.size(); ++b) {
        uint64_t sum = 0;
        for (size_t k = b * width; k < std::min(counts.size(), (b + 1) * width); ++k)
            sum += counts[k];
        if (sum > 0)
            entries.emplace_back(sum, static_cast<uint32_t>(b));
    }
    // Higher count first, ties broken by lower bucket index, so equal counts always print in
    // address order.
    auto before = [](const auto &a, const auto &b) {
        return a.first != b.first ? a.first > b.first : a.second < b.second;
    };
    // A top_n of 0 gives "[]"; when fewer buckets are kept than exist, partial_sort orders only
    // the kept prefix.
    const size_t keep = static_cast<size_t>(std::min<uint64_t>(top_n, entries.size()));
    if (keep < entries.size()) {
        std::partial_sort(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(keep),
                          entries.end(), before);
        entries.resize(keep);
    } else {
        std::sort(entries.begin(), entries.end(), before);
    }

    // Arrays of at most 256 slots, the opcode table, print two hex digits and larger ones four.
    // Example with width 256: bucket 0xC0 prints "0xC000-0xC0FF".
    const int digits = counts.size() <= 0x100 ? 2 : 4;
    out += '[';
    for (size_t i = 0; i < entries.size(); ++i) {
        if (i)
            out += ',';
        out += "{\"";
        out += label;
        out += "\":\"";
        const uint64_t first = static_cast<uint64_t>(entries[i].second) * width;
        append_hex(out, first, digits);
        if (width > 1) {
            out += '-';
            append_hex(out, first + width - 1, digits);
        }
        out += "\",\"count\":";
        append_u64(out, entries[i].first);
        out += '}';
    }
    out += ']';
}

// Writes one flat JSON object of name and value for each field of the table, in table order.
template <size_t N>
void append_pairs(std::string &out, const Profiler &p, const Field (&fields)[N]) {
    out += '{';
    for (size_t i = 0; i < N; ++i) {
        if (i)
            out += ',';
        out += '"';
        out += fields[i].name;
        out += "\":";
        append_u64(out, p.*fields[i].member);
    }
    out += '}';
}

} // namespace

std::string profiler_report(const Profiler &env, std::span<const Profiler> lanes, uint64_t top_n) {
    Profiler sum;
    add_into(sum, env);
    for (const Profiler &lane : lanes)
        add_into(sum, lane);

    std::string out;
    out.reserve(1024);
    out += "{\n  \"enabled\": true,\n  \"measurement_window\": \"post_warmup_repeats_only\",\n";
    out += "  \"totals\": ";
    append_pairs(out, sum, kTotals);
    out += ",\n  \"derived\": {";
    // Each ratio comes from the summed record; e.g. cpu_steps 29780 over frame_steps 1 prints
    // 29780.000000.
    const std::pair<const char *, double> derived[] = {
        {"cpu_steps_per_frame", ratio(sum.cpu_steps, sum.frame_steps)},
        {"cpu_steps_per_env_step", ratio(sum.cpu_steps, sum.env_steps)},
        {"ppu_cycles_per_tick_call", ratio(sum.ppu_tick_cycles, sum.ppu_tick_calls)},
        {"render_ns_per_env_step", ratio(sum.rendering, sum.env_steps)},
        {"resize_ns_per_env_step", ratio(sum.resize, sum.env_steps)},
    };
    for (size_t i = 0; i < std::size(derived); ++i) {
        if (i)
            out += ',';
        out += '"';
        out += derived[i].first;
        out += "\":";
        append_fixed6(out, derived[i].second);
    }
    out += "},\n  \"cpu\": {\n";
    out += "    \"top_opcodes\": ";
    // Opcodes and single PCs use width 1; the PC histogram is also ranked in 16-address ranges and
    // 256-address pages.
    append_ranked(out, sum.opcode_counts, 1, "opcode", top_n);
    out += ",\n    \"top_pcs\": ";
    append_ranked(out, sum.pc_counts, 1, "pc", top_n);
    out += ",\n    \"top_pc_ranges_16\": ";
    append_ranked(out, sum.pc_counts, 16, "range", top_n);
    out += ",\n    \"top_pc_pages\": ";
    append_ranked(out, sum.pc_counts, 256, "range", top_n);
    out += "\n  },\n  \"timings_ns\": ";
    append_pairs(out, sum, kTimings);
    out += "\n}";
    return out;
}

} // namespace kvq
