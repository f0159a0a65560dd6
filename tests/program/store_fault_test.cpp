// The runtime over a run directory whose writes fail: what it reports is what the directory holds.
#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "program_test_support.hpp"
#include "zelvatro/program/runtime.hpp"
#include "zelvatro/test/failing_disk.hpp"
#include "zelvatro/test/temp_dir.hpp"

namespace zelvatro::program {
namespace {

using testing::test_invocation;
using testing::test_version;
using test::FailingDisk;

std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const ProgramDiagnosticError& e) {
        return e.what();
    }
    return "(no error)";
}

std::size_t run_file_count(const std::filesystem::path& dir) {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir)) n += e.path().extension() == ".json";
    return n;
}

// A body that counts its executions, says when it has begun, and ends "#<execution>" once let go
// (a second execution ends at once).
struct CountedBody {
    std::atomic<int> executions{0};
    std::promise<void> begun;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();

    ProgramBody body() {
        return [this](ProgramContext&) {
            const int n = ++executions;
            if (n == 1) {
                begun.set_value();
                released.wait();
            }
            return ProgramOutcome::completed("#" + std::to_string(n));
        };
    }
};

// Starts "run-1" of `v` with `counted` as its body, and fails `step` of every write with `error`
// from once the body has begun: the write of the run's end is refused.
ProgramHandle start_with_end_refused(ProgramRuntime& runtime, FailingDisk& disk, CountedBody& counted,
                                     const ProgramVersion& v, StoreStep step, int error) {
    runtime.set_store_fault(disk.hook());
    runtime.register_program(v, counted.body());
    ProgramHandle h = runtime.start(test_invocation(v, "run-1"));
    counted.begun.get_future().wait();
    disk.fail({step}, error);
    counted.release.set_value();
    return h;
}

constexpr std::string_view kEndNotStored =
    "P_STORE_FAILED: the end of the program run is not stored yet: cannot write a run file: No space left on device";

// A run's end that the store refuses is not its end for anyone: not for try_result, wait, a
// reconnect in the same runtime, nor the next runtime; it is stored and reported once the disk
// takes it, and the body never runs again.
TEST(ProgramRuntimeStoreFaults, AnEndTheStoreRefusedIsReportedOnlyOnceStored) {
    test::TempDir dir;
    FailingDisk disk;
    CountedBody counted;
    const ProgramVersion v = test_version();
    std::string result_id;
    {
        ProgramRuntime runtime(dir.path());
        ProgramHandle h = start_with_end_refused(runtime, disk, counted, v, StoreStep::write, ENOSPC);
        disk.wait_refusals(1);

        for (const ProgramHandle& seen : {h, runtime.reconnect("owner-a", "run-1")}) {
            EXPECT_FALSE(seen.try_result());
            EXPECT_EQ(seen.snapshot().continuation().status, ContinuationStatus::working);
        }
        // Past its grace, wait() says why instead of waiting on.
        EXPECT_EQ(error_of([&] { h.wait(); }), kEndNotStored);
        EXPECT_FALSE(runtime.reconnect("owner-a", "run-1").try_result());
        EXPECT_EQ(counted.executions.load(), 1);

        disk.recover();
        disk.wait_write_after_recovery();
        const ProgramResult r = h.wait();
        EXPECT_EQ(r.output(), json("#1"));
        result_id = r.id();
        EXPECT_EQ(runtime.reconnect("owner-a", "run-1").wait().id(), result_id);
    }
    ProgramRuntime next(dir.path());
    next.register_program(v, counted.body());
    const ProgramResult r = next.reconnect("owner-a", "run-1").wait();
    EXPECT_EQ(r.id(), result_id);
    EXPECT_EQ(r.output(), json("#1"));
    EXPECT_EQ(counted.executions.load(), 1);
}

