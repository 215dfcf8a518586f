#pragma once
#include "kvq/result.hpp"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace kvq {

// A non-owning reference to a callable: two pointers, never allocates. The callable must
// outlive every call through the reference (pass lambdas straight into the call).
template <class Sig> class FunctionRef;

template <class R, class... Args> class FunctionRef<R(Args...)> {
  public:
    template <class F>
        requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> &&
                 std::is_invocable_r_v<R, F &, Args...>)
    FunctionRef(F &&f) noexcept
        : object_(const_cast<void *>(static_cast<const void *>(std::addressof(f)))),
          call_([](void *object, Args... args) -> R {
              return std::invoke(*static_cast<std::remove_reference_t<F> *>(object),
                                 std::forward<Args>(args)...);
          }) {}

    R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

  private:
    void *object_;
    R (*call_)(void *, Args...);
};

/**
 * A fixed set of worker threads for fork-join work over lanes.
 *
 * Data flow: parallel_for(n, body) puts a job record on the caller's stack
 * (range, split budget, outstanding-piece count, first exception). Its root
 * piece [0, n) goes to the pool's list of root jobs (or, from a worker, is run
 * by the caller). Whoever runs a piece halves it while the split budget
 * lasts, pushing each right half into a fixed ring of pieces that idle
 * workers take from, and runs the leftmost part itself. The last piece to
 * finish wakes the caller, who rethrows the first exception. A worker that
 * waits for its own job runs queued pieces of any job meanwhile, so nested
 * work in a pool cannot starve. All shared state sits behind one mutex;
 * nothing is allocated per call. share() is the fork-join for bodies that
 * take their work from a shared counter: the caller works too, and waits for
 * the others by spinning a moment before it sleeps.
 */
class WorkerPool {
  public:
    static Result<std::unique_ptr<WorkerPool>> create(size_t threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool &) = delete;
    WorkerPool &operator=(const WorkerPool &) = delete;

    size_t thread_count() const { return threads_.size(); }
    bool is_worker() const;

    void parallel_for(size_t n, FunctionRef<void(size_t, size_t)> body);
    // body(k, k + 1) for every k in [0, n), one piece per participant: the
    // caller runs piece 0 at once (it does not wait for a worker to wake)
    // and workers take the others; a piece that no worker has taken when the
    // caller is done is run by the caller. For bodies that share out their
    // work themselves, so that a late participant finds little left. From a
    // worker the pieces go through parallel_for.
    void share(size_t n, FunctionRef<void(size_t, size_t)> body);
    void run_inside(FunctionRef<void()> op);

    // Never destroyed: joining at static destruction could wait on threads that
    // exit handlers have already frozen.
    static WorkerPool &process_wide();

  private:
    struct Job {
        Job(FunctionRef<void(size_t, size_t)> body, size_t n, size_t budget, bool caller_is_worker)
            : body(body), n(n), budget(budget), caller_is_worker(caller_is_worker) {}
        FunctionRef<void(size_t, size_t)> body;
        size_t n;
        size_t budget; // splits allowed for the root piece
        bool caller_is_worker;
        // Pieces queued or running: changed under mutex_, read without it
        // by a caller that spins before it sleeps.
        std::atomic<size_t> pending{1};
        std::atomic<bool> failed{false}; // later pieces are skipped once set
        std::exception_ptr error;        // guarded by mutex_
        Job *next = nullptr;             // link in the root-job list
    };
    struct Piece {
        Job *job;
        size_t begin;
        size_t end;
        size_t budget;
    };

    explicit WorkerPool(size_t ring_capacity);
    void worker_main(size_t index);
    bool take_piece(Piece &piece); // needs mutex_
    bool has_piece() const;        // needs mutex_
    void submit_root(Job &job);    // needs mutex_
    void run_piece(Piece piece);   // takes mutex_ itself
    void wait_for(Job &job);       // rethrows the job's first exception

    std::vector<std::thread> threads_;
    mutable std::mutex mutex_;
    std::condition_variable work_cv_; // idle workers and workers waiting on their own job
    std::condition_variable done_cv_; // callers from outside waiting on their job
    std::vector<Piece> ring_;         // split halves, fixed capacity
    // Pieces and root jobs waiting: changed under mutex_, read without it by
    // workers that spin before they sleep.
    std::atomic<size_t> queued_{0};
    size_t ring_head_ = 0;
    size_t ring_size_ = 0;
    Job *roots_head_ = nullptr; // jobs handed in from outside, first in first out
    Job *roots_tail_ = nullptr;
    bool stopping_ = false;
};

size_t available_parallelism();
std::optional<size_t> cpu_quota_from_cgroup_v2(std::string_view cpu_max);
std::optional<size_t> cpu_quota_from_cgroup_v1(std::string_view quota_us,
                                               std::string_view period_us);

namespace detail {
// The cgroup CPU cap found from the text of /proc/self/cgroup and a cgroup
// mount root; the smallest quota of the process's cgroup and its ancestors.
std::optional<size_t> cgroup_cpu_quota(std::string_view proc_self_cgroup,
                                       const std::string &cgroup_root);
} // namespace detail

} // namespace kvq
