// The worker pool: every index once, nesting without deadlock, exceptions,
// shutdown, allocation-free calls; available parallelism and the cgroup quota
// readers.
#include "kvq/worker_pool.hpp"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <new>
#include <numeric>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// Allocation counting for the whole kvq_tests binary: a pass-through to malloc
// that counts only while the flag is set. The sanitizers bring their own
// operator new, so there the test that uses it is skipped.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define KVQ_POOL_TEST_COUNTS_ALLOCATIONS 1
namespace {
// Set by the allocation test around its measured calls only, so allocations made by the rest of
// the test binary are not counted.
std::atomic<bool> pool_test_counting_allocations{false};
std::atomic<size_t> pool_test_allocations{0};

// Plain operator new passes alignment 0, which takes the malloc path. A size of 0 is raised to 1,
// so a valid allocation is not mistaken for failure by the null check. aligned_alloc needs a size
// that is a multiple of the alignment: 100 bytes at alignment 64 becomes (163 / 64) * 64 = 128.
void *pool_test_counted_alloc(size_t size, size_t alignment) {
    // Relaxed order is enough, because only the total is read, after the measured calls have
    // returned.
    if (pool_test_counting_allocations.load(std::memory_order_relaxed)) {
        pool_test_allocations.fetch_add(1, std::memory_order_relaxed);
    }
    if (size == 0)
        size = 1;
    void *p = alignment <= alignof(std::max_align_t)
                  ? std::malloc(size)
                  : std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}
} // namespace

