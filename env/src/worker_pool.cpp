#include "kvq/worker_pool.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <system_error>

namespace kvq {
namespace {

// The pool whose worker the current thread is, if any.
thread_local const WorkerPool *current_pool = nullptr;

// How long a worker that finds nothing to do keeps looking before it sleeps.
// Waking a sleeping thread costs tens of microseconds on a virtual machine,
// about what a step's lane work takes on a few lanes; a step that follows
// soon, or a piece that ends soon, is caught without that cost.
constexpr auto kSpinBeforeSleep = std::chrono::microseconds(100);

// Polls `ready` until it holds or the spin time has passed; true if it held.
template <class Ready> bool spin_for(Ready &&ready) {
    const auto until = std::chrono::steady_clock::now() + kSpinBeforeSleep;
    for (unsigned k = 1;; ++k) {
        if (ready())
            return true;
        if (k % 64 == 0) {
            if (std::chrono::steady_clock::now() >= until)
                return false;
            std::this_thread::yield(); // a runnable thread on this core goes first
        }
        __builtin_ia32_pause();
    }
}

// Room for the split halves of many jobs in flight at once (outside callers
// plus nested jobs in every worker); a full ring only costs parallelism, since
// the piece then runs where it is.
size_t ring_capacity_for(size_t threads) {
    return 16 * std::min<size_t>(threads, 4096) + 64;
}

} // namespace

WorkerPool::WorkerPool(size_t ring_capacity) : ring_(ring_capacity) {}

Result<std::unique_ptr<WorkerPool>> WorkerPool::create(size_t threads) {
    if (threads == 0)
        return Error{"a worker pool needs at least one thread"};
    std::unique_ptr<WorkerPool> pool(new WorkerPool(ring_capacity_for(threads)));
    pool->threads_.reserve(threads);
    for (size_t i = 0; i < threads; ++i) {
        try {
            pool->threads_.emplace_back(&WorkerPool::worker_main, pool.get(), i);
        } catch (const std::system_error &e) {
            // The pool's destructor stops and joins the threads already started.
            return Error{"cannot start worker thread " + std::to_string(i + 1) + " of " +
                         std::to_string(threads) + ": " + e.code().message()};
        }
    }
    return pool;
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    work_cv_.notify_all();
    done_cv_.notify_all();
    for (std::thread &thread : threads_)
        thread.join();
}

bool WorkerPool::is_worker() const {
    return current_pool == this;
}

void WorkerPool::worker_main(size_t index) {
    char name[16]; // the kernel keeps 15 characters
    std::snprintf(name, sizeof name, "kvq-worker-%zu", index % 10000);
    pthread_setname_np(pthread_self(), name);
    current_pool = this;

    std::unique_lock lock(mutex_);
    for (;;) {
        Piece piece;
        if (take_piece(piece)) {
            lock.unlock();
            run_piece(piece);
            lock.lock();
        } else if (stopping_) {
            return; // only once the queue is drained, so no waiter is left hanging
        } else {
            lock.unlock();
            const bool found = spin_for([&] { return queued_.load(std::memory_order_acquire) != 0; });
            lock.lock();
            if (!found && !has_piece() && !stopping_)
                work_cv_.wait(lock);
        }
    }
}

bool WorkerPool::has_piece() const {
    return ring_size_ != 0 || roots_head_ != nullptr;
}

bool WorkerPool::take_piece(Piece &piece) {
    // Halves already split off first: they belong to jobs that are under way.
    if (ring_size_ != 0) {
        piece = ring_[ring_head_];
        ring_head_ = (ring_head_ + 1) % ring_.size();
        --ring_size_;
        queued_.fetch_sub(1, std::memory_order_relaxed);
        return true;
    }
    if (roots_head_ != nullptr) {
        Job *job = roots_head_;
        roots_head_ = job->next;
        if (roots_head_ == nullptr)
            roots_tail_ = nullptr;
        piece = {job, 0, job->n, job->budget};
        queued_.fetch_sub(1, std::memory_order_relaxed);
        return true;
    }
    return false;
}

void WorkerPool::submit_root(Job &job) {
    if (roots_tail_ != nullptr) {
        roots_tail_->next = &job;
    } else {
        roots_head_ = &job;
    }
    roots_tail_ = &job;
    queued_.fetch_add(1, std::memory_order_release);
}

void WorkerPool::run_piece(Piece piece) {
    Job &job = *piece.job;
    while (piece.budget > 0 && piece.end - piece.begin >= 2 &&
           !job.failed.load(std::memory_order_relaxed)) {
        size_t mid = piece.begin + (piece.end - piece.begin) / 2;
        piece.budget /= 2;
        {
            std::lock_guard lock(mutex_);
            if (ring_size_ == ring_.size())
                break; // full: this thread runs the rest
            ring_[(ring_head_ + ring_size_) % ring_.size()] = {&job, mid, piece.end, piece.budget};
            ++ring_size_;
            ++job.pending;
            queued_.fetch_add(1, std::memory_order_release);
        }
        work_cv_.notify_one();
        piece.end = mid;
    }

    if (!job.failed.load(std::memory_order_relaxed)) {
        try {
            job.body(piece.begin, piece.end);
        } catch (...) {
            std::lock_guard lock(mutex_);
            if (!job.error)
                job.error = std::current_exception();
            job.failed.store(true, std::memory_order_relaxed);
        }
    }

    std::lock_guard lock(mutex_);
    if (--job.pending == 0) {
        // The job record lives on its caller's stack: it must not be touched
        // after the lock is released.
        if (job.caller_is_worker) {
            work_cv_.notify_all();
        } else {
            done_cv_.notify_all();
        }
    }
}

void WorkerPool::wait_for(Job &job) {
    std::unique_lock lock(mutex_);
    if (job.caller_is_worker) {
        while (job.pending != 0) {
            Piece piece;
            if (take_piece(piece)) {
                lock.unlock();
                run_piece(piece);
                lock.lock();
                continue;
            }
            // The last pieces are usually a moment from done: look again
            // for a while before sleeping.
            lock.unlock();
            const bool found = spin_for([&] {
                return job.pending.load(std::memory_order_acquire) == 0 ||
                       queued_.load(std::memory_order_acquire) != 0;
            });
            lock.lock();
            if (!found && job.pending != 0 && !has_piece())
                work_cv_.wait(lock);
        }
        // The wake-up that got us here may have been meant for a queued piece.
        if (has_piece())
            work_cv_.notify_one();
    } else {
        done_cv_.wait(lock, [&] { return job.pending == 0; });
    }
    lock.unlock();
    if (job.error)
        std::rethrow_exception(job.error);
}

void WorkerPool::parallel_for(size_t n, FunctionRef<void(size_t, size_t)> body) {
    if (n == 0)
        return;
    Job job{body, n, thread_count(), is_worker()};
    if (job.caller_is_worker) {
        run_piece({&job, 0, n, job.budget});
    } else {
        {
            std::lock_guard lock(mutex_);
            submit_root(job);
        }
        work_cv_.notify_one();
    }
    wait_for(job);
}

void WorkerPool::share(size_t n, FunctionRef<void(size_t, size_t)> body) {
    if (n == 0)
        return;
    if (is_worker()) {
        auto each = [&body](size_t begin, size_t end) {
            for (size_t k = begin; k < end; ++k) body(k, k + 1);
        };
        parallel_for(n, FunctionRef<void(size_t, size_t)>(each));
        return;
    }
    Job job{body, n, 0, false};
    size_t queued = 0;
    {
        std::lock_guard lock(mutex_);
        for (size_t k = 1; k < n && ring_size_ < ring_.size(); ++k, ++queued) {
            ring_[(ring_head_ + ring_size_) % ring_.size()] = {&job, k, k + 1, 0};
            ++ring_size_;
            ++job.pending;
            queued_.fetch_add(1, std::memory_order_release);
        }
    }
    for (size_t k = 0; k < queued; ++k)
        work_cv_.notify_one();
    // Piece 0 here, then those that did not fit in the ring.
    run_piece({&job, 0, 1, 0});
    for (size_t k = queued + 1; k < n; ++k) {
        {
            std::lock_guard lock(mutex_);
            ++job.pending;
        }
        run_piece({&job, k, k + 1, 0});
    }
    // Then the pieces of this job that no worker has started, one by one: the
    // caller is free, and a sleeping worker may be slow to wake.
    for (;;) {
        Piece mine{};
        {
            std::lock_guard lock(mutex_);
            size_t at = ring_size_;
            for (size_t i = 0; i < ring_size_ && at == ring_size_; ++i)
                if (ring_[(ring_head_ + i) % ring_.size()].job == &job)
                    at = i;
            if (at == ring_size_)
                break;
            mine = ring_[(ring_head_ + at) % ring_.size()];
            for (size_t i = at; i + 1 < ring_size_; ++i)
                ring_[(ring_head_ + i) % ring_.size()] = ring_[(ring_head_ + i + 1) % ring_.size()];
            --ring_size_;
            queued_.fetch_sub(1, std::memory_order_relaxed);
        }
        run_piece(mine); // still counted in pending, which it settles
    }
    // The others are usually a moment from done.
    spin_for([&] { return job.pending.load(std::memory_order_acquire) == 0; });
    wait_for(job);
}

void WorkerPool::run_inside(FunctionRef<void()> op) {
    if (is_worker()) {
        op();
        return;
    }
    auto call = [&op](size_t, size_t) { op(); };
    Job job{call, 1, 0, false};
    {
        std::lock_guard lock(mutex_);
        submit_root(job);
    }
    work_cv_.notify_one();
    wait_for(job);
}

namespace {

// A child process after fork() has none of the parent's threads, so it must
// not inherit the parent's pool; the mutex keeps fork out of the first use.
std::mutex process_wide_mutex;
std::atomic<WorkerPool *> process_wide_pool{nullptr};

void lock_for_fork() {
    process_wide_mutex.lock();
}
void unlock_after_fork() {
    process_wide_mutex.unlock();
}
void forget_in_child() {
    process_wide_pool.store(nullptr, std::memory_order_relaxed); // the parent's, leaked
    process_wide_mutex.unlock();
}

} // namespace

WorkerPool &WorkerPool::process_wide() {
    if (WorkerPool *pool = process_wide_pool.load(std::memory_order_acquire))
        return *pool;
    std::lock_guard lock(process_wide_mutex);
    if (WorkerPool *pool = process_wide_pool.load(std::memory_order_acquire))
        return *pool;

    static const bool fork_handlers =
        pthread_atfork(lock_for_fork, unlock_after_fork, forget_in_child) == 0;
    (void)fork_handlers;
    auto made = create(available_parallelism());
    if (!made.ok())
        made = create(1);
    if (!made.ok()) {
        throw std::runtime_error("cannot start the process-wide worker pool: " + made.error());
    }
    WorkerPool *pool = made.value().release(); // never destroyed, see the declaration
    process_wide_pool.store(pool, std::memory_order_release);
    return *pool;
}

} // namespace kvq
