#pragma once
// How the environment's lane work reaches threads: a batch over lanes runs on
// the calling thread, joined by workers of a pool when the parallel rule
// allows it.
#include "kvq/vec_env.hpp"

#include <algorithm>
#include <atomic>

namespace kvq {

// At most this many threads share one call's lanes.
inline constexpr size_t kMaxShares = 64;

template <class F> void KorvoVecEnv::for_each(size_t count, F &&body) {
    if (config_.worker_threads >= 2 && count >= config_.min_parallel_lanes) {
        WorkerPool &pool = pool_ ? *pool_ : WorkerPool::process_wide();
        // Lanes cost unlike amounts (a reset, a death, a level change), so a
        // fixed split would leave a thread idle while another works through a
        // long tail. Each thread starts on a block of its own (the calling
        // thread always on the first; with one worker, the worker always on
        // the second), so that a lane's console tends to stay in one core's
        // cache, and takes its lanes one at a time from the block's counter;
        // when its block is done it helps with the others' remaining lanes.
        const size_t threads = std::min({pool.thread_count(), count, kMaxShares});
        struct alignas(64) Block {
            std::atomic<size_t> next;
            size_t end;
        };
        Block blocks[kMaxShares];
        for (size_t t = 0; t < threads; ++t) {
            blocks[t].next.store(t * count / threads, std::memory_order_relaxed);
            blocks[t].end = (t + 1) * count / threads;
        }
        auto share = [&](size_t t, size_t) {
            for (size_t j = 0; j < threads; ++j) {
                Block &b = blocks[(t + j) % threads];
                for (;;) {
                    const size_t k = b.next.fetch_add(1, std::memory_order_relaxed);
                    if (k >= b.end) break;
                    body(k);
                }
            }
        };
        pool.share(threads, FunctionRef<void(size_t, size_t)>(share));
    } else {
        for (size_t k = 0; k < count; ++k) body(k);
    }
}

inline void write_info(const InfoArrays &out, size_t i, const GameInfo &g) {
    out.x_pos[i] = g.x_pos;
    out.coins[i] = g.coins;
    out.level_hi[i] = g.level_hi;
    out.level_lo[i] = g.level_lo;
    out.lives[i] = g.lives;
    out.score[i] = g.score;
    out.scrolling[i] = g.scrolling;
    out.time[i] = g.time;
    out.xscroll_hi[i] = g.xscroll_hi;
    out.xscroll_lo[i] = g.xscroll_lo;
}

} // namespace kvq