void *operator new(size_t size) {
    return pool_test_counted_alloc(size, 0);
}
void *operator new(size_t size, std::align_val_t al) {
    return pool_test_counted_alloc(size, static_cast<size_t>(al));
}
// Every replaced new gets its memory from malloc or aligned_alloc, so each delete form can hand
// the pointer to free.
void operator delete(void *p) noexcept {
    std::free(p);
}
void operator delete(void *p, size_t) noexcept {
    std::free(p);
}
void operator delete(void *p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete(void *p, size_t, std::align_val_t) noexcept {
    std::free(p);
}
#endif

namespace kvq {
namespace {

// A failed creation is recorded with its error text, and the test goes on.
std::unique_ptr<WorkerPool> make_pool(size_t threads) {
    auto pool = WorkerPool::create(threads);
    EXPECT_TRUE(pool.ok()) << pool.error();
    return std::move(pool.value());
}

// Each index in [0, n) must be visited once. No piece may be empty or end past n, whether the call
// comes from outside the pool or from one of its workers.
TEST(WorkerPool, CoversEveryIndexOnceInNonEmptyPieces) {
    struct Case {
        size_t threads;
        size_t n;
    };
    const Case cases[] = {{1, 0}, {1, 1},  {1, 5},    {2, 1}, {3, 2},
                          {4, 3}, {2, 64}, {3, 1000}, {8, 7}, {8, 10000}};
    for (const Case &c : cases) {
        auto pool = make_pool(c.threads);
        for (bool from_inside : {false, true}) {
            SCOPED_TRACE(testing::Message() << "threads " << c.threads << ", n " << c.n
                                            << (from_inside ? ", from a worker" : ""));
            std::vector<std::atomic<int>> visits(c.n);
            std::atomic<size_t> pieces{0};
            std::atomic<bool> empty_piece{false};
            auto body = [&](size_t begin, size_t end) {
                // A piece that is too long is flagged here, and the loop below is clamped to n so
                // that it cannot index past the vector.
                if (begin >= end || end > c.n)
                    empty_piece = true;
                for (size_t i = begin; i < std::min(end, c.n); ++i)
                    ++visits[i];
                ++pieces;
            };
            if (from_inside) {
                pool->run_inside([&] { pool->parallel_for(c.n, body); });
            } else {
                pool->parallel_for(c.n, body);
            }
            EXPECT_FALSE(empty_piece);
            for (size_t i = 0; i < c.n; ++i)
                ASSERT_EQ(visits[i], 1) << "index " << i;
            // Splitting spreads the work over every thread but stays within 2 pieces each.
            EXPECT_LE(pieces, 2 * c.threads);
            if (c.n >= 2 * c.threads) {
                EXPECT_GT(pieces, c.threads);
            }
            if (c.n == 0) {
                EXPECT_EQ(pieces, 0u);
            }
        }
    }
}

// Each piece handed out by share must be one index wide and run once. From outside, the calling
// thread must run at least one of them itself.
TEST(WorkerPool, ShareRunsEveryPieceOnceWithTheCallerTakingPart) {
    // Pieces are participants; more participants than threads, and more than
    // the ring holds, still run once each. From outside the caller runs one
    // of them; a throwing piece reaches the caller after the others ended.
    for (size_t threads : {1, 2, 4}) {
        auto pool = make_pool(threads);
        // 5000 pieces is more than the ring holds, and more than any thread count used here.
        for (size_t n : {1, 2, 3, 8, 5000}) {
            for (bool from_inside : {false, true}) {
                SCOPED_TRACE(testing::Message() << "threads " << threads << ", n " << n
                                                << (from_inside ? ", from a worker" : ""));
                std::vector<std::atomic<int>> visits(n);
                std::atomic<int> on_caller{0};
                const auto caller = std::this_thread::get_id();
                auto body = [&](size_t begin, size_t end) {
                    ASSERT_EQ(end, begin + 1);
                    ++visits[begin];
                    if (std::this_thread::get_id() == caller) ++on_caller;
                };
                if (from_inside)
                    pool->run_inside([&] { pool->share(n, body); });
                else
                    pool->share(n, body);
                for (size_t i = 0; i < n; ++i) ASSERT_EQ(visits[i], 1) << "piece " << i;
                if (!from_inside) EXPECT_GE(on_caller, 1);
            }
            std::atomic<int> ran{0};
            // Only the last piece throws. The exception must reach the caller, and at least one
            // piece must have run.
            auto failing = [&](size_t begin, size_t) {
                ++ran;
                if (begin == n - 1) throw std::runtime_error("piece failed");
            };
            EXPECT_THROW(pool->share(n, failing), std::runtime_error);
            EXPECT_GE(ran, 1);
        }
    }
}

// Results are checked against the serial function, so any lost or repeated index shows up as a
// mismatch.
TEST(WorkerPool, NestedWorkHelpsInsteadOfDeadlocking) {
    auto serial = [](size_t i) { return i * i % 977; };
    const size_t n = 5000;
    std::vector<size_t> expected(n);
    for (size_t i = 0; i < n; ++i)
        expected[i] = serial(i);

    // With one worker nothing else could run the split halves: the caller must.
    for (size_t threads : {1, 2, 3}) {
        SCOPED_TRACE(testing::Message() << threads << " threads");
        auto pool = make_pool(threads);
        std::vector<size_t> out(n);
        // With one thread the caller is the pool's only worker. It has to run the pieces itself,
        // or the call would never finish.
        pool->run_inside([&] {
            EXPECT_TRUE(pool->is_worker());
            pool->parallel_for(n, [&](size_t begin, size_t end) {
                for (size_t i = begin; i < end; ++i)
                    out[i] = serial(i);
            });
        });
        EXPECT_EQ(out, expected);

        // Fork-join inside fork-join: every outer piece waits on its own inner job.
        std::vector<size_t> nested(n);
        // Ten outer pieces each start an inner parallel_for of n / 10 = 500 indices and wait for
        // it. Block 3 covers indices 1500 to 1999.
        pool->parallel_for(10, [&](size_t begin, size_t end) {
            for (size_t block = begin; block < end; ++block) {
                pool->parallel_for(n / 10, [&](size_t b, size_t e) {
                    for (size_t i = block * (n / 10) + b; i < block * (n / 10) + e; ++i) {
                        nested[i] = serial(i);
                    }
                });
            }
        });
        EXPECT_EQ(nested, expected);
    }
}

// Each piece records its thread and waits up to 10 s until three distinct threads have entered a
// piece. The condition can only be met if a job started on a worker still brings in both other
// workers.
TEST(WorkerPool, AllThreadsWorkOnAJobStartedInside) {
    // Every piece waits until all three workers are inside a piece at once.
    auto pool = make_pool(3);
    std::mutex mutex;
    std::condition_variable cv;
    std::set<std::thread::id> inside;
    // Starts true and is cleared by any piece whose wait times out.
    bool met = true;
    pool->run_inside([&] {
        pool->parallel_for(100, [&](size_t, size_t) {
            std::unique_lock lock(mutex);
            inside.insert(std::this_thread::get_id());
            cv.notify_all();
            if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return inside.size() >= 3; })) {
                met = false;
            }
        });
    });
    EXPECT_TRUE(met);
    EXPECT_EQ(inside.size(), 3u);
}

