/*
 * Tests ProgramAgentAdapter, which turns A2A messages into ProgramRuntime runs and turns those
 * runs back into A2A tasks. It covers plain messages and collaboration envelopes admitted through
 * a CollaborationMailbox. A Fixture combines a fake clock, a runtime over a temporary directory,
 * an echo program, a bodiless version and a mailbox that has accepted one link, and each test
 * builds adapters from it. The runtime's start interceptor and store fault hooks order concurrent
 * starts, stage races and fail disk writes. With them the tests check that an admission stays in
 * the mailbox exactly when some run stands behind it. A forked child killed mid-run checks that
 * pending runs are readopted from disk and finish once each.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "collaboration_test_support.hpp"
#include "zelvatro/a2a/collaboration_mailbox.hpp"
#include "zelvatro/a2a/program_adapter.hpp"
#include "zelvatro/program/runtime.hpp"
#include "zelvatro/test/forked_child.hpp"
#include "zelvatro/test/temp_dir.hpp"

namespace zelvatro {
// Lets gtest print json values in failure messages as one compact line.
inline void PrintTo(const json& value, std::ostream* os) { *os << value.dump(-1); }
}  // namespace zelvatro

namespace zelvatro::a2a {
namespace {

using namespace std::chrono_literals;
using program::ContinuationStatus;
using program::ProgramContext;
using program::ProgramOutcome;
using program::ProgramRuntime;
using program::ProgramTerminalStatus;
using program::ProgramVersion;
using program::RunInvocation;
using testing::FakeClock;
using testing::valid_envelope;
using testing::valid_spec;

// Unlike failure_of, an exception of any other type propagates and fails the test instead of being
// turned into text.
template <class E, class F>
std::string error_of(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    return "(no error of that type)";
}

// A ceiling with zero wall time and zero steps is replaced whole by 60000 ms, 5000 tokens, 7
// microunits and 10 steps. A ceiling such as (0, 0, 0, 50) is kept because its steps are nonzero.
ProgramVersion make_version(std::string name = "reviewer", program::Budget ceiling = {}) {
    if (ceiling.wall_time_ms == 0 && ceiling.max_core_steps == 0) {
        ceiling.wall_time_ms = 60000;
        ceiling.model_tokens = 5000;
        ceiling.monetary_microunits = 7;
        ceiling.max_core_steps = 10;
    }
    return ProgramVersion::create("owner-b", std::move(name),
                                  program::PolicySnapshot({"cap.read"}, {"effect.notify"}, ceiling));
}

// Builds a message with one text part per string, in the order given.
Message text_message(std::vector<std::string> texts, std::string id = "m-1") {
    Message m;
    m.messageId = std::move(id);
    for (auto& t : texts) m.parts.push_back(Part::text_part(std::move(t)));
    return m;
}

// The output of a run is its input, or the prompt of a plain request.
ProgramOutcome echo(ProgramContext& ctx) {
    // A plain request arrives as {"prompt": text} and a collaboration request as the envelope
    // payload. The run therefore returns the text or the whole payload.
    const json& input = ctx.invocation().input;
    return ProgramOutcome::completed(input.contains("prompt") ? input["prompt"] : input);
}

struct Fixture {
    FakeClock clock;
    test::TempDir dir;
    std::atomic<int> executions{0};  // by count_executions(); outlives the runtime
    // Declared after dir, so the directory exists when the runtime is built and is destroyed only
    // after it.
    std::shared_ptr<ProgramRuntime> runtime = std::make_shared<ProgramRuntime>(dir.path());
    ProgramVersion version = make_version();
    // No body is registered for this version, so its runs end only through complete, fail,
    // require_input or cancel calls.
    ProgramVersion manual = make_version("manual");  // no body: driven by hand
    std::shared_ptr<CollaborationMailbox> mailbox = std::make_shared<CollaborationMailbox>("owner-b", "agent-b");
    CollaborationLink link;

    // The default allowlist also grants "program-result:task-1", the id the adapter gives the
    // result artifact of task-1.
    explicit Fixture(std::vector<std::string> artifacts = {"artifact-1", "program-result:task-1"})
        : link(make_link(std::move(artifacts))) {
        runtime->register_program(version, echo);
        // The mailbox accepts the same link under the consent token the link was accepted with.
        mailbox->accept_link(link, "consent-token");
    }
    static CollaborationLink make_link(std::vector<std::string> artifacts) {
        CollaborationLinkSpec spec = valid_spec();
        spec.artifact_allowlist = std::move(artifacts);
        return CollaborationLink::create(spec).accept("agent-b", "consent-token");
    }
    // with_mailbox false passes a null mailbox, which puts the adapter in plain-only mode. Empty
    // builders leave invocation and artifact building to the adapter.
    ProgramAgentAdapter adapter(const ProgramVersion& v, bool with_mailbox = true,
                                ProgramAgentAdapter::InvocationBuilder builder = {},
                                ProgramAgentAdapter::ArtifactBuilder artifacts = {}) {
        return ProgramAgentAdapter(runtime, v, "owner-b", with_mailbox ? mailbox : nullptr, std::move(builder),
                                   std::move(artifacts));
    }
    CollaborationEnvelope envelope(std::string task = "task-1", std::uint64_t sequence = 1,
                                   std::string key = "key-1") {
        return valid_envelope(link, "corr-1", sequence, std::move(key), std::move(task));
    }
    // The echo body, counting its executions.
    void count_executions() {
        // The counting body is registered under the same version, and executions then counts its
        // runs.
        runtime->register_program(version, [this](ProgramContext& ctx) {
            ++executions;
            return echo(ctx);
        });
    }
};

// The constructor rejects a null runtime, an empty owner, a version of another owner, and a
// mailbox of another owner. other_mailbox differs only in its owner.
TEST(ProgramAgentAdapter, ConstructionChecksItsCollaborators) {
    Fixture f;
    auto other_mailbox = std::make_shared<CollaborationMailbox>("owner-x", "agent-b");
    EXPECT_EQ(error_of<std::invalid_argument>([&] { ProgramAgentAdapter(nullptr, f.version, "owner-b"); }),
              "ProgramAgentAdapter runtime is null");
    EXPECT_EQ(error_of<std::invalid_argument>([&] { ProgramAgentAdapter(f.runtime, f.version, ""); }),
              "ProgramAgentAdapter owner is required");
    EXPECT_EQ(error_of<std::invalid_argument>([&] { ProgramAgentAdapter(f.runtime, f.version, "owner-x"); }),
              "ProgramAgentAdapter version owner mismatch");
    EXPECT_EQ(error_of<std::invalid_argument>([&] { ProgramAgentAdapter(f.runtime, f.version, "owner-b", other_mailbox); }),
              "ProgramAgentAdapter mailbox owner mismatch");
    ProgramAgentAdapter a = f.adapter(f.version);
    EXPECT_EQ(a.owner_scope(), "owner-b");
    EXPECT_EQ(a.mailbox(), f.mailbox);
    EXPECT_EQ(a.runtime(), f.runtime);
    EXPECT_EQ(a.version().id(), f.version.id());
}

// The data part sits between "a" and "". Text parts are joined with one space each and non-text
// parts are skipped, so "a", "" and "b" become "a  b" with two spaces.
TEST(ProgramAgentAdapter, PlainMessageBecomesARunAndThenATask) {
    Fixture f;
    ProgramAgentAdapter a = f.adapter(f.version, false);
    Message m = text_message({"a", "", "b"});
    Part data;
    data.kind = "data";
    data.data = json{{"format", "other"}};
    m.parts.insert(m.parts.begin() + 1, data);
    program::ProgramHandle h = a.start(m, "task-1", "ctx-1");
    program::ProgramResult result = h.wait();

    RunInvocation inv = h.snapshot().invocation();
    // Without a mailbox the agent id is "a2a-adapter" and the idempotency key is "legacy-a2a:"
    // plus the task id. The context id serves as the correlation id.
    EXPECT_EQ(inv.agent_id, "a2a-adapter");
    EXPECT_EQ(inv.input, (json{{"prompt", "a  b"}}));
    EXPECT_EQ(inv.sequence, 1u);
    EXPECT_EQ(inv.idempotency_key, "legacy-a2a:task-1");
    EXPECT_EQ(inv.correlation_id, "ctx-1");
    EXPECT_FALSE(inv.artifact);

    Task t = a.task_snapshot(h, "task-1", "ctx-1");
    EXPECT_EQ(t.id, "task-1");
    EXPECT_EQ(t.contextId, "ctx-1");
    EXPECT_EQ(t.status.state, TaskState::completed);
    ASSERT_TRUE(t.status.message);
    const Message& sm = *t.status.message;
    EXPECT_EQ(sm.role, Role::agent);
    // The status message id is built from the result id, while the artifact id at 577 is built
    // from the task id.
    EXPECT_EQ(sm.messageId, "program-result:" + result.id());
    EXPECT_EQ(sm.taskId, "task-1");
    EXPECT_EQ(sm.contextId, "ctx-1");
    ASSERT_EQ(sm.parts.size(), 1u);
    EXPECT_EQ(sm.parts[0].kind, "text");
    EXPECT_EQ(sm.parts[0].text, "a  b");  // a string output without its quotes
    ASSERT_EQ(t.history.size(), 1u);
    EXPECT_EQ(t.history[0].messageId, sm.messageId);
    ASSERT_EQ(t.artifacts.size(), 1u);
    const Artifact& art = t.artifacts[0];
    EXPECT_EQ(art.artifactId, "program-result:task-1");
    EXPECT_EQ(art.name, "zelvatro-program-result");
    EXPECT_FALSE(art.description);
    ASSERT_EQ(art.parts.size(), 1u);
    EXPECT_EQ(art.parts[0].kind, "data");
    EXPECT_EQ(art.parts[0].data, (json{{"format", "zelvatro-program-result-v1"},
                                       {"result_id", result.id()},
                                       {"program_version_id", f.version.id()},
                                       {"status", "completed"},
                                       {"value", "a  b"}}));
    // Both artifact and task metadata mark the result as reconnect_safe and name the result that
    // produced them.
    EXPECT_EQ(art.metadata, (json{{"reconnect_safe", true}, {"result_id", result.id()}}));
    EXPECT_EQ(t.metadata, (json{{"program_run_id", "task-1"},
                                {"program_version_id", f.version.id()},
                                {"reconnect_safe", true},
                                {"program_result_id", result.id()},
                                {"program_status", "completed"}}));

    // No text parts: an empty prompt. An empty context id reads as the task id.
    program::ProgramHandle empty = a.start(Message{}, "task-2", "ctx-2");
    // The snapshot is taken before waiting, so the invocation is already visible while the run may
    // still be going.
    EXPECT_EQ(empty.snapshot().invocation().input, (json{{"prompt", ""}}));
    empty.wait();
    EXPECT_EQ(a.task_snapshot(empty, "task-2", "").contextId, "task-2");
    EXPECT_EQ(a.reconnect_task("task-2", "").contextId, "task-2");
}

// Each case shows how the invocation budget is derived. Wall time 0 becomes 10000, and values up
// to 10000 pass through. Tokens, money and steps take the smaller of the ceiling value and 1000,
// 1000 and 20: 5000 tokens give 1000, 1001 microunits give 1000, 50 steps give 20. Concurrency and
// program operations are 1 and the other limits 0, even though the ceiling allows 9.
TEST(ProgramAgentAdapter, DefaultBudgetComesFromTheCeiling) {
    struct Case {
        program::Budget ceiling;
        std::uint64_t wall, tokens, money, steps;
    };
    auto ceiling = [](std::uint64_t wall, std::uint64_t tokens, std::uint64_t money, std::uint64_t steps) {
        program::Budget c;
        c.wall_time_ms = wall;
        c.model_tokens = tokens;
        c.monetary_microunits = money;
        c.max_core_steps = steps;
        c.max_concurrency = c.max_program_operations = c.max_dynamic_compiles = c.max_child_depth =
            c.max_total_children = 9;
        return c;
    };
    const Case cases[] = {
        {ceiling(0, 0, 0, 50), 10000, 0, 0, 20},
        {ceiling(500, 5000, 999, 5), 500, 1000, 999, 5},
        {ceiling(9999, 1000, 1001, 19), 9999, 1000, 1000, 19},
        {ceiling(10000, 1, 0, 20), 10000, 1, 0, 20},
    };
    Fixture f;
    int n = 0;
    for (const auto& c : cases) {
        // A distinct version name and task id per case keep the runs from colliding.
        ProgramVersion v = make_version("budget-" + std::to_string(n), c.ceiling);
        ProgramAgentAdapter a = f.adapter(v, false);
        std::string task = "budget-task-" + std::to_string(n++);
        program::Budget b = a.start(text_message({"x"}), task, "ctx").snapshot().invocation().budget;
        EXPECT_EQ(b.wall_time_ms, c.wall);
        EXPECT_EQ(b.model_tokens, c.tokens);
        EXPECT_EQ(b.monetary_microunits, c.money);
        EXPECT_EQ(b.max_core_steps, c.steps);
        EXPECT_EQ(b.max_concurrency, 1u);
        EXPECT_EQ(b.max_program_operations, 1u);
        EXPECT_EQ(b.max_dynamic_compiles + b.max_child_depth + b.max_total_children, 0u);
    }
}

// The manual version never ends on its own. A second start under the same task id attaches to the
// first run instead of starting one: the interceptor is entered once, and the run's input stays
// "one".
TEST(ProgramAgentAdapter, APlainMessageAttachesToTheRunOfItsTask) {
    Fixture f;
    ProgramAgentAdapter a = f.adapter(f.manual, false);
    std::atomic<int> starts{0};
    f.runtime->set_start_interceptor([&](RunInvocation&) { ++starts; });
    auto first = a.start(text_message({"one"}), "task-1", "ctx");
    auto second = a.start(text_message({"two"}), "task-1", "ctx");
    EXPECT_EQ(starts.load(), 1);
    f.runtime->complete("owner-b", "task-1", "done");
    EXPECT_EQ(second.wait().output(), json("done"));
    EXPECT_EQ(second.snapshot().invocation().input, (json{{"prompt", "one"}}));

    // Another request starting the same run a moment earlier: attach instead of failing.
    bool raced = false;
    // The interceptor starts the run itself inside the adapter's start, so the adapter's own start
    // then meets an existing run. The raced flag stops the nested start from re-entering.
    f.runtime->set_start_interceptor([&](RunInvocation& inv) {
        if (raced) return;
        raced = true;
        f.runtime->start(inv);
    });
    auto late = a.start(text_message({"three"}), "task-2", "ctx");
    EXPECT_EQ(late.run_id(), "task-2");
}

// The caller of start chooses a run's id; a message's own taskId, beside a mailbox, only
// continues a run, so that it never takes an id a collaboration sender will name.
TEST(ProgramAgentAdapter, BesideAMailboxAPlainMessagesOwnTaskIdOnlyContinuesARun) {
    Fixture f;
    f.count_executions();
    auto naming = [](std::string text, std::string task) {
        Message m = text_message({std::move(text)});
        m.taskId = std::move(task);
        return m;
    };
    ProgramAgentAdapter a = f.adapter(f.version);
    EXPECT_EQ(a.start(text_message({"first"}), "plain-1", "ctx").wait().output(), json("first"));
    // A message naming plain-1 attaches to that run, so the output stays "first" and nothing
    // executes again.
    EXPECT_EQ(a.start(naming("again", "plain-1"), "plain-1", "ctx").wait().output(), json("first"));
    // task-1 is the id the envelope below uses. A plain message naming it is refused, and no run
    // is started under it.
    EXPECT_EQ(error_of<ProgramA2ARequestError>([&] { a.start(naming("mine", "task-1"), "task-1", "ctx"); }),
              "Plain A2A request taskId names no existing Program run");
    // Only the first plain run has executed. The envelope's run then makes 2 and the mailbox-free
    // plain-2 run makes 3.
    EXPECT_EQ(f.executions.load(), 1);
    EXPECT_EQ(a.start(collaboration_to_message(f.envelope()), "task-1", "context-1").wait().output(),
              f.envelope().payload);
    // Without a mailbox no sender's id is to be kept free: the message's taskId names the run it starts.
    EXPECT_EQ(f.adapter(f.version, false).start(naming("free", "plain-2"), "plain-2", "ctx").wait().output(),
              json("free"));
    EXPECT_EQ(f.executions.load(), 3);
}

// A metadata marker set to true, or a data part with the collaboration format whose envelope is
// incomplete, both count as a malformed envelope.
TEST(ProgramAgentAdapter, CollaborationMarkerWithoutEnvelopeIsRefused) {
    Fixture f;
    ProgramAgentAdapter a = f.adapter(f.version);
    Message marked = text_message({"hello"});
    marked.metadata = json{{"zelvatro_collaboration", true}};
    EXPECT_EQ(error_of<ProgramA2ARequestError>([&] { a.start(marked, "task-9", "ctx"); }),
              "Malformed collaboration envelope");
    Message data_marked = text_message({"hello"});
    Part part;
    part.kind = "data";
    part.data = json{{"format", "zelvatro-a2a-collaboration-v1"}, {"envelope", {{"storage_schema_version", 1}}}};
    data_marked.parts.push_back(part);
    EXPECT_EQ(error_of<ProgramA2ARequestError>([&] { a.start(data_marked, "task-9", "ctx"); }),
              "Malformed collaboration envelope");
    // The same message without the marker is a plain request.
    marked.metadata = json{{"zelvatro_collaboration", "yes"}};
    EXPECT_EQ(a.start(marked, "task-9", "ctx").wait().output(), json("hello"));
}

// The manual runs are ended by hand. Completion shows the output dumped as JSON text and keeps an
// artifact. Input-required says "input_required" and also keeps one. Failure shows the error
// message and cancellation shows "canceled", both without an artifact.
TEST(ProgramAgentAdapter, RunStatesMapToTaskStates) {
    Fixture f;
    ProgramAgentAdapter a = f.adapter(f.manual, false);
    struct ResultCase {
        std::function<void(const std::string&)> end;
        TaskState state;
        std::string text;
        bool artifact;
    };
    ProgramVersion no_details = make_version("no-details");
    // A failed outcome with null output and no details falls back to the text "failed".
    f.runtime->register_program(no_details, [](ProgramContext&) {
        return ProgramOutcome{ProgramTerminalStatus::failed, nullptr, std::nullopt};
    });
    const ResultCase results[] = {
        {[&](const std::string& id) { f.runtime->complete("owner-b", id, json{{"n", 1}}); }, TaskState::completed,
         "{\"n\":1}", true},
        {[&](const std::string& id) { f.runtime->require_input("owner-b", id, "which?"); }, TaskState::input_required,
         "input_required", true},
        {[&](const std::string& id) { f.runtime->fail("owner-b", id, {"E", "it broke"}); }, TaskState::failed,
         "it broke", false},
        {[&](const std::string& id) { a.reconnect(id).cancel(); }, TaskState::canceled, "canceled", false},
    };
    int n = 0;
    for (const auto& c : results) {
        std::string id = "result-" + std::to_string(n++);
        auto h = a.start(text_message({"x"}), id, "ctx");
        c.end(id);
        h.wait();
        Task t = a.task_snapshot(h, id, "ctx");
        EXPECT_EQ(t.status.state, c.state) << id;
        ASSERT_TRUE(t.status.message);
        EXPECT_EQ(t.status.message->parts.at(0).text, c.text) << id;
        EXPECT_EQ(t.history.size(), 1u);
        EXPECT_EQ(t.artifacts.size(), c.artifact ? 1u : 0u) << id;
    }
    ProgramAgentAdapter b = f.adapter(no_details, false);
    auto failed = b.start(text_message({"x"}), "no-details", "ctx");
    failed.wait();
    Task ft = b.task_snapshot(failed, "no-details", "ctx");
    EXPECT_EQ(ft.status.state, TaskState::failed);
    EXPECT_EQ(ft.status.message->parts.at(0).text, "failed");
    EXPECT_TRUE(ft.artifacts.empty());

    // These runs are never waited on. Each continuation status maps to a task state, and an
    // out-of-range value maps to failed.
    const std::pair<ContinuationStatus, TaskState> running[] = {
        {ContinuationStatus::working, TaskState::working},
        {ContinuationStatus::input_required, TaskState::input_required},
        {ContinuationStatus::completed, TaskState::completed},
        {ContinuationStatus::canceled, TaskState::canceled},
        {ContinuationStatus::failed, TaskState::failed},
        {static_cast<ContinuationStatus>(-1), TaskState::failed},
    };
    for (const auto& [status, state] : running) {
        std::string id = "running-" + std::to_string(n++);
        auto h = a.start(text_message({"x"}), id, "ctx");
        f.runtime->set_continuation("owner-b", id, status);
        Task t = a.task_snapshot(h, id, "ctx");
        EXPECT_EQ(t.status.state, state) << id;
        EXPECT_TRUE(t.history.empty());
        EXPECT_TRUE(t.artifacts.empty());
        // A run that has not finished has three metadata keys, without the result id and status
        // that a finished run adds.
        EXPECT_EQ(t.metadata.size(), 3u);
        if (state == TaskState::input_required) {
            ASSERT_TRUE(t.status.message);
            // Input-required is the one running state that gets a generated status message, its id
            // built from the run id.
            EXPECT_EQ(t.status.message->messageId, "program-input-required:" + id);
            EXPECT_EQ(t.status.message->parts.at(0).text, "Program input is required");
        } else {
            EXPECT_FALSE(t.status.message) << id;
        }
    }
}

TEST(ProgramAgentAdapter, BuildersAndRuntimeFaultsAreChecked) {
    Fixture f;
    // Returns an invocation builder that fills an in-bounds invocation and then applies one edit.
    // The edit is captured by value and the fixture by reference.
    auto built = [&](std::function<void(RunInvocation&)> edit) {
        return [&f, edit](const Message&, std::string_view task, std::string_view ctx) {
            RunInvocation inv;
            inv.owner_scope = "owner-b";
            inv.agent_id = "agent-b";
            inv.program_version_id = f.version.id();
            inv.run_id = std::string(task);
            inv.budget.wall_time_ms = 1000;
            inv.input = json{{"prompt", "built"}};
            inv.sequence = 1;
            inv.idempotency_key = "k";
            inv.correlation_id = std::string(ctx);
            edit(inv);
            return inv;
        };
    };
    // Changing owner, version, run id, parent or agent falls outside the adapter's identity
    // boundary. Sequence 0 is refused with the runtime's own validation message appended.
    const std::pair<std::function<void(RunInvocation&)>, std::string> refused[] = {
        {[](RunInvocation& i) { i.owner_scope = "owner-x"; }, "outside"},
        {[&](RunInvocation& i) { i.program_version_id = f.manual.id(); }, "outside"},
        {[](RunInvocation& i) { i.run_id = "other"; }, "outside"},
        {[](RunInvocation& i) { i.parent_run_id = "parent"; }, "outside"},
        {[](RunInvocation& i) { i.agent_id = "agent-x"; }, "outside"},
        {[](RunInvocation& i) { i.sequence = 0; }, "invalid"},
    };
    for (const auto& [edit, kind] : refused) {
        ProgramAgentAdapter a = f.adapter(f.version, true, built(edit));
        std::string error = error_of<ProgramA2ARequestError>([&] { a.start(text_message({"x"}), "task-7", "ctx"); });
        if (kind == "outside")
            EXPECT_EQ(error, "Program RunInvocation is outside the Program adapter identity boundary");
        else
            EXPECT_EQ(error, "Program RunInvocation is invalid: RunInvocation sequence must start at one");
    }
    // Without a mailbox any agent id is in bounds; the artifact builder decides the artifact.
    int artifact_calls = 0;
    ProgramAgentAdapter a = f.adapter(
        f.version, false, built([](RunInvocation& i) { i.agent_id = "anyone"; }),
        [&](const program::ProgramResult& r, std::string_view task) -> std::optional<Artifact> {
            // The first call returns nothing, and the second snapshot gets the custom artifact. So
            // the builder runs on each task_snapshot and its result is not kept.
            if (++artifact_calls == 1) return std::nullopt;
            Artifact art;
            art.artifactId = "custom:" + std::string(task);
            art.parts.push_back(Part::text_part(r.output().dump(-1)));
            return art;
        });
    auto h = a.start(text_message({"x"}), "task-8", "ctx");
    h.wait();
    EXPECT_TRUE(a.task_snapshot(h, "task-8", "ctx").artifacts.empty());
    Task t = a.task_snapshot(h, "task-8", "ctx");
    ASSERT_EQ(t.artifacts.size(), 1u);
    EXPECT_EQ(t.artifacts[0].artifactId, "custom:task-8");

    ProgramAgentAdapter plain = f.adapter(f.version, false);
    // An empty task id or context id is refused before any run is started.
    EXPECT_EQ(error_of<ProgramA2ARequestError>([&] { plain.start(text_message({"x"}), "", "ctx"); }),
              "Program-backed A2A task and context IDs are required");
    EXPECT_EQ(error_of<ProgramA2ARequestError>([&] { plain.start(text_message({"x"}), "t", ""); }),
              "Program-backed A2A task and context IDs are required");
    // The interceptor renames the run. The adapter compares the id it gets back with the one it
    // asked for and throws.
    f.runtime->set_start_interceptor([](RunInvocation& inv) { inv.run_id += "-moved"; });
    EXPECT_EQ(error_of<std::runtime_error>([&] { plain.start(text_message({"x"}), "task-9", "ctx"); }),
              "ProgramRuntime changed the requested A2A run ID");
    // Cleared so that later starts keep their ids.
    f.runtime->set_start_interceptor(nullptr);
    // A run of another version under the task id is not this adapter's.
    f.adapter(f.manual, false).start(text_message({"x"}), "foreign", "ctx");
    // Both reconnect and start check the version of the run found under the task id.
    EXPECT_EQ(error_of<ProgramA2ARequestError>([&] { plain.reconnect("foreign"); }),
              "Program run version does not match A2A adapter version");
    EXPECT_EQ(error_of<ProgramA2ARequestError>([&] { plain.start(text_message({"x"}), "foreign", "ctx"); }),
              "Program run version does not match A2A adapter version");
}

// The envelope is admitted and its record stores this adapter's version id. A second identical
// send returns the same result with no second execution.
TEST(ProgramAgentAdapter, CollaborationEnvelopeIsAdmittedThenRunAndADuplicateReconnects) {
    Fixture f;
    f.count_executions();
    ProgramAgentAdapter a = f.adapter(f.version);
    CollaborationEnvelope env = f.envelope();
    Message m = collaboration_to_message(env);
    auto h = a.start(m, "task-1", "context-1");
    EXPECT_EQ(h.wait().output(), env.payload);
    RunInvocation inv = h.snapshot().invocation();
    EXPECT_EQ(inv.agent_id, "agent-b");
    EXPECT_EQ(inv.input, env.payload);
    EXPECT_EQ(inv.idempotency_key, "key-1");
    EXPECT_EQ(inv.correlation_id, "corr-1");
    auto record = f.mailbox->get("key-1");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->envelope.program_version_id, f.version.id());

    auto again = a.start(m, "task-1", "context-1");
    EXPECT_EQ(again.wait().id(), h.wait().id());
    EXPECT_EQ(f.executions.load(), 1);

    // An empty context id is filled from the run, which carries context-1.
    Task t = a.reconnect_task("task-1", "");
    EXPECT_EQ(t.contextId, "context-1");
    EXPECT_EQ(t.status.state, TaskState::completed);
    ASSERT_EQ(t.artifacts.size(), 1u);  // the link grants "program-result:task-1"

    // Acknowledging the task moves the mailbox record to acknowledged.
    a.acknowledge_task("task-1");
    EXPECT_EQ(f.mailbox->get("key-1")->state, CollaborationRecordState::acknowledged);
    // A plain request may not reach the collaboration run through its task id.
    EXPECT_EQ(error_of<ProgramA2ARequestError>([&] { a.start(text_message({"x"}), "task-1", "context-1"); }),
              "Plain A2A request cannot attach to a collaboration Program run");
}

// Each case changes one thing. The task or context id, receiver fields, version or message id must
// match the envelope, or the request is an identity refusal. An unknown link, another sender or
// sequence 2 are policy refusals. Two artifacts exceed the single invocation artifact.
TEST(ProgramAgentAdapter, CollaborationRequestsOutsideTheBoundaryAreRefused) {
    Fixture f;
    ProgramAgentAdapter a = f.adapter(f.version);
    const std::string identity = "Collaboration request identity is outside the Program boundary";
    const std::string policy = "Collaboration request was rejected by owner/link/capability/effect policy";
    struct Case {
        std::function<void(CollaborationEnvelope&, Message&)> edit;
        std::string task, context, error;
    };
    const Case cases[] = {
        {[](CollaborationEnvelope&, Message&) {}, "task-2", "context-1", identity},
        {[](CollaborationEnvelope&, Message&) {}, "task-1", "context-2", identity},
        {[](CollaborationEnvelope& e, Message&) { e.receiver_program_run_id = "run-x"; }, "task-1", "context-1",
         identity},
        {[](CollaborationEnvelope& e, Message&) { e.receiver_agent_id = "agent-x"; }, "task-1", "context-1", identity},
        {[](CollaborationEnvelope& e, Message&) { e.receiver_owner_scope = "owner-x"; }, "task-1", "context-1",
         identity},
        {[&](CollaborationEnvelope& e, Message&) { e.program_version_id = f.manual.id(); }, "task-1", "context-1",
         identity},
        {[](CollaborationEnvelope&, Message& m) { m.messageId = "another-message"; }, "task-1", "context-1", identity},
        {[](CollaborationEnvelope& e, Message&) { e.link_id = "link-unknown"; }, "task-1", "context-1", policy},
        {[](CollaborationEnvelope& e, Message&) { e.sender_agent_id = "agent-x"; }, "task-1", "context-1", policy},
        {[](CollaborationEnvelope& e, Message&) { e.sequence = 2; }, "task-1", "context-1", policy},
        {[](CollaborationEnvelope& e, Message&) {
             e.artifacts = {{"artifact-1", "u1", "text/plain", 1}, {"artifact-1b", "u2", "text/plain", 2}};
         },
         "task-1", "context-1", "A Program-backed collaboration request may carry at most one invocation artifact"},
    };
    // The edit applies to the envelope and to a blank message. The message is then rebuilt from
    // the edited envelope, and only a message id set by the edit is carried over onto it.
    for (const auto& c : cases) {
        CollaborationEnvelope env = f.envelope();
        Message m;
        c.edit(env, m);
        std::string message_id = m.messageId;
        m = collaboration_to_message(env);
        if (!message_id.empty()) m.messageId = message_id;
        EXPECT_EQ(error_of<ProgramA2ARequestError>([&] { a.start(m, c.task, c.context); }), c.error)
            << c.task << " " << env.serialize_canonical();
    }
    // No refused request left a record in the mailbox.
    EXPECT_TRUE(f.mailbox->snapshot().empty());
    ProgramAgentAdapter no_mailbox = f.adapter(f.version, false);
    EXPECT_EQ(error_of<ProgramA2ARequestError>(
                  [&] { no_mailbox.start(collaboration_to_message(f.envelope()), "task-1", "context-1"); }),
              "Collaboration request requires a mailbox");
    // The same key with other content is a conflict, answered as a refusal.
    a.start(collaboration_to_message(f.envelope()), "task-1", "context-1").wait();
    CollaborationEnvelope changed = f.envelope();
    changed.payload = json{{"question", "changed"}};
    // The earlier send holds key-1, so the changed payload conflicts and is reported as a policy
    // refusal.
    EXPECT_EQ(error_of<ProgramA2ARequestError>([&] { a.start(collaboration_to_message(changed), "task-1", "context-1"); }),
              policy);
}

TEST(ProgramAgentAdapter, ConcurrentStartOfAnAdmittedEnvelopeReconnectsAndVerifies) {
    Fixture f;
    ProgramAgentAdapter a = f.adapter(f.version);
    // The interceptor plays the concurrent duplicate that started the run first.
    bool raced = false;
    f.runtime->set_start_interceptor([&](RunInvocation& inv) {
        if (raced) return;
        raced = true;
        f.runtime->start(inv);
    });
    auto h = a.start(collaboration_to_message(f.envelope()), "task-1", "context-1");
    // The handle names the run the interceptor started, which the adapter attached to and checked.
    EXPECT_EQ(h.run_id(), "task-1");
    EXPECT_EQ(h.wait().status(), ProgramTerminalStatus::completed);

    // A run under that id that does not carry the accepted request is refused.
    raced = false;
    f.runtime->set_start_interceptor([&](RunInvocation& inv) {
        if (raced) return;
        raced = true;
        // A run under task-2 is started with the same invocation but another input. The adapter
        // compares it with the accepted request and refuses.
        RunInvocation other = inv;
        other.input = json{{"question", "forged"}};
        f.runtime->start(other);
    });
    EXPECT_EQ(error_of<ProgramA2ARequestError>(
                  [&] { a.start(collaboration_to_message(f.envelope("task-2", 2, "key-2")), "task-2", "context-1"); }),
              "Collaboration task ID is already taken by another Program run");
    EXPECT_FALSE(f.mailbox->get("key-2")) << "no run of its own stands behind the admission";
}

// A barrier releases all 16 threads together. Every send must see the completed run, with one
// execution and one mailbox record.
TEST(ProgramAgentAdapter, SixteenThreadsSendingOneEnvelopeShareOneRun) {
    Fixture f;
    f.count_executions();
    ProgramAgentAdapter a = f.adapter(f.version);
    Message m = collaboration_to_message(f.envelope());
    std::barrier sync(16);
    std::atomic<int> handles{0};
    std::vector<std::string> errors;
    std::mutex errors_mutex;
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&] {
            sync.arrive_and_wait();
            try {
                if (a.start(m, "task-1", "context-1").wait().status() == ProgramTerminalStatus::completed) ++handles;
            } catch (const std::exception& e) {
                std::lock_guard lock(errors_mutex);
                errors.push_back(e.what());
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_TRUE(errors.empty()) << errors.front();
    EXPECT_EQ(handles.load(), 16);
    EXPECT_EQ(f.executions.load(), 1);
    EXPECT_EQ(f.mailbox->snapshot().size(), 1u);
}

// Two sends of one envelope, the first admitting it, the second a duplicate that starts the run
// from the stored request, their starts ordered by the runtime's start interceptor (a start that
// throws from it leaves no run). The admission is taken back only when both starts failed;
// whenever one has the run, the record stays behind it.
TEST(ProgramAgentAdapter, TwoSendsOfOneEnvelopeTakeItBackOnlyWhenBothStartsFailed) {
    // admitting_first decides whose start ends first, and the two flags make each interceptor call
    // throw or pass.
    struct Case {
        const char* name;
        bool admitting_first;  // whose start ends first
        bool admitting_fails, duplicate_fails;
    };
    const Case cases[] = {
        {"admitting fails, then the duplicate starts the run", true, true, false},
        {"admitting fails, then the duplicate fails", true, true, true},
        {"admitting starts the run, the duplicate meets it", true, false, false},
        {"duplicate fails, then the admitting send starts the run", false, false, true},
        {"duplicate fails, then the admitting send fails", false, true, true},
    };
    for (const Case& c : cases) {
        Fixture f;
        f.count_executions();
        ProgramAgentAdapter a = f.adapter(f.version);
        const Message m = collaboration_to_message(f.envelope());
        // The mailbox text from before admission. When both starts fail, the record's removal must
        // leave the mailbox identical to it.
        const std::string before = f.mailbox->serialize_canonical();

        std::promise<void> admitting_in, duplicate_in, admitting_done, duplicate_done;
        std::shared_future<void> duplicate_entered = duplicate_in.get_future().share(),
                                 admitting_ended = admitting_done.get_future().share(),
                                 duplicate_ended = duplicate_done.get_future().share();
        std::atomic<int> calls{0};
        f.runtime->set_start_interceptor([&](RunInvocation&) {
            // The calls are numbered by entry: call 1 is the admitting send, call 2 the duplicate.
            const int call = ++calls;
            if (call == 1) {
                admitting_in.set_value();
                (c.admitting_first ? duplicate_entered : duplicate_ended).wait();
                if (c.admitting_fails) throw std::runtime_error("admitting start failed");
            } else if (call == 2) {
                duplicate_in.set_value();
                if (c.admitting_first) admitting_ended.wait();
                if (c.duplicate_fails) throw std::runtime_error("duplicate start failed");
            }
        });
        auto send = [&](std::promise<void>& done) {
            std::string outcome;
            try {
                outcome = program::to_string(a.start(m, "task-1", "context-1").wait().status());
            } catch (const std::exception& e) {
                outcome = e.what();
            }
            // done is set even after an exception, so a wait in the other thread's interceptor
            // always ends.
            done.set_value();
            return outcome;
        };
        std::string admitting, duplicate;
        std::thread first([&] { admitting = send(admitting_done); });
        // The second send begins only after the first is inside the interceptor and has therefore
        // admitted the envelope, which makes the second a duplicate.
        admitting_in.get_future().wait();
        std::thread second([&] { duplicate = send(duplicate_done); });
        first.join();
        second.join();

        EXPECT_EQ(admitting, c.admitting_fails ? "admitting start failed" : "completed") << c.name;
        EXPECT_EQ(duplicate, c.duplicate_fails ? "duplicate start failed" : "completed") << c.name;
        const auto record = f.mailbox->get("key-1");
        // Both failed: no record, an unchanged mailbox and no execution. The resend below is then
        // admitted afresh.
        if (c.admitting_fails && c.duplicate_fails) {
            EXPECT_FALSE(record) << c.name;
            EXPECT_EQ(f.mailbox->serialize_canonical(), before) << c.name;
            EXPECT_EQ(f.executions.load(), 0) << c.name;
            // Sent again, it is admitted and run as a first send would be.
            EXPECT_EQ(a.start(m, "task-1", "context-1").wait().status(), ProgramTerminalStatus::completed) << c.name;
        } else {
            ASSERT_TRUE(record) << c.name;
            EXPECT_EQ(record->state, CollaborationRecordState::accepted) << c.name;
            // The record is still accepted, and recovery returns exactly its run.
            const auto pending = a.recover_pending();
            ASSERT_EQ(pending.size(), 1u) << c.name;
            EXPECT_EQ(pending[0].wait().status(), ProgramTerminalStatus::completed) << c.name;
        }
        // Every case ends with exactly one execution, counting the resend in the both-failed case.
        EXPECT_EQ(f.executions.load(), 1) << c.name;
    }
}

// Both sends of one envelope meet a disk that refuses every write, racing into the runtime: the
// one that comes second finds the other's run being created (and then not found) or starts its
// own, which fails too. Neither has a run, so the admission is taken back, and a recovery of
// the record as it was is refused.
TEST(ProgramAgentAdapter, TwoSendsOnAFailingDiskTakeTheAdmissionBack) {
    Fixture f;
    ProgramAgentAdapter a = f.adapter(f.version);
    const Message m = collaboration_to_message(f.envelope());
    std::promise<void> admitting_in, duplicate_in;
    std::shared_future<void> duplicate_entered = duplicate_in.get_future().share();
    std::atomic<int> calls{0};
    f.runtime->set_start_interceptor([&](RunInvocation&) {
        const int call = ++calls;
        if (call == 1) {
            admitting_in.set_value();
            // The first start waits until the second has entered, so both are inside the runtime
            // at once while writes fail.
            duplicate_entered.wait();
        } else if (call == 2) {
            duplicate_in.set_value();
        }
    });
    // Every write step reports ENOSPC; other store steps succeed.
    f.runtime->set_store_fault([](program::StoreStep step) { return step == program::StoreStep::write ? ENOSPC : 0; });
    const std::string full = "P_STORE_FAILED: cannot write a run file: No space left on device";
    std::string admitting;
    std::thread first(
        [&] { admitting = error_of<program::ProgramDiagnosticError>([&] { a.start(m, "task-1", "context-1"); }); });
    admitting_in.get_future().wait();
    // A copy of the record, taken while the admission is held, before it is taken back.
    const CollaborationRecord held = *f.mailbox->get("key-1");
    const std::string duplicate =
        error_of<program::ProgramDiagnosticError>([&] { a.start(m, "task-1", "context-1"); });
    first.join();
    f.runtime->set_store_fault(nullptr);

    // Each error is either the full-disk write failure or one starting with P_RUN_NOT_FOUND,
    // checked by rfind at position 0.
    for (const std::string& error : {admitting, duplicate})
        EXPECT_TRUE(error == full || error.rfind("P_RUN_NOT_FOUND", 0) == 0) << error;
    EXPECT_FALSE(f.mailbox->get("key-1"));
    EXPECT_EQ(error_of<ProgramA2ARequestError>([&] { a.recover_record(held); }),
              "Collaboration record is no longer in the mailbox");
    // With the fault removed, a fresh send is admitted and completes.
    EXPECT_EQ(a.start(m, "task-1", "context-1").wait().status(), ProgramTerminalStatus::completed);
}

// The link grants only artifact-1, not "program-result:task-1". The output must be missing from
// the artifacts, the status text, the history and the whole wire JSON.
TEST(ProgramAgentAdapter, AnArtifactTheLinkDoesNotGrantIsWithheldEverywhere) {
    Fixture f({"artifact-1"});
    ProgramAgentAdapter a = f.adapter(f.version);
    CollaborationEnvelope env = f.envelope();
    env.payload = json{{"secret", "the output"}};
    auto h = a.start(collaboration_to_message(env), "task-1", "context-1");
    h.wait();
    Task t = a.task_snapshot(h, "task-1", "context-1");
    EXPECT_EQ(t.status.state, TaskState::completed);
    EXPECT_TRUE(t.artifacts.empty());
    EXPECT_EQ(t.metadata["artifact_suppressed"], json("link_not_granted"));
    EXPECT_EQ(t.status.message->parts.at(0).text, "completed");
    ASSERT_EQ(t.history.size(), 1u);
    EXPECT_EQ(t.history[0].parts.at(0).text, "completed");
    json wire;
    to_json(wire, t);
    EXPECT_EQ(wire.dump(-1).find("the output"), std::string::npos);
}

TEST(ProgramAgentAdapter, RecordsAreRecoveredOnlyWhileAcceptedAndLive) {
    Fixture f;
    ProgramAgentAdapter a = f.adapter(f.version);
    // Three envelopes with keys and sequences 1 to 3, each under its own task id.
    for (int i = 1; i <= 3; ++i) {
        std::string n = std::to_string(i);
        a.start(collaboration_to_message(f.envelope("task-" + n, i, "key-" + n)), "task-" + n, "context-1").wait();
    }
    a.acknowledge_task("task-1");
    // A runtime that lost the runs (another directory): accepted records start again from their
    // stored invocation, the acknowledged one cannot.
    test::TempDir other_dir;
    auto other = std::make_shared<ProgramRuntime>(other_dir.path());
    other->register_program(f.version, echo);
    ProgramAgentAdapter b(other, f.version, "owner-b", f.mailbox);
    // The acknowledged record of key-1 cannot be started again.
    EXPECT_EQ(error_of<ProgramA2ARequestError>([&] { b.recover_record(*f.mailbox->get("key-1")); }),
              "Acknowledged/canceled collaboration record has no durable Program run");
    // key-2 starts from its stored invocation on the runtime that has no runs.
    EXPECT_EQ(b.recover_record(*f.mailbox->get("key-2")).wait().output(), f.envelope().payload);
    auto pending = b.recover_pending();
    // recover_pending returns key-2's run and key-3's run in order, and leaves out the
    // acknowledged key-1.
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_EQ(pending[0].run_id(), "task-2");
    EXPECT_EQ(pending[1].run_id(), "task-3");
    // A record without its typed request is refused.
    CollaborationRecord stripped = *f.mailbox->get("key-2");
    stripped.program_request.reset();
    EXPECT_EQ(error_of<ProgramA2ARequestError>([&] { b.recover_record(stripped); }),
              "Collaboration record lost its typed Program request");
    // Past the link's expiry nothing is recovered.
    f.clock.set(testing::link_expiry_ms);
    EXPECT_TRUE(b.recover_pending().empty());
}

TEST(ProgramAgentAdapter, PendingRunsOfAKilledProcessAreReadoptedAndFinishOnce) {
    Fixture f;
    const std::string mailbox_file = f.dir.file("mailbox.json");
    const std::string runs_dir = f.dir.path() + "/runs";
    {
        test::ForkedChild child([&](const std::function<void(const std::string&)>& report) {
            // The runtime and adapter are allocated with new and never deleted, so no destructor
            // of theirs runs in the child.
            auto runtime = new std::shared_ptr<ProgramRuntime>(std::make_shared<ProgramRuntime>(runs_dir));
            (*runtime)->register_program(f.version, [report](ProgramContext& ctx) -> ProgramOutcome {
                report("running " + ctx.invocation().run_id);
                for (;;) std::this_thread::sleep_for(1s);  // in flight until the kill
            });
            auto* adapter = new ProgramAgentAdapter(*runtime, f.version, "owner-b", f.mailbox);
            for (int i = 1; i <= 3; ++i) {
                std::string n = std::to_string(i);
                adapter->start(collaboration_to_message(f.envelope("task-" + n, i, "key-" + n)), "task-" + n,
                               "context-1");
            }
            adapter->start(text_message({"plain"}), "plain-1", "ctx-plain");
            // Written after all four starts, so the file holds the three admitted records.
            test::write_file(mailbox_file, f.mailbox->serialize_canonical());
            report("ready");
        });
        // Every run is executing when the child dies.
        std::set<std::string> lines;
        // Five distinct lines are expected: one "running" line per run and "ready".
        while (lines.size() < 5) {
            auto line = child.read_line();
            ASSERT_TRUE(line) << "child stopped reporting";
            lines.insert(*line);
        }
        EXPECT_TRUE(lines.count("ready"));
        child.kill();
    }

    // A fresh runtime over the same runs directory, counting executions per run id.
    auto runtime = std::make_shared<ProgramRuntime>(runs_dir);
    std::mutex m;
    std::map<std::string, int> executions;
    runtime->register_program(f.version, [&](ProgramContext& ctx) {
        {
            std::lock_guard lock(m);
            ++executions[ctx.invocation().run_id];
        }
        return echo(ctx);
    });
    // The parent's f.mailbox never saw the child's admissions, because the fork gave the child its
    // own copy. The file is the only carrier of that state.
    auto mailbox = std::make_shared<CollaborationMailbox>(CollaborationMailbox::parse(test::read_file(mailbox_file)));
    ProgramAgentAdapter adapter(runtime, f.version, "owner-b", mailbox);
    auto pending = adapter.recover_pending();
    // Only the three collaboration records are pending, since the plain run has no mailbox record.
    ASSERT_EQ(pending.size(), 3u);
    for (auto& h : pending) {
        h.wait();
        Task t = adapter.task_snapshot(h, h.run_id(), "context-1");
        EXPECT_EQ(t.status.state, TaskState::completed) << h.run_id();
        adapter.acknowledge_task(h.run_id());
    }
    // The plain run is polled with reconnect_task until it leaves working. It finishes with its
    // prompt echoed, without recover_pending.
    Task plain = adapter.reconnect_task("plain-1", "ctx-plain");
    while (plain.status.state == TaskState::working) {
        std::this_thread::sleep_for(5ms);
        plain = adapter.reconnect_task("plain-1", "ctx-plain");
    }
    EXPECT_EQ(plain.status.state, TaskState::completed);
    ASSERT_TRUE(plain.status.message);
    EXPECT_EQ(plain.status.message->parts.at(0).text, "plain");
    EXPECT_TRUE(adapter.recover_pending().empty());
    // Each readopted run is on its second attempt, the first having died with the child.
    for (const auto& h : pending) EXPECT_EQ(adapter.reconnect(h.run_id()).snapshot().continuation().attempt, 2u);
    std::lock_guard lock(m);
    // Each run executed exactly once in this process.
    EXPECT_EQ(executions, (std::map<std::string, int>{{"task-1", 1}, {"task-2", 1}, {"task-3", 1}, {"plain-1", 1}}));
}

}  // namespace
}  // namespace zelvatro::a2a
