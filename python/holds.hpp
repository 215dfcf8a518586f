#pragma once
// The borrow counter of an environment object: 0 free, n > 0 shared holds,
// -1 one exclusive hold. It is only touched with the interpreter lock held;
// what it guards is the time a call spends with the lock released, when
// another Python thread could otherwise step or reset the same lanes.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

namespace kvq::py {

class Hold {
  public:
    enum class Kind { Shared, Exclusive };

    // Takes the hold, or raises RuntimeError and leaves the counter alone.
    Hold(int64_t &counter, Kind kind) : counter_(counter), kind_(kind) {
        if (kind == Kind::Exclusive) {
            if (counter != 0) {
                PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
                return;
            }
            counter = -1;
        } else {
            if (counter < 0) {
                PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
                return;
            }
            ++counter;
        }
        held_ = true;
    }
    Hold(const Hold &) = delete;
    Hold &operator=(const Hold &) = delete;
    ~Hold() {
        if (!held_)
            return;
        if (kind_ == Kind::Exclusive)
            counter_ = 0;
        else
            --counter_;
    }

    bool ok() const { return held_; }

  private:
    int64_t &counter_;
    Kind kind_;
    bool held_ = false;
};

} // namespace kvq::py