// run_inside must move the work onto a worker of that pool. From one of that pool's own workers it
// runs directly on the same thread, and is_worker answers per pool.
TEST(WorkerPool, RunInsideRunsOnAWorkerOfThatPool) {
    auto a = make_pool(2);
    auto b = make_pool(2);
    EXPECT_FALSE(a->is_worker());
    std::thread::id a_thread, b_thread;
    // 16 bytes is the Linux thread name limit, counting the terminating null.
    char name[16] = {};
    a->run_inside([&] {
        a_thread = std::this_thread::get_id();
        pthread_getname_np(pthread_self(), name, sizeof name);
        EXPECT_TRUE(a->is_worker());
        EXPECT_FALSE(b->is_worker());
        a->run_inside([&] { EXPECT_EQ(std::this_thread::get_id(), a_thread); }); // direct
        b->run_inside([&] {
            b_thread = std::this_thread::get_id();
            EXPECT_TRUE(b->is_worker());
            EXPECT_FALSE(a->is_worker());
        });
    });
    EXPECT_NE(a_thread, std::this_thread::get_id());
    EXPECT_NE(b_thread, a_thread);
    // rfind with position 0 tests only for a prefix.
    EXPECT_EQ(std::string(name).rfind("kvq-worker-", 0), 0u) << name;
}

// A thrown exception must come out of parallel_for only after every other piece has returned, and
// the pool must still work afterwards.
TEST(WorkerPool, ExceptionsReachTheCallerAfterAllPiecesAndThePoolStaysUsable) {
    auto pool = make_pool(3);
    auto still_works = [&] {
        std::vector<std::atomic<int>> visits(100);
        pool->parallel_for(100, [&](size_t begin, size_t end) {
            for (size_t i = begin; i < end; ++i)
                ++visits[i];
        });
        for (auto &v : visits)
            ASSERT_EQ(v, 1);
    };
    struct Case {
        const char *name;
        size_t throwing_index; // the piece holding it throws; SIZE_MAX: every piece
        bool from_inside;
    };
    const Case cases[] = {{"first piece", 0, false},
                          {"last piece", 999, false},
                          {"every piece", SIZE_MAX, false},
                          {"first piece, from a worker", 0, true},
                          {"every piece, from a worker", SIZE_MAX, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Incremented when a piece starts, and decremented both before it throws and after a 2 ms
        // sleep. A nonzero value in the handler means the call returned while pieces were still
        // running.
        std::atomic<int> running{0};
        std::atomic<bool> returned_early{false};
        auto call = [&] {
            pool->parallel_for(1000, [&](size_t begin, size_t end) {
                ++running;
                bool mine = c.throwing_index == SIZE_MAX ||
                            (begin <= c.throwing_index && c.throwing_index < end);
                if (mine) {
                    --running;
                    throw std::runtime_error("piece failed");
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                --running;
            });
        };
        try {
            if (c.from_inside) {
                pool->run_inside(call);
            } else {
                call();
            }
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), "piece failed");
            if (running != 0)
                returned_early = true;
        }
        EXPECT_FALSE(returned_early);
        still_works();
    }

    // The exception must also pass out of run_inside, including a run_inside nested in another one
    // on a worker.
    for (bool from_inside : {false, true}) {
        auto op = [] { throw std::logic_error("op failed"); };
        try {
            if (from_inside) {
                pool->run_inside([&] { pool->run_inside(op); });
            } else {
                pool->run_inside(op);
            }
            ADD_FAILURE() << "no exception";
        } catch (const std::logic_error &e) {
            EXPECT_STREQ(e.what(), "op failed");
        }
        still_works();
    }
}

