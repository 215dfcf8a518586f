#pragma once
// How the environment's lane work reaches threads: a batch over lanes runs on
// the calling thread, joined by workers of a pool when the parallel rule
// allows it.
#include "kvq/vec_env.hpp"

#include <algorithm>
#include <atomic>

namespace kvq {

template <class F> void KorvoVecEnv::for_each(size_t count, F &&body) {
    if (config_.worker_threads >= 2 && count >= config_.min_parallel_lanes) {
        WorkerPool &pool = pool_ ? *pool_ : WorkerPool::process_wide();
        // Lanes cost unlike amounts (a reset, a death, a level change), so
        // they are not split in fixed parts: every thread takes the next few
        // lanes from a shared counter until none are left, and none idles
        // while another works through a long tail. A few at a time, so that
        // neighbouring lanes' output bytes are mostly written by one thread.
        const size_t threads = std::min(pool.thread_count(), count);
        const size_t grain = std::max<size_t>(1, count / (8 * threads));
        std::atomic<size_t> next{0};
        auto share = [&](size_t, size_t) {
            for (;;) {
                const size_t begin = next.fetch_add(grain, std::memory_order_relaxed);
                if (begin >= count) return;
                const size_t end = std::min(begin + grain, count);
                for (size_t k = begin; k < end; ++k) body(k);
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