// Past the grace a wait still waits: it says the end is not stored only once a try of the store
// that it waited for is refused, so a caller that waits again is paced by the retries, and it
// returns the end as soon as a try stores it.
TEST(ProgramRuntimeStoreFaults, AWaitPastTheGraceEndsWithATryOfTheStore) {
    test::TempDir dir;
    FailingDisk disk;
    CountedBody counted;
    const ProgramVersion v = test_version();
    ProgramRuntime runtime(dir.path());
    ProgramHandle h = start_with_end_refused(runtime, disk, counted, v, StoreStep::write, ENOSPC);
    EXPECT_EQ(error_of([&] { h.wait(); }), kEndNotStored);  // the grace is over

    // Each wait of the loop is ended by a refused try, the first perhaps by one already under way.
    const int before = disk.refusals();
    int calls = 0;
    while (disk.refusals() < before + 2) {
        const bool bounded = calls++ % 2 == 1;
        EXPECT_EQ(error_of([&] {
                      if (bounded)
                          h.wait_for(std::chrono::seconds(5));
                      else
                          h.wait();
                  }),
                  kEndNotStored);
    }
    EXPECT_LE(calls, disk.refusals() - before + 1);

    // The disk recovers: the next try stores the end, and a wait begun now returns it. Only a try
    // refused before the recovery, and under way when the wait began, can still be reported.
    disk.recover();
    std::optional<ProgramResult> r;
    int reported = 0;
    do {
        const std::string error = error_of([&] { r = h.wait_for(std::chrono::seconds(5)); });
        if (!r) {
            EXPECT_EQ(error, kEndNotStored);
            ++reported;
        }
    } while (!r && reported < 2);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->output(), json("#1"));
    EXPECT_EQ(counted.executions.load(), 1);
}

// An end the store still refuses when the runtime stops was never reported: the next runtime
// finds the run working and executes it again, as after a crash.
TEST(ProgramRuntimeStoreFaults, AnEndRefusedUntilShutdownIsExecutedAgainByTheNextRuntime) {
    test::TempDir dir;
    FailingDisk disk;
    CountedBody counted;
    const ProgramVersion v = test_version();
    std::optional<ProgramHandle> h;
    {
        ProgramRuntime runtime(dir.path());
        h = start_with_end_refused(runtime, disk, counted, v, StoreStep::rename, EIO);
        disk.wait_refusals(1);
        EXPECT_FALSE(h->try_result());
    }
    EXPECT_FALSE(h->try_result());
    EXPECT_EQ(error_of([&] { h->wait(); }), "P_RUNTIME_STOPPED: the program runtime stopped before the run ended");

    ProgramRuntime next(dir.path());
    next.register_program(v, counted.body());
    ProgramHandle again = next.reconnect("owner-a", "run-1");
    EXPECT_EQ(again.wait().output(), json("#2"));
    EXPECT_EQ(again.snapshot().continuation().attempt, 2u);
}