// Two pools are used alternately for 20 rounds. Every round must fill all 37 slots, so the sum
// must be 1 + ... + 37 = 703.
TEST(WorkerPool, TwoPoolsOneAfterTheOther) {
    auto a = make_pool(2);
    auto b = make_pool(3);
    for (int round = 0; round < 20; ++round) {
        for (WorkerPool *pool : {a.get(), b.get()}) {
            std::vector<size_t> out(37);
            pool->parallel_for(out.size(), [&](size_t begin, size_t end) {
                for (size_t i = begin; i < end; ++i)
                    out[i] = i + 1;
            });
            ASSERT_EQ(std::accumulate(out.begin(), out.end(), size_t{0}), 37u * 38 / 2);
        }
    }
}

TEST(WorkerPool, CreateAndDestroyRightAway) {
    // A pool with zero threads must be refused. Otherwise the reported thread count must equal the
    // one asked for.
    EXPECT_FALSE(WorkerPool::create(0).ok());
    for (size_t threads : {1, 2, 8}) {
        for (int i = 0; i < 20; ++i) {
            auto pool = WorkerPool::create(threads);
            ASSERT_TRUE(pool.ok());
            EXPECT_EQ(pool.value()->thread_count(), threads);
        }
    }
}

// A child process checks this, so the address-space limit never reaches the test process. Exit
// code 3 means the failure could not be produced, and the test is then skipped.
TEST(WorkerPool, FailureToStartAThreadJoinsTheOnesStarted) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "an address-space limit does not mix with sanitizer shadow memory";
#else
    auto threads_of_this_process = [] {
        size_t count = 0;
        for ([[maybe_unused]] auto &task : std::filesystem::directory_iterator("/proc/self/task")) {
            ++count;
        }
        return count;
    };
    // In a child process, cap the address space a few thread stacks above what
    // is mapped, so that thread creation fails part way.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The first field of statm is the total size of the process in pages. Multiplying by the
        // page size gives the bytes mapped so far.
        std::ifstream statm("/proc/self/statm");
        size_t pages = 0;
        statm >> pages;
        size_t mapped = pages * static_cast<size_t>(sysconf(_SC_PAGESIZE));
        // 48u << 20 allows 48 MiB above what is mapped, room for only a few thread stacks.
        rlimit limit{mapped + (48u << 20), mapped + (48u << 20)};
        if (setrlimit(RLIMIT_AS, &limit) != 0)
            _exit(3);
        auto pool = WorkerPool::create(1000);
        if (pool.ok())
            _exit(3);
        // An error that starts at thread 1 means no thread was started, so there would be nothing
        // to join. That case also exits with 3.
        bool started_some = pool.error().rfind("cannot start worker thread 1 of", 0) != 0;
        bool message = pool.error().find(" of 1000: ") != std::string::npos;
        if (!started_some)
            _exit(3);
        // The child has only the forking thread plus the pool's threads. A task count of one shows
        // that every started worker was joined.
        _exit(message && threads_of_this_process() == 1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "child died with signal " << WTERMSIG(status);
    if (WEXITSTATUS(status) == 3)
        GTEST_SKIP() << "could not make thread creation fail";
    EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

// Four threads must get the same process-wide instance, sized to available_parallelism. The sum
// over 0..99 must be 4950.
TEST(WorkerPool, ProcessWideIsOnePoolForEveryThread) {
    std::vector<WorkerPool *> seen(4);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&, i] { seen[i] = &WorkerPool::process_wide(); });
    }
    for (auto &t : threads)
        t.join();
    for (WorkerPool *pool : seen)
        EXPECT_EQ(pool, &WorkerPool::process_wide());
    WorkerPool &pool = WorkerPool::process_wide();
    EXPECT_EQ(pool.thread_count(), available_parallelism());
    std::atomic<size_t> sum{0};
    pool.parallel_for(100, [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i)
            sum += i;
    });
    EXPECT_EQ(sum, 4950u);
}

