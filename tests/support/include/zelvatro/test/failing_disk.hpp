#pragma once
// A run directory whose writes fail on demand, through the program runtime's store fault hook.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>

#include "zelvatro/program/runtime.hpp"

namespace zelvatro::test {

using program::StoreStep;

// Fails the chosen steps of every write while it is failing, and tells a waiting test each time a
// write is refused or begins on a sound disk.
class FailingDisk {
public:
    std::function<int(StoreStep)> hook() {
        return [this](StoreStep step) { return on_step(step); };
    }
    void fail(std::set<StoreStep> steps, int err) {
        std::lock_guard lock(mutex_);
        steps_ = std::move(steps);
        err_ = err;
    }
    void recover() {
        std::lock_guard lock(mutex_);
        steps_.clear();
        sound_at_recovery_ = sound_;
    }
    void wait_refusals(int count) {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return refused_ >= count; });
    }
    int refusals() {
        std::lock_guard lock(mutex_);
        return refused_;
    }
    // Until `count` writes have begun since recover(): the runtime's next tries of what it could
    // not store.
    void wait_write_after_recovery(int count = 1) {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return sound_ >= sound_at_recovery_ + count; });
    }

private:
    int on_step(StoreStep step) {
        std::lock_guard lock(mutex_);
        if (steps_.count(step)) {
            ++refused_;
            cv_.notify_all();
            return err_;
        }
        if (step == StoreStep::write) {
            ++sound_;
            cv_.notify_all();
        }
        return 0;
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::set<StoreStep> steps_;
    int err_ = 0;
    int refused_ = 0;
    int sound_ = 0;
    int sound_at_recovery_ = 0;
};

}  // namespace zelvatro::test