// cancel() is true only for a cancel that is stored. One the store refused holds in this process
// alone: the body still stops, but a restart before anything is stored runs the work again.
TEST(ProgramRuntimeStoreFaults, ACancelIsTakenOnlyOnceStored) {
    const ProgramVersion v = test_version();
    std::atomic<int> executions{0};
    std::mutex begun_mutex;
    std::condition_variable begun_cv;
    int begun = 0;
    // The first execution waits to be stopped; a later one completes at once.
    auto body = [&](ProgramContext& ctx) {
        ++executions;
        if (ctx.attempt() > 1) return ProgramOutcome::completed("second");
        {
            std::lock_guard lock(begun_mutex);
            ++begun;
        }
        begun_cv.notify_all();
        while (!ctx.wait_for_stop(std::chrono::seconds(1))) {
        }
        return ProgramOutcome::completed("stopped");
    };
    auto wait_begun = [&](int count) {
        std::unique_lock lock(begun_mutex);
        begun_cv.wait(lock, [&] { return begun >= count; });
    };

    // Refused, then asked again once the disk is sound: taken, and the run ends canceled, also
    // for the next runtime.
    test::TempDir dir;
    {
        FailingDisk disk;
        ProgramRuntime runtime(dir.path());
        runtime.set_store_fault(disk.hook());
        runtime.register_program(v, body);
        ProgramHandle h = runtime.start(test_invocation(v, "taken"));
        wait_begun(1);
        disk.fail({StoreStep::write}, EIO);
        EXPECT_FALSE(h.cancel());
        EXPECT_FALSE(h.try_result());
        disk.recover();
        EXPECT_TRUE(h.cancel());
        EXPECT_EQ(h.wait().status(), ProgramTerminalStatus::canceled);
    }
    {
        ProgramRuntime next(dir.path());
        EXPECT_EQ(next.reconnect("owner-a", "taken").wait().status(), ProgramTerminalStatus::canceled);
    }

    // Refused until the runtime stops: the next runtime knows of no cancel.
    test::TempDir other;
    {
        FailingDisk disk;
        ProgramRuntime runtime(other.path());
        runtime.set_store_fault(disk.hook());
        runtime.register_program(v, body);
        ProgramHandle h = runtime.start(test_invocation(v, "refused"));
        wait_begun(2);
        disk.fail({StoreStep::write, StoreStep::sync, StoreStep::rename, StoreStep::sync_directory}, ENOSPC);
        EXPECT_FALSE(h.cancel());
        EXPECT_FALSE(h.cancel());  // asked again, still not stored
        // The body stopped all the same; its canceled end is refused too.
        disk.wait_refusals(3);
        EXPECT_FALSE(h.try_result());
    }
    ProgramRuntime next(other.path());
    next.register_program(v, body);
    ProgramHandle again = next.reconnect("owner-a", "refused");
    EXPECT_FALSE(again.snapshot().cancel_requested());
    EXPECT_EQ(again.wait().output(), json("second"));
    EXPECT_EQ(executions.load(), 3);
}

// A start that throws leaves no run behind, also when the run's file was in place before the
// directory failed to sync; a start that returns is found by the next runtime.
TEST(ProgramRuntimeStoreFaults, AStartThatThrowsLeavesNoRunThatCouldExecute) {
    test::TempDir dir;
    FailingDisk disk;
    std::atomic<int> executions{0};
    const ProgramVersion v = test_version();
    auto body = [&](ProgramContext& ctx) {
        ++executions;
        return ProgramOutcome::completed(ctx.invocation().run_id);
    };
    {
        ProgramRuntime runtime(dir.path());
        runtime.set_store_fault(disk.hook());
        runtime.register_program(v, body);
        for (StoreStep step : {StoreStep::write, StoreStep::sync, StoreStep::rename, StoreStep::sync_directory}) {
            disk.fail({step}, EIO);
            const std::string id = "refused-" + std::to_string(static_cast<int>(step));
            EXPECT_NE(error_of([&] { runtime.start(test_invocation(v, id)); }).find("P_STORE_FAILED: cannot "),
                      std::string::npos)
                << id;
            EXPECT_EQ(run_file_count(dir.path()), 0u) << id;
            EXPECT_EQ(error_of([&] { runtime.reconnect("owner-a", id); }), "P_RUN_NOT_FOUND: no such program run")
                << id;
        }
        EXPECT_EQ(error_of([&] { runtime.start(test_invocation(v, "refused-3")); }),
                  "P_STORE_FAILED: cannot sync the run directory: Input/output error");
        disk.recover();
        EXPECT_EQ(runtime.start(test_invocation(v, "started")).wait().output(), json("started"));
    }
    ProgramRuntime next(dir.path());
    next.register_program(v, body);
    for (int step = 0; step < 4; ++step)
        EXPECT_EQ(error_of([&] { next.reconnect("owner-a", "refused-" + std::to_string(step)); }),
                  "P_RUN_NOT_FOUND: no such program run");
    EXPECT_EQ(next.reconnect("owner-a", "started").wait().output(), json("started"));
    EXPECT_EQ(executions.load(), 1);
}

}  // namespace
}  // namespace zelvatro::program