TEST(WorkerPool, ProcessWideWorksInAForkedChild) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer refuses new threads after a multi-threaded fork";
#endif
    // The child has none of the parent's worker threads; it must get a new pool.
    WorkerPool::process_wide().parallel_for(4, [](size_t, size_t) {});
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // If the child hangs, SIGALRM kills it after 20 s. WIFEXITED below is then false, and the
        // test fails instead of waiting forever.
        alarm(20); // a hang ends the child instead of the test run
        std::atomic<size_t> sum{0};
        WorkerPool::process_wide().parallel_for(100, [&](size_t begin, size_t end) {
            for (size_t i = begin; i < end; ++i)
                sum += i;
        });
        _exit(sum == 4950 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "child died with signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(WorkerPool, CallsDoNotAllocate) {
#ifndef KVQ_POOL_TEST_COUNTS_ALLOCATIONS
    GTEST_SKIP() << "the sanitizers replace operator new themselves";
#else
    auto pool = make_pool(3);
    std::vector<size_t> out(256);
    auto fill = [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i)
            out[i] += i;
    };
    auto calls = [&] {
        pool->parallel_for(out.size(), fill);
        pool->run_inside([&] { out[0] += 1; });
        pool->run_inside([&] { pool->parallel_for(out.size(), fill); });
    };
    // Ten warm-up rounds let any first-use allocations happen before counting starts. The 200
    // measured rounds must then allocate nothing.
    for (int i = 0; i < 10; ++i)
        calls(); // warm-up
    pool_test_allocations = 0;
    pool_test_counting_allocations = true;
    for (int i = 0; i < 200; ++i)
        calls();
    pool_test_counting_allocations = false;
    EXPECT_EQ(pool_test_allocations, 0u);
#endif
}

TEST(AvailableParallelism, CgroupQuotaParsers) {
    struct V2 {
        const char *cpu_max;
        std::optional<size_t> cpus;
    };
    // For v2, "quota period" gives quota / period rounded up, and at least 1: 150000 / 100000
    // gives 2, and 1 / 100000 gives 1. "max", a zero period, a missing period, a negative quota,
    // an extra field, garbage and empty text give no cap.
    const V2 v2[] = {{"max 100000", {}},     {"max 100000\n", {}},   {"150000 100000", 2},
                     {"50000 100000", 1},    {"100000 100000\n", 1}, {"200000 100000", 2},
                     {"1 100000", 1},        {"100000 0", {}},       {"100000", {}},
                     {"-5 100000", {}},      {"garbage", {}},        {"", {}},
                     {"150000 100000 7", {}}};
    for (const V2 &c : v2) {
        EXPECT_EQ(cpu_quota_from_cgroup_v2(c.cpu_max), c.cpus) << '"' << c.cpu_max << '"';
    }
    struct V1 {
        const char *quota;
        const char *period;
        std::optional<size_t> cpus;
    };
    // For v1, -1 means no cap. Otherwise the quota is divided by the period and rounded up: 250000
    // / 100000 gives 3. A zero period or unreadable text gives no cap.
    const V1 v1[] = {{"-1", "100000", {}},    {"-1\n", "100000\n", {}},
                     {"200000", "100000", 2}, {"250000\n", "100000\n", 3},
                     {"50000", "100000", 1},  {"100000", "0", {}},
                     {"x", "100000", {}},     {"", "", {}}};
    for (const V1 &c : v1) {
        EXPECT_EQ(cpu_quota_from_cgroup_v1(c.quota, c.period), c.cpus)
            << '"' << c.quota << "\" / \"" << c.period << '"';
    }
}

