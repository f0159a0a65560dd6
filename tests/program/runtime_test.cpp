/*
 * Tests ProgramRuntime over a temporary run directory. They cover bodies registered per version,
 * starts and reconnects by owner scope and run id, runs ended by hand, cancel, body failures and
 * wall time, and restarts. A restart destroys the runtime in an inner scope and builds a new one
 * on the same directory, because a live runtime locks its directory. Runs from test_invocation all
 * belong to "owner-a". Errors are compared through code_of, which reduces a thrown
 * ProgramDiagnosticError to its code.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "program_test_support.hpp"
#include "zelvatro/program/runtime.hpp"
#include "zelvatro/test/forked_child.hpp"
#include "zelvatro/test/temp_dir.hpp"

namespace zelvatro::program {
namespace {

using namespace std::chrono_literals;
using testing::test_budget;
using testing::test_invocation;
using testing::test_version;

// Returns the diagnostic code if f throws a ProgramDiagnosticError, or "(no error)" if it returns.
// Any other exception propagates and fails the test.
std::string code_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const ProgramDiagnosticError& e) {
        return e.diagnostic().code;
    }
    return "(no error)";
}

// The run files of a directory (there is one per run).
std::vector<std::filesystem::path> run_files(const std::string& dir) {
    std::vector<std::filesystem::path> out;
    // Only entries with a ".json" extension count, so other files in the directory are not taken
    // for runs.
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().extension() == ".json") out.push_back(e.path());
    return out;
}

// With test_invocation's default input this completes with json("hi").
ProgramOutcome echo(ProgramContext& ctx) { return ProgramOutcome::completed(ctx.invocation().input["prompt"]); }

// Loops until wait_for_stop reports a stop, which comes from a cancel, the wall time budget or the
// runtime shutting down. The "stopped" outcome it then returns is not always the run's end, as the
// cancel and adoption tests show.
ProgramOutcome until_stopped(ProgramContext& ctx) {
    while (!ctx.wait_for_stop(1s)) {
    }
    return ProgramOutcome::completed("stopped");
}

TEST(ProgramRuntime, RunsTheRegisteredBodyAndReportsItsResult) {
    test::TempDir dir;
    ProgramRuntime runtime(dir.path());
    ProgramVersion v = test_version();
    runtime.register_program(v, echo);
    ProgramHandle h = runtime.start(test_invocation(v, "run-1"));
    EXPECT_EQ(h.run_id(), "run-1");
    EXPECT_EQ(h.program_version_id(), v.id());
    ProgramResult r = h.wait();
    EXPECT_EQ(r.status(), ProgramTerminalStatus::completed);
    EXPECT_EQ(r.output(), json("hi"));
    EXPECT_EQ(r.program_version_id(), v.id());
    // rfind at position 0 only matches a prefix, so this checks that the result id starts with
    // "sha256:".
    EXPECT_EQ(r.id().rfind("sha256:", 0), 0u);
    EXPECT_FALSE(r.failure());
    ASSERT_TRUE(h.try_result());
    EXPECT_EQ(h.try_result()->id(), r.id());
    ProgramRunRecord rec = h.snapshot();
    // The stored invocation equals a freshly built one, so the record keeps every field that
    // test_invocation set.
    EXPECT_EQ(rec.invocation(), test_invocation(v, "run-1"));
    EXPECT_EQ(rec.continuation().status, ContinuationStatus::completed);
    // attempt is 1 for a run first executed by this runtime; adopted runs later show 2.
    EXPECT_EQ(rec.continuation().attempt, 1u);
    // A reconnect sees the same ended run.
    EXPECT_EQ(runtime.reconnect("owner-a", "run-1").wait().id(), r.id());
}

TEST(ProgramRuntime, StartAndReconnectFailuresCarryTheirCodes) {
    test::TempDir dir;
    ProgramVersion v = test_version();
    {
        ProgramRuntime runtime(dir.path());
        runtime.start(test_invocation(v, "run-1"));
        EXPECT_EQ(code_of([&] { runtime.start(test_invocation(v, "run-1")); }), "P_RUN_CONFLICT");
        EXPECT_EQ(code_of([&] { runtime.reconnect("owner-a", "nope"); }), "P_RUN_NOT_FOUND");
        // The owner scope is part of a run's identity.
        EXPECT_EQ(code_of([&] { runtime.reconnect("owner-b", "run-1"); }), "P_RUN_NOT_FOUND");
        RunInvocation bad = test_invocation(v, "run-2");
        // A sequence of 0 makes the invocation invalid. The following reconnect shows that nothing
        // was stored for run-2.
        bad.sequence = 0;
        EXPECT_EQ(code_of([&] { runtime.start(bad); }), "P_INVOCATION_INVALID");
        EXPECT_EQ(code_of([&] { runtime.reconnect("owner-a", "run-2"); }), "P_RUN_NOT_FOUND");
        // While the first runtime holds the directory, a second one over it cannot be built.
        EXPECT_EQ(code_of([&] { ProgramRuntime second(dir.path()); }), "P_STORE_LOCKED");
    }
    // After a restart the stored run still blocks its id.
    ProgramRuntime runtime(dir.path());
    EXPECT_EQ(code_of([&] { runtime.start(test_invocation(v, "run-1")); }), "P_RUN_CONFLICT");
    // A run id that would be an unsafe path is only ever a digest in the file name.
    runtime.start(test_invocation(v, "../../etc/passwd"));
    // Two files: run-1 and the unsafe id, which stayed inside the directory as a file of its own.
    // run-2 was refused, so it has none.
    EXPECT_EQ(run_files(dir.path()).size(), 2u);
}

TEST(ProgramRuntime, RunsDrivenByHandKeepTheirEndAcrossARestart) {
    test::TempDir dir;
    // No body is registered for "manual", so these runs end only through complete, require_input,
    // fail or cancel.
    ProgramVersion v = test_version("manual");
    {
        ProgramRuntime runtime(dir.path());
        auto a = runtime.start(test_invocation(v, "a"));
        auto b = runtime.start(test_invocation(v, "b"));
        auto c = runtime.start(test_invocation(v, "c"));
        auto d = runtime.start(test_invocation(v, "d"));
        EXPECT_FALSE(a.try_result());
        // wait_for returns an empty result when the time passes without an end.
        EXPECT_FALSE(a.wait_for(20ms));
        runtime.complete("owner-a", "a", json{{"answer", 42}});
        runtime.require_input("owner-a", "b", json{{"question", "which?"}});
        runtime.fail("owner-a", "c", ProgramFailure{"E_TOOL", "the tool broke"});
        // Unlike require_input, which ends b with status input_required, this only changes d's
        // continuation and leaves the run open.
        runtime.set_continuation("owner-a", "d", ContinuationStatus::input_required);
        EXPECT_EQ(a.wait().output(), (json{{"answer", 42}}));
        // Once a run has ended, any further end or continuation change for it is refused with
        // P_RUN_FINISHED.
        EXPECT_EQ(code_of([&] { runtime.complete("owner-a", "a", 1); }), "P_RUN_FINISHED");
        EXPECT_EQ(code_of([&] { runtime.set_continuation("owner-a", "c", ContinuationStatus::working); }),
                  "P_RUN_FINISHED");
    }
    ProgramRuntime runtime(dir.path());
    EXPECT_EQ(runtime.reconnect("owner-a", "a").wait().output(), (json{{"answer", 42}}));
    ProgramResult b = runtime.reconnect("owner-a", "b").wait();
    EXPECT_EQ(b.status(), ProgramTerminalStatus::input_required);
    EXPECT_EQ(runtime.reconnect("owner-a", "b").snapshot().continuation().status, ContinuationStatus::input_required);
    ProgramResult c = runtime.reconnect("owner-a", "c").wait();
    EXPECT_EQ(c.status(), ProgramTerminalStatus::failed);
    ASSERT_TRUE(c.failure());
    EXPECT_EQ(c.failure()->message, "the tool broke");
    auto d = runtime.reconnect("owner-a", "d");
    // d is still unended after the restart and keeps its input_required continuation.
    EXPECT_FALSE(d.try_result());
    EXPECT_EQ(d.snapshot().continuation().status, ContinuationStatus::input_required);
}

TEST(ProgramRuntime, CancelEndsRunsCanceledOnceAndOnlyBeforeTheirEnd) {
    test::TempDir dir;
    ProgramRuntime runtime(dir.path());
    ProgramVersion v = test_version("waits");
    runtime.register_program(v, until_stopped);
    auto running = runtime.start(test_invocation(v, "running"));
    EXPECT_TRUE(running.cancel());
    // A repeated cancel before the end still reports true, and after a canceled end it stays true.
    EXPECT_TRUE(running.cancel());
    EXPECT_EQ(running.wait().status(), ProgramTerminalStatus::canceled);
    EXPECT_EQ(running.snapshot().continuation().status, ContinuationStatus::canceled);
    EXPECT_TRUE(running.cancel());

    // A body that does not look at the request still runs after it, but the end is decided:
    // nothing ends the run otherwise.
    ProgramVersion deaf = test_version("deaf");
    std::promise<void> entered;
    std::promise<void> release;
    // This body never checks for a stop: it blocks on the shared future until the test sets
    // release.
    runtime.register_program(deaf, [&, released = release.get_future().share()](ProgramContext&) {
        entered.set_value();
        released.wait();
        return ProgramOutcome::completed("ignored the cancel");
    });
    auto busy = runtime.start(test_invocation(deaf, "busy"));
    entered.get_future().wait();
    // The cancel decides the end even while the body runs. A hand-made complete is then refused,
    // yet try_result stays empty until the body returns.
    EXPECT_TRUE(busy.cancel());
    EXPECT_EQ(code_of([&] { runtime.complete("owner-a", "busy", "by hand"); }), "P_RUN_FINISHED");
    EXPECT_FALSE(busy.try_result());
    release.set_value();
    // The body's completed outcome is dropped, and the run ends canceled.
    EXPECT_EQ(busy.wait().status(), ProgramTerminalStatus::canceled);

    ProgramVersion manual = test_version("manual");
    auto idle = runtime.start(test_invocation(manual, "idle"));
    EXPECT_TRUE(idle.cancel());  // nothing executes it: it ends at once
    ASSERT_TRUE(idle.try_result());
    EXPECT_EQ(idle.try_result()->status(), ProgramTerminalStatus::canceled);

    auto done = runtime.start(test_invocation(manual, "done"));
    runtime.complete("owner-a", "done", "ok");
    // Cancel reports false once an end is decided, and it leaves cancel_requested false in the
    // record.
    EXPECT_FALSE(done.cancel());
    EXPECT_EQ(done.wait().status(), ProgramTerminalStatus::completed);
    EXPECT_FALSE(done.snapshot().cancel_requested());
}

// A cancel that races the end of a run, by its body or by hand, either takes effect (the run ends
// canceled) or finds the end decided and changes nothing: what it reports, the result and the
// stored record agree, also for the next runtime over the directory. Each race releases the end
// and cancels after a random lag (the lag only spreads the cancels over the end, the assertions
// hold either way); several lanes race at once, and a run with a body is raced once it is in it.
TEST(ProgramRuntime, ACancelRacingARunsEndEitherEndsItCanceledOrChangesNothing) {
    test::TempDir dir;
    ProgramVersion bodied = test_version("racing");
    ProgramVersion manual = test_version("manual");
    constexpr int kLanes = 8;
    constexpr int kRacesPerLane = 24;
    // entered signals that the body is inside the run, and release lets it return. The future is
    // shared because the body and the lane both reach it through the vector.
    struct Race {
        std::promise<void> entered;
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
    };
    std::vector<Race> races(kLanes * kRacesPerLane);
    // Each lane writes only its own slots, so no lock is needed. The initial failed status is
    // overwritten by every race.
    struct Seen {
        std::string id;
        bool by_hand = false;
        bool reported = false;  // what cancel() said
        bool hand_refused = false;
        ProgramTerminalStatus status = ProgramTerminalStatus::failed;
        bool cancel_requested = false;
    };
    std::vector<Seen> seen(races.size());
    {
        ProgramRuntime runtime(dir.path());
        // The body finds its Race through the "race" index in the input; races is sized up front,
        // so these references stay valid.
        runtime.register_program(bodied, [&](ProgramContext& ctx) {
            Race& race = races[ctx.invocation().input["race"].get<std::size_t>()];
            race.entered.set_value();
            race.released.wait();
            return ProgramOutcome::completed("done");
        });
        std::vector<std::thread> lanes;
        for (int lane = 0; lane < kLanes; ++lane) {
            lanes.emplace_back([&, lane] {
                // Seeding by lane number makes each lane's sequence of lags repeatable.
                std::mt19937 random(static_cast<unsigned>(lane));
                for (int n = 0; n < kRacesPerLane; ++n) {
                    // Lane 2, race 5 gives index 2 * 24 + 5 = 53, so the indexes of all lanes
                    // cover 0 to 191 without overlap.
                    const std::size_t index = static_cast<std::size_t>(lane * kRacesPerLane + n);
                    Race& race = races[index];
                    Seen& out = seen[index];
                    // Odd races end a bodyless "manual" run with complete. Even ones release a
                    // bodied run whose body returns completed.
                    const bool by_hand = n % 2 == 1;
                    out.by_hand = by_hand;
                    out.id = "race-" + std::to_string(index);
                    ProgramHandle handle =
                        runtime.start(test_invocation(by_hand ? manual : bodied, out.id, json{{"race", index}}));
                    // Waiting until the body is entered makes the cancel race the end rather than
                    // the start of the execution.
                    if (!by_hand) race.entered.get_future().wait();
                    const auto lag = std::chrono::microseconds(random() % 400);
                    // The ender captures the loop's locals by reference, so it is joined before
                    // the next iteration.
                    std::thread ender([&] {
                        if (by_hand)
                            out.hand_refused =
                                code_of([&] { runtime.complete("owner-a", out.id, "by hand"); }) == "P_RUN_FINISHED";
                        else
                            race.release.set_value();
                    });
                    std::this_thread::sleep_for(lag);
                    out.reported = handle.cancel();
                    ender.join();
                    out.status = handle.wait().status();
                    out.cancel_requested = handle.snapshot().cancel_requested();
                }
            });
        }
        for (auto& lane : lanes) lane.join();
    }
    // The first runtime was destroyed at the end of the scope above, so this one can lock the
    // directory and read the stored records.
    ProgramRuntime restarted(dir.path());
    int canceled = 0;
    for (const Seen& s : seen) {
        const bool ended_canceled = s.status == ProgramTerminalStatus::canceled;
        canceled += ended_canceled;
        // cancel's report, cancel_requested and the final status must agree, and for a hand race
        // the complete must be refused exactly when the cancel won.
        EXPECT_EQ(s.reported, ended_canceled) << s.id;
        EXPECT_EQ(s.cancel_requested, ended_canceled) << s.id;
        if (s.by_hand) {
            EXPECT_EQ(s.hand_refused, ended_canceled) << s.id;
        }
        auto h = restarted.reconnect("owner-a", s.id);
        EXPECT_EQ(h.wait().status(), s.status) << s.id;
        EXPECT_EQ(h.snapshot().cancel_requested(), ended_canceled) << s.id;
    }
    // Only recorded, not asserted: how many races the cancel wins depends on timing.
    RecordProperty("canceled", canceled);
}

TEST(ProgramRuntime, BodyFailuresAndTheWallTimeBudgetEndRunsFailed) {
    test::TempDir dir;
    ProgramRuntime runtime(dir.path());
    ProgramVersion throws = test_version("throws");
    // The exception's text becomes the failure message, under the code P_PROGRAM_FAILED.
    runtime.register_program(throws, [](ProgramContext&) -> ProgramOutcome { throw std::runtime_error("boom"); });
    ProgramResult r = runtime.start(test_invocation(throws, "t")).wait();
    EXPECT_EQ(r.status(), ProgramTerminalStatus::failed);
    ASSERT_TRUE(r.failure());
    EXPECT_EQ(r.failure()->code, "P_PROGRAM_FAILED");
    EXPECT_EQ(r.failure()->message, "boom");

    ProgramVersion slow = test_version("slow");
    runtime.register_program(slow, until_stopped);
    RunInvocation inv = test_invocation(slow, "s");
    // With 50 ms the budget stops the body long before its one-second poll would end on its own.
    // The 30 s bound only catches a hang.
    inv.budget.wall_time_ms = 50;
    auto start = std::chrono::steady_clock::now();
    ProgramResult timed_out = runtime.start(inv).wait();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    EXPECT_EQ(timed_out.status(), ProgramTerminalStatus::failed);
    ASSERT_TRUE(timed_out.failure());
    EXPECT_EQ(timed_out.failure()->code, "P_WALL_TIME_EXCEEDED");
}

TEST(ProgramRuntime, UnfinishedRunsAreAdoptedByTheNextRuntime) {
    test::TempDir dir;
    ProgramVersion v = test_version("steps");
    std::optional<ProgramHandle> old_handle;
    {
        ProgramRuntime runtime(dir.path());
        runtime.register_program(v, [](ProgramContext& ctx) {
            ctx.save_checkpoint(json{{"step", 1}});
            while (!ctx.wait_for_stop(1s)) {
            }
            return ProgramOutcome::completed("first attempt");
        });
        // The manual run m is left unended so that the next runtime has to pick it up without a
        // body.
        old_handle = runtime.start(test_invocation(v, "r"));
        runtime.start(test_invocation(test_version("manual"), "m"));
        while (old_handle->snapshot().continuation().checkpoint.is_null()) std::this_thread::sleep_for(1ms);
    }  // destroying the runtime stops the body; its outcome is not the run's end
    // Destroying the runtime left r unended, so the old handle's wait reports P_RUNTIME_STOPPED
    // instead of a result.
    EXPECT_EQ(code_of([&] { old_handle->wait(); }), "P_RUNTIME_STOPPED");

    ProgramRuntime runtime(dir.path());
    auto h = runtime.reconnect("owner-a", "r");
    // The new runtime found r unfinished, and no body is registered yet, so it has no end.
    EXPECT_FALSE(h.try_result());
    std::atomic<int> executions{0};
    runtime.register_program(v, [&](ProgramContext& ctx) {
        ++executions;
        return ProgramOutcome::completed(json{{"attempt", ctx.attempt()}, {"resumed_from", ctx.checkpoint()}});
    });
    // The adopted run executes as attempt 2 and sees the checkpoint saved by the first attempt.
    EXPECT_EQ(h.wait().output(), (json{{"attempt", 2}, {"resumed_from", {{"step", 1}}}}));
    EXPECT_EQ(executions.load(), 1);
    // A run of a version without a body waits until one is registered.
    auto m = runtime.reconnect("owner-a", "m");
    // m waits because its version has no body; registering echo at once executes it.
    EXPECT_FALSE(m.wait_for(20ms));
    runtime.register_program(test_version("manual"), echo);
    EXPECT_EQ(m.wait().output(), json("hi"));
}

TEST(ProgramRuntime, RunsOfAKilledProcessAreFinishedOrReportedByANewRuntime) {
    test::TempDir dir;
    ProgramVersion v = test_version("crash");
    ProgramVersion manual = test_version("manual");
    {
        // The lambda runs in a forked child process and sends lines to the parent through report.
        test::ForkedChild child([&](const std::function<void(const std::string&)>& report) {
            auto* runtime = new ProgramRuntime(dir.path());  // never destroyed: the process is killed
            runtime->register_program(v, [&](ProgramContext& ctx) {
                if (ctx.invocation().input["prompt"] == json("quick")) return ProgramOutcome::completed("quick done");
                ctx.save_checkpoint(json{{"half", ctx.invocation().run_id}});
                report("checkpoint " + ctx.invocation().run_id);
                for (;;) std::this_thread::sleep_for(1s);  // busy until the kill
            });
            // quick is waited for, so its end is stored before the slow runs start.
            runtime->start(test_invocation(v, "quick", json{{"prompt", "quick"}})).wait();
            for (const char* id : {"slow-1", "slow-2", "slow-3"}) runtime->start(test_invocation(v, id));
            runtime->start(test_invocation(manual, "waiting"));
            report("started");
        });
        std::set<std::string> lines;
        // Four distinct lines are expected: one checkpoint line per slow run plus "started". A set
        // makes their order irrelevant.
        while (lines.size() < 4) {
            auto line = child.read_line();
            ASSERT_TRUE(line) << "child stopped reporting";
            lines.insert(*line);
        }
        child.kill();
    }

    ProgramRuntime runtime(dir.path());
    std::mutex m;
    std::map<std::string, int> executions;
    // Each adopted run completes with the checkpoint its killed attempt saved, and the map counts
    // executions per run id.
    runtime.register_program(v, [&](ProgramContext& ctx) {
        std::lock_guard lock(m);
        ++executions[ctx.invocation().run_id];
        return ProgramOutcome::completed(ctx.checkpoint());
    });
    // quick had already ended before the kill, so its stored end comes back and no execution is
    // counted for it.
    EXPECT_EQ(runtime.reconnect("owner-a", "quick").wait().output(), json("quick done"));
    for (std::string id : {"slow-1", "slow-2", "slow-3"}) {
        auto h = runtime.reconnect("owner-a", id);
        ProgramResult r = h.wait();
        EXPECT_EQ(r.output(), (json{{"half", id}})) << id;
        EXPECT_EQ(h.snapshot().continuation().attempt, 2u);
        // Reconnecting again finds the same end and executes nothing.
        EXPECT_EQ(runtime.reconnect("owner-a", id).wait().id(), r.id());
    }
    auto waiting = runtime.reconnect("owner-a", "waiting");
    EXPECT_FALSE(waiting.try_result());
    // waiting has no body in either process, so the cancel ends it at once.
    waiting.cancel();
    EXPECT_EQ(waiting.wait().status(), ProgramTerminalStatus::canceled);
    std::lock_guard lock(m);
    EXPECT_EQ(executions, (std::map<std::string, int>{{"slow-1", 1}, {"slow-2", 1}, {"slow-3", 1}}));
}

TEST(ProgramRuntime, TornAndAlteredRunFilesAreNeverReadAsRuns) {
    test::TempDir dir;
    ProgramVersion v = test_version("manual");
    std::filesystem::path file;
    std::string stored;
    {
        ProgramRuntime runtime(dir.path());
        runtime.start(test_invocation(v, "r"));
        runtime.complete("owner-a", "r", "kept");
        file = run_files(dir.path()).at(0);
        stored = test::read_file(file);
    }
    // A write that died before its rename leaves only a temporary file: the run is unchanged
    // and the leftover is cleared.
    std::filesystem::path temp = file;
    temp.replace_extension();
    // The name mimics a temporary file from a write that died before its rename, and it is given
    // only half of the stored text.
    temp += ".tmp-999-0";
    test::write_file(temp, stored.substr(0, stored.size() / 2));
    {
        ProgramRuntime runtime(dir.path());
        EXPECT_FALSE(std::filesystem::exists(temp));
        EXPECT_EQ(runtime.reconnect("owner-a", "r").wait().output(), json("kept"));
    }

    std::string edited = stored;
    // Changing one stored value keeps the JSON valid, yet the loop below still expects
    // P_RUN_CORRUPT for it.
    edited.replace(edited.find("\"kept\""), 6, "\"kapt\"");
    // A well-formed record whose run id is "s" is placed in the file that belongs to "r".
    std::string other_run = [&] {
        json j = json::parse(stored);
        j["run_id"] = "s";
        return j.dump(-1);
    }();
    // The cases are: the last character cut off, the first ten characters only, empty, an edited
    // value, and another run's record.
    for (const std::string& text : {stored.substr(0, stored.size() - 1), stored.substr(0, 10), std::string(),
                                    edited, other_run}) {
        test::write_file(file, text);
        ProgramRuntime runtime(dir.path());
        EXPECT_EQ(code_of([&] { runtime.reconnect("owner-a", "r"); }), "P_RUN_CORRUPT") << text;
        // Never overwritten by a new run of the same id.
        EXPECT_EQ(code_of([&] { runtime.start(test_invocation(v, "r")); }), "P_RUN_CORRUPT");
        // Neither the reconnect nor the refused start rewrote the file.
        EXPECT_EQ(test::read_file(file), text);
    }
}

TEST(ProgramRuntime, ConcurrentStartsOfOneIdMakeExactlyOneRun) {
    test::TempDir dir;
    ProgramRuntime runtime(dir.path());
    ProgramVersion v = test_version();
    std::atomic<int> executions{0};
    runtime.register_program(v, [&](ProgramContext& ctx) {
        ++executions;
        return echo(ctx);
    });
    for (int round = 0; round < 5; ++round) {
        std::string id = "race-" + std::to_string(round);
        // The barrier holds all 16 threads until each has built its invocation, so the starts
        // reach the runtime together.
        std::barrier sync(16);
        std::atomic<int> started{0}, conflicts{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 16; ++t) {
            threads.emplace_back([&, t] {
                RunInvocation inv = test_invocation(v, id, json{{"prompt", "thread " + std::to_string(t)}});
                sync.arrive_and_wait();
                try {
                    // started is only counted after the run ends, so one winner per round also
                    // means exactly one execution.
                    runtime.start(inv).wait();
                    ++started;
                } catch (const ProgramDiagnosticError& e) {
                    if (e.diagnostic().code == "P_RUN_CONFLICT") ++conflicts;
                }
            });
        }
        for (auto& t : threads) t.join();
        EXPECT_EQ(started.load(), 1);
        EXPECT_EQ(conflicts.load(), 15);
    }
    EXPECT_EQ(executions.load(), 5);
    // One stored file per round: the 15 refused starts of each round left none.
    EXPECT_EQ(run_files(dir.path()).size(), 5u);
}

TEST(ProgramRuntime, StartInterceptorCanChangeOrRefuseARun) {
    test::TempDir dir;
    ProgramRuntime runtime(dir.path());
    ProgramVersion v = test_version("manual");
    // The interceptor can edit the invocation before the run is made. Throwing refuses the start
    // with the thrown diagnostic.
    runtime.set_start_interceptor([](RunInvocation& inv) {
        if (inv.run_id == "refused") throw ProgramDiagnosticError("P_INJECTED", "refused by the test");
        inv.run_id += "-changed";
    });
    EXPECT_EQ(runtime.start(test_invocation(v, "a")).run_id(), "a-changed");
    EXPECT_EQ(code_of([&] { runtime.start(test_invocation(v, "refused")); }), "P_INJECTED");
    // Passing nullptr removes the interceptor, so later starts keep their ids.
    runtime.set_start_interceptor(nullptr);
    // The refused start left no run behind.
    EXPECT_EQ(code_of([&] { runtime.reconnect("owner-a", "refused"); }), "P_RUN_NOT_FOUND");
    // This does not conflict: the earlier start was stored as "a-changed".
    EXPECT_EQ(runtime.start(test_invocation(v, "a")).run_id(), "a");
}

}  // namespace
}  // namespace zelvatro::program
