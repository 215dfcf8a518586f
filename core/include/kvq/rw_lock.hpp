#pragma once
// A reader/writer lock that remembers whether a holder left by an exception.
// Such a lock is "poisoned": the data behind it may be half updated, and paths
// that must rebuild that data treat it as an internal fault.
#include <atomic>
#include <exception>
#include <shared_mutex>

namespace kvq {

class RwLock {
  public:
    bool poisoned() const { return poisoned_.load(std::memory_order_relaxed); }
    void clear_poison() { poisoned_.store(false, std::memory_order_relaxed); }

    class ReadGuard {
      public:
        explicit ReadGuard(RwLock &lock) : lock_(lock), exceptions_(std::uncaught_exceptions()) {
            lock_.mutex_.lock_shared();
        }
        ~ReadGuard() {
            if (std::uncaught_exceptions() > exceptions_) lock_.poisoned_.store(true);
            lock_.mutex_.unlock_shared();
        }
        ReadGuard(const ReadGuard &) = delete;
        ReadGuard &operator=(const ReadGuard &) = delete;

      private:
        RwLock &lock_;
        int exceptions_;
    };

    class WriteGuard {
      public:
        explicit WriteGuard(RwLock &lock) : lock_(lock), exceptions_(std::uncaught_exceptions()) {
            lock_.mutex_.lock();
        }
        ~WriteGuard() {
            if (std::uncaught_exceptions() > exceptions_) lock_.poisoned_.store(true);
            lock_.mutex_.unlock();
        }
        WriteGuard(const WriteGuard &) = delete;
        WriteGuard &operator=(const WriteGuard &) = delete;

      private:
        RwLock &lock_;
        int exceptions_;
    };

  private:
    std::shared_mutex mutex_;
    std::atomic<bool> poisoned_{false};
};

} // namespace kvq