// Each case writes cgroup files under a temporary root and passes text in the /proc/self/cgroup
// format. For v2 the cap is the tightest along the path from the process's own group up to the
// root; for v1 it is read from the mount whose controller list includes cpu.
TEST(AvailableParallelism, QuotaOfTheProcessCgroupOrAnyAncestor) {
    struct Case {
        const char *name;
        std::map<std::string, std::string> files; // under the cgroup root
        const char *proc_self_cgroup;
        std::optional<size_t> cpus;
    };
    // "a/b" has no cap of its own, so the ancestor's 300000 / 100000 gives 3. In the second case
    // its own 150000 gives 2, and the trailing slash is ignored. For v1 the own group "x" is
    // uncapped, so the root's 400000 gives 4.
    const Case cases[] = {
        {"v2, cap on an ancestor",
         {{"a/b/cpu.max", "max 100000\n"}, {"a/cpu.max", "300000 100000\n"}},
         "0::/a/b\n",
         3},
        {"v2, the tighter of own and ancestor",
         {{"a/b/cpu.max", "150000 100000\n"}, {"a/cpu.max", "300000 100000\n"}},
         "0::/a/b/\n",
         2},
        {"v2, namespaced root", {{"cpu.max", "50000 100000\n"}}, "0::/\n", 1},
        {"v2, no cap", {{"a/cpu.max", "max 100000\n"}}, "0::/a\n", {}},
        {"v1, combined mount",
         {{"cpu,cpuacct/x/cpu.cfs_quota_us", "-1\n"},
          {"cpu,cpuacct/x/cpu.cfs_period_us", "100000\n"},
          {"cpu,cpuacct/cpu.cfs_quota_us", "400000\n"},
          {"cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
         "12:pids:/x\n4:cpu,cpuacct:/x\n1:name=systemd:/x\n",
         4},
        {"v1, own mount",
         {{"cpu/y:z/cpu.cfs_quota_us", "200000\n"}, {"cpu/y:z/cpu.cfs_period_us", "100000\n"}},
         "2:cpuacct:/\n1:cpu:/y:z\n0::/\n",
         2},
        {"v1, cpuacct alone is not cpu",
         {{"cpuacct/cpu.cfs_quota_us", "100000\n"}, {"cpuacct/cpu.cfs_period_us", "100000\n"}},
         "2:cpuacct:/\n",
         {}},
        {"nothing readable", {}, "0::/gone\n3:cpu:/gone\n", {}},
    };
    const auto root =
        std::filesystem::temp_directory_path() / ("kvq-cgroup-test-" + std::to_string(getpid()));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(root);
        for (const auto &[path, text] : c.files) {
            std::filesystem::create_directories((root / path).parent_path());
            std::ofstream(root / path) << text;
        }
        // The root is created even when a case has no files. "nothing readable" then finds an
        // existing, empty root.
        std::filesystem::create_directories(root);
        EXPECT_EQ(detail::cgroup_cpu_quota(c.proc_self_cgroup, root.string()), c.cpus);
    }
    std::filesystem::remove_all(root);
}

TEST(AvailableParallelism, WithinTheMachine) {
    size_t n = available_parallelism();
    EXPECT_GE(n, 1u);
    // hardware_concurrency may return 0, so the upper bound is at least 1.
    EXPECT_LE(n, std::max(1u, std::thread::hardware_concurrency()));
}

} // namespace
} // namespace kvq
