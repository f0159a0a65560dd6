// The program-backed server through its HTTP surface: construction, runs, streaming, lookup and
// cancellation through the adapter, the in-flight bound, recovery at start (also after the
// server's process was killed) and the collaboration checks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "a2a_test_support.hpp"
#include "collaboration_test_support.hpp"
#include "server_impl.hpp"
#include "server_test_support.hpp"
#include "zelvatro/a2a/client.hpp"
#include "zelvatro/program/runtime.hpp"
#include "zelvatro/test/failing_disk.hpp"
#include "zelvatro/test/forked_child.hpp"
#include "zelvatro/test/temp_dir.hpp"

namespace zelvatro::a2a {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using program::ProgramContext;
using program::ProgramOutcome;
using program::ProgramRuntime;
using program::ProgramVersion;
using testing::rpc;
using testing::RunningServer;
using testing::send_params;

json body_of(const httplib::Result& result) {
    if (!result) throw std::runtime_error("no HTTP answer");
    return json::parse(result->body);
}

std::string text_of(const Message& m) {
    std::string out;
    for (const auto& p : m.parts) out += p.text;
    return out;
}

std::string text_of(const json& message) {
    Message m;
    from_json(message, m);
    return text_of(m);
}

// Waits for `done` at most 60 s, polling.
bool eventually(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

ProgramVersion server_version() {
    program::Budget ceiling;
    ceiling.wall_time_ms = 60000;
    ceiling.max_core_steps = 10;
    return ProgramVersion::create("owner-b", "reviewer",
                                  program::PolicySnapshot({"cap.read"}, {"effect.notify"}, ceiling));
}

// The program's body: the output is the prompt of a plain request, or a collaboration payload.
// A prompt beginning "hold", or a payload with "hold": true, waits until the gate opens or the
// run is stopped; a payload with "ask": true ends input-required. Every execution is counted by
// run id.
struct ProgramGate {
    std::atomic<bool> opened{false};
    std::atomic<int> waiting{0};
    std::mutex mutex;
    std::map<std::string, int> executions;

    int executions_of(const std::string& run_id) {
        std::lock_guard lock(mutex);
        auto found = executions.find(run_id);
        return found == executions.end() ? 0 : found->second;
    }
    bool wait_for_waiting(int count) {
        return eventually([&] { return waiting.load() >= count; });
    }
};

program::ProgramBody gated_body(std::shared_ptr<ProgramGate> gate,
                                std::function<void(const std::string&)> on_hold = {}) {
    return [gate, on_hold](ProgramContext& ctx) {
        const json& input = ctx.invocation().input;
        {
            std::lock_guard lock(gate->mutex);
            ++gate->executions[ctx.invocation().run_id];
        }
        json out = input.is_object() && input.contains("prompt") ? input["prompt"] : input;
        const bool hold = (out.is_string() && out.get<std::string>().rfind("hold", 0) == 0) ||
                          (input.is_object() && input.value("hold", false));
        if (hold) {
            ++gate->waiting;
            if (on_hold) on_hold(ctx.invocation().run_id);
            while (!gate->opened.load() && !ctx.wait_for_stop(2ms)) {
            }
            --gate->waiting;
        }
        if (input.is_object() && input.value("ask", false)) return ProgramOutcome::input_required(out);
        return ProgramOutcome::completed(out);
    };
}

// The adapter's own invocation of a plain prompt or an envelope, with a wall-time budget of ten
// minutes: the default of 10 s can pass on a loaded machine while a test still holds its runs,
// which then end failed before the gate opens.
ProgramAgentAdapter::InvocationBuilder held_run_invocations(const ProgramVersion& version) {
    return [id = version.id()](const Message& message, std::string_view task_id, std::string_view context_id) {
        program::RunInvocation invocation;
        invocation.owner_scope = "owner-b";
        invocation.agent_id = "agent-b";
        invocation.program_version_id = id;
        invocation.run_id = std::string(task_id);
        invocation.budget.wall_time_ms = 600000;
        invocation.budget.max_core_steps = 10;
        try {
            const CollaborationEnvelope envelope = collaboration_from_message(message);
            invocation.input = envelope.payload;
            invocation.sequence = envelope.sequence;
            invocation.idempotency_key = envelope.idempotency_key;
            invocation.correlation_id = envelope.correlation_id;
        } catch (const std::invalid_argument&) {
            invocation.input = json{{"prompt", text_of(message)}};
            invocation.sequence = 1;
            invocation.idempotency_key = "legacy-a2a:" + std::string(task_id);
            invocation.correlation_id = std::string(context_id);
        }
        return invocation;
    };
}

// "Bearer sender" is the link's sender, "Bearer receiver" its receiver, "Bearer stranger" an
// agent of the sender's owner outside the link; the rest name nobody in their own ways.
std::optional<CollaborationPeerIdentity> peer_of(std::string_view authorization) {
    if (authorization == "Bearer sender") return CollaborationPeerIdentity{"owner-a", "agent-a"};
    if (authorization == "Bearer receiver") return CollaborationPeerIdentity{"owner-b", "agent-b"};
    if (authorization == "Bearer stranger") return CollaborationPeerIdentity{"owner-a", "agent-x"};
    if (authorization == "Bearer no-agent") return CollaborationPeerIdentity{"owner-a", ""};
    if (authorization == "Bearer throws") throw std::runtime_error("identity service down");
    return std::nullopt;
}

// Beside a mailbox a plain send's own taskId only continues a run; without one it may name the
// run it starts, as the plain-run tests do.
enum class Mailbox { with, without };

// A runtime with the gated body, a mailbox of agent-b holding "link-1" from agent-a (unless
// without), and a program-backed server over both (not started), whose runs may be held for
// minutes.
struct ProgramServer {
    testing::FakeClock clock;
    test::TempDir dir;
    std::shared_ptr<ProgramGate> gate = std::make_shared<ProgramGate>();
    std::shared_ptr<ProgramRuntime> runtime = std::make_shared<ProgramRuntime>(dir.file("runs"));
    ProgramVersion version = server_version();
    CollaborationLink link = testing::accepted_link();
    std::shared_ptr<CollaborationMailbox> mailbox = std::make_shared<CollaborationMailbox>("owner-b", "agent-b");
    std::mutex seen_mutex;
    std::vector<std::string> seen_authorizations;
    std::unique_ptr<A2AServer> server;

    explicit ProgramServer(Mailbox with = Mailbox::with) {
        runtime->register_program(version, gated_body(gate));
        if (with == Mailbox::without)
            mailbox.reset();
        else
            mailbox->accept_link(link, "consent-token");
        server = std::make_unique<A2AServer>(std::make_shared<ProgramAgentAdapter>(outside()), testing::test_card(),
                                             [this](std::string_view authorization) {
                                                 {
                                                     std::lock_guard lock(seen_mutex);
                                                     seen_authorizations.emplace_back(authorization);
                                                 }
                                                 return peer_of(authorization);
                                             });
    }
    ~ProgramServer() { gate->opened = true; }

    // Another adapter over the same runtime: runs the server did not start.
    ProgramAgentAdapter outside() const {
        return ProgramAgentAdapter(runtime, version, "owner-b", mailbox, held_run_invocations(version));
    }

    CollaborationEnvelope envelope(std::string task = "task-1", std::uint64_t sequence = 1, std::string key = "key-1",
                                   json payload = json{{"question", "how much?"}}) const {
        return CollaborationEnvelope::create(link, "sender-run-1", task, task, "context-1", "message-" + key,
                                             "corr-1", sequence, "request", std::move(key), std::move(payload), {});
    }
};

Message plain_message(const std::string& text) {
    Message message;
    message.messageId = "m-" + text;
    message.parts.push_back(Part::text_part(text));
    return message;
}

json message_json(const Message& message) {
    json out;
    to_json(out, message);
    return out;
}

// POST "/" with an Authorization header (none when empty).
httplib::Result post_as(const RunningServer& running, const std::string& authorization, const std::string& body) {
    httplib::Headers headers;
    if (!authorization.empty()) headers.emplace("Authorization", authorization);
    return running.http().Post("/", headers, body, "application/json");
}

json send_envelope(const RunningServer& running, const std::string& authorization, const CollaborationEnvelope& e,
                   const std::string& method = "message/send") {
    return body_of(post_as(running, authorization, rpc(method, json{{"message", message_json(collaboration_to_message(e))}})));
}

std::vector<json> stream_frames(const std::string& body) {
    std::vector<json> frames;
    std::size_t at = 0;
    while (at < body.size()) {
        EXPECT_EQ(body.compare(at, 6, "data: "), 0) << body;
        const std::size_t end = body.find("\n\n", at);
        if (end == std::string::npos) break;
        frames.push_back(json::parse(body.substr(at + 6, end - at - 6)));
        at = end + 2;
    }
    return frames;
}

// ---- construction ---------------------------------------------------------------------------

TEST(A2AServerProgram, ConstructorFormsAndTheirChecks) {
    ProgramServer f;
    try {
        A2AServer server(std::shared_ptr<ProgramAgentAdapter>{}, testing::test_card());
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "A2AServer: ProgramAgentAdapter is null");
    }
    // The adapter's own checks reach the caller.
    try {
        A2AServer server(f.runtime, f.version, "owner-x", testing::test_card());
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "ProgramAgentAdapter version owner mismatch");
    }
    // The form with the card before the owner serves the same program, without a mailbox.
    auto server = std::make_unique<A2AServer>(f.runtime, f.version, testing::test_card(), "owner-b", nullptr);
    f.server.reset();
    RunningServer running(std::move(server));
    A2AClient client(running.url());
    EXPECT_EQ(text_of(*client.send_message_sync("via form four").status.message), "via form four");
}

// ---- runs -------------------------------------------------------------------------------------

TEST(A2AServerProgram, SendRunsTheProgramAndARetainedResultIsNotRunAgain) {
    ProgramServer f(Mailbox::without);
    RunningServer running(std::move(f.server));
    A2AClient client(running.url());

    Task task = client.send_message_sync("hello", "task-a", "ctx-a");
    EXPECT_EQ(task.id, "task-a");
    EXPECT_EQ(task.contextId, "ctx-a");
    EXPECT_EQ(task.status.state, TaskState::completed);
    ASSERT_TRUE(task.status.message);
    EXPECT_EQ(text_of(*task.status.message), "hello");
    EXPECT_EQ(task.metadata["program_run_id"], json("task-a"));
    EXPECT_EQ(task.metadata["program_status"], json("completed"));

    Task looked_up = client.get_task("task-a", -1);
    EXPECT_EQ(looked_up.status.state, TaskState::completed);
    EXPECT_EQ(looked_up.metadata, task.metadata);

    // The same id again answers the stored task without a new execution.
    Task again = client.send_message_sync("something else", "task-a", "ctx-a");
    EXPECT_EQ(text_of(*again.status.message), "hello");
    EXPECT_EQ(f.gate->executions_of("task-a"), 1);

    // Generated ids are the run's id.
    Task fresh = client.send_message_sync("no ids");
    EXPECT_EQ(fresh.metadata["program_run_id"], json(fresh.id));
    EXPECT_NE(fresh.id, fresh.contextId);
}

TEST(A2AServerProgram, StreamFramesInOrder) {
    ProgramServer f(Mailbox::without);
    RunningServer running(std::move(f.server));
    auto result = running.post(rpc("message/stream", send_params("streamed", "task-s"), 7));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->get_header_value("Content-Type"), "text/event-stream");
    std::vector<json> frames = stream_frames(result->body);
    ASSERT_EQ(frames.size(), 3u) << result->body;
    for (const json& frame : frames) EXPECT_EQ(frame["id"], json(7));
    const json& working = frames[0]["result"];
    EXPECT_EQ(working["kind"], json("status-update"));
    EXPECT_EQ(working["status"]["state"], json("working"));
    EXPECT_EQ(working["final"], json(false));
    EXPECT_EQ(working["metadata"], (json{{"program_backed", true}, {"reconnect_safe", true}}));
    const json& last = frames[1]["result"];
    EXPECT_EQ(last["status"]["state"], json("completed"));
    EXPECT_EQ(last["final"], json(true));
    EXPECT_EQ(last["metadata"], frames[2]["result"]["metadata"]);
    EXPECT_EQ(frames[2]["result"]["kind"], json("task"));
    EXPECT_EQ(frames[2]["result"]["metadata"]["program_run_id"], json("task-s"));

    // A stored terminal task is streamed as the Task alone.
    auto stored = running.post(rpc("message/stream", send_params("streamed", "task-s"), 8));
    ASSERT_TRUE(stored);
    std::vector<json> again = stream_frames(stored->body);
    ASSERT_EQ(again.size(), 1u) << stored->body;
    EXPECT_EQ(again[0]["result"]["kind"], json("task"));
    EXPECT_EQ(again[0]["result"]["status"]["state"], json("completed"));
}

TEST(A2AServerProgram, FailuresAndRefusalsBecomeTasks) {
    ProgramServer f(Mailbox::without);
    RunningServer running(std::move(f.server));
    A2AClient client(running.url());

    // The runtime refuses to start: the run fails.
    f.runtime->set_start_interceptor([](program::RunInvocation& invocation) {
        if (invocation.run_id == "broken") throw std::runtime_error("disk full");
    });
    Task broken = client.send_message_sync("x", "broken");
    EXPECT_EQ(broken.status.state, TaskState::failed);
    ASSERT_TRUE(broken.status.message);
    EXPECT_THAT(text_of(*broken.status.message), StartsWith("Program run failed: "));
    EXPECT_THAT(text_of(*broken.status.message), HasSubstr("disk full"));

    // The adapter refuses a run of another version: rejected with its text.
    const ProgramVersion other = ProgramVersion::create("owner-b", "other", program::PolicySnapshot({}, {}, {}));
    ProgramAgentAdapter(f.runtime, other, "owner-b").start(Message{}, "foreign", "ctx");
    Task foreign = client.send_message_sync("x", "foreign");
    EXPECT_EQ(foreign.status.state, TaskState::rejected);
    EXPECT_EQ(text_of(*foreign.status.message), "Program run version does not match A2A adapter version");

    // Neither request owned a run, so neither stored a task.
    for (const char* id : {"broken", "foreign"})
        EXPECT_EQ(body_of(running.post(rpc("tasks/get", json{{"id", id}})))["error"]["code"], json(-32001)) << id;

    // A second send while the first runs is rejected and not stored.
    auto first = std::async(std::launch::async, [&] { return client.send_message_sync("hold", "busy"); });
    ASSERT_TRUE(f.gate->wait_for_waiting(1));
    A2AClient second(running.url());
    Task busy = second.send_message_sync("hold", "busy");
    EXPECT_EQ(busy.status.state, TaskState::rejected);
    EXPECT_EQ(text_of(*busy.status.message), "task_id is already running");
    EXPECT_EQ(second.get_task("busy").status.state, TaskState::working);
    f.gate->opened = true;
    EXPECT_EQ(first.get().status.state, TaskState::completed);
}

// ---- cancellation and lookup ---------------------------------------------------------------------

TEST(A2AServerProgram, CancelDuringTheRunAndBeforeItsHandleExists) {
    ProgramServer f(Mailbox::without);
    RunningServer running(std::move(f.server));
    A2AClient client(running.url());

    auto held = std::async(std::launch::async, [&] { return client.send_message_sync("hold", "during"); });
    ASSERT_TRUE(f.gate->wait_for_waiting(1));
    A2AClient other(running.url());
    EXPECT_EQ(other.cancel_task("during").status.state, TaskState::canceled);
    EXPECT_EQ(held.get().status.state, TaskState::canceled);
    EXPECT_EQ(f.outside().reconnect("during").wait().status(), program::ProgramTerminalStatus::canceled);

    // The cancel arrives while the runtime is still starting the run: the send cancels the new
    // run itself.
    std::promise<void> in_start;
    std::promise<void> go_on;
    std::shared_future<void> go = go_on.get_future().share();
    f.runtime->set_start_interceptor([&, go](program::RunInvocation& invocation) {
        if (invocation.run_id != "early") return;
        in_start.set_value();
        go.wait();
    });
    auto early = std::async(std::launch::async, [&] { return client.send_message_sync("hold", "early"); });
    in_start.get_future().wait();
    EXPECT_EQ(other.cancel_task("early").status.state, TaskState::canceled);
    go_on.set_value();
    EXPECT_EQ(early.get().status.state, TaskState::canceled);
    EXPECT_EQ(f.outside().reconnect("early").wait().status(), program::ProgramTerminalStatus::canceled);
}

// Holds the request for one task where a builder of the adapter is called, once, until released.
struct Hold {
    explicit Hold(std::string task) : task_id(std::move(task)) {}

    std::string task_id;
    std::promise<void> reached;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> armed{true};

    void pass(std::string_view task) {
        if (task != task_id || !armed.exchange(false)) return;
        reached.set_value();
        released.wait();
    }
};

// The state that `method` ("tasks/get" or "tasks/cancel") answers for `id`, or the error.
std::string state_of(const RunningServer& running, const std::string& method, const std::string& id) {
    const json answer = body_of(running.post(rpc(method, json{{"id", id}})));
    if (answer.contains("error")) return "error: " + answer["error"].dump(-1);
    return answer["result"]["status"]["state"].get<std::string>();
}

// As many completed plain tasks as the registry keeps (1024), sent by a few clients at once: every
// finished task touched before them is pushed out.
void fill_registry(const RunningServer& running, int count = 1024) {
    std::atomic<int> next{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 24; ++c)
        clients.emplace_back([&] {
            httplib::Client http = running.http();
            while (next.fetch_add(1) < count) {
                auto result = http.Post("/", rpc("message/send", send_params("filler")), "application/json");
                EXPECT_TRUE(result && result->status == 200);
            }
        });
    for (auto& client : clients) client.join();
}

bool registry_holds(A2AServer& server, const std::string& id) {
    A2AServer::Impl& impl = A2AServerInProcess::impl(server);
    std::lock_guard lock(impl.mutex);
    return impl.tasks.count(id) != 0;
}

// Task ids and the state each was answered with.
using Answers = std::vector<std::pair<std::string, std::string>>;

// A lookup and a further cancel of each task answer its state: from the registry at once, and from
// the runtime's record once the registry has let the tasks go.
void expect_every_later_answer(const RunningServer& running, const Answers& answers) {
    for (const bool evicted : {false, true}) {
        if (evicted) {
            fill_registry(running);
            for (const auto& [id, state] : answers) ASSERT_FALSE(registry_holds(*running.server, id)) << id;
        }
        for (const auto& [id, state] : answers) {
            EXPECT_EQ(state_of(running, "tasks/get", id), state) << id << (evicted ? " (evicted)" : "");
            EXPECT_EQ(state_of(running, "tasks/cancel", id), state) << id << (evicted ? " (evicted)" : "");
        }
    }
}

// A cancel answers what the run became, and so do the send, lookups and later cancels, also once
// the registry has let the task go: canceled when the cancel took effect, the run's own end when
// the run had ended before it.
TEST(A2AServerProgram, ACancelAndEveryLaterAnswerAgreeOnWhatTheRunBecame) {
    ProgramServer f(Mailbox::without);
    // The artifact builder is called in the send's look at its ended run, before the write-back;
    // the invocation builder before the send has a run.
    Hold write_back("ended-first");
    Hold starting("ended-elsewhere");
    f.server = std::make_unique<A2AServer>(
        std::make_shared<ProgramAgentAdapter>(
            f.runtime, f.version, "owner-b", f.mailbox,
            [&, build = held_run_invocations(f.version)](const Message& message, std::string_view task,
                                                         std::string_view context) {
                starting.pass(task);
                return build(message, task, context);
            },
            [&](const program::ProgramResult&, std::string_view task) -> std::optional<Artifact> {
                write_back.pass(task);
                return std::nullopt;
            }),
        testing::test_card(), peer_of);
    RunningServer running(std::move(f.server));
    auto send = [&](std::string text, std::string id) {
        return std::async(std::launch::async, [&running, text, id] {
            return body_of(running.post(rpc("message/send", send_params(text, id))))["result"]["status"]["state"]
                .get<std::string>();
        });
    };
    struct Case {
        std::string id;
        std::string state;   // the answer of every request
        std::string cancel;  // what the cancel answered; not checked when it came before the run
        std::string sent;
    };
    std::vector<Case> cases;

    // The run completes; the cancel comes after its end and before the send writes it back.
    auto ended = send("done", "ended-first");
    write_back.reached.get_future().wait();
    cases.push_back({"ended-first", "completed", state_of(running, "tasks/cancel", "ended-first"), ""});
    write_back.release.set_value();
    cases.back().sent = ended.get();

    // The cancel comes while the run waits in its body: it takes effect.
    auto effective = send("hold", "canceled-first");
    ASSERT_TRUE(f.gate->wait_for_waiting(1));
    cases.push_back({"canceled-first", "canceled", state_of(running, "tasks/cancel", "canceled-first"), ""});
    cases.back().sent = effective.get();

    // The cancel comes before the send has a run, for the send to cancel it; the run is started
    // elsewhere meanwhile and has ended when the send attaches to it: its end is the task's.
    auto attached = send("done elsewhere", "ended-elsewhere");
    starting.reached.get_future().wait();
    state_of(running, "tasks/cancel", "ended-elsewhere");
    f.outside().start(plain_message("done elsewhere"), "ended-elsewhere", "ctx-o").wait();
    starting.release.set_value();
    cases.push_back({"ended-elsewhere", "completed", "", attached.get()});

    Answers answers;
    for (const Case& c : cases) {
        if (!c.cancel.empty()) {
            EXPECT_EQ(c.cancel, c.state) << c.id;
        }
        EXPECT_EQ(c.sent, c.state) << c.id;
        answers.emplace_back(c.id, c.state);
    }
    expect_every_later_answer(running, answers);
}

// Sends of short runs, each raced by a cancel a random gap after its run has begun, several pairs
// at once: a task answered canceled is canceled in every later answer, also once the registry has
// let it go and the runtime's record answers; a cancel that came too late answers the run's own
// end. (A cancel before the run exists is answered at once, for the send to carry out.)
TEST(A2AServerProgram, CancelsRacingShortRunsNeverAnswerCanceledForARunThatEndedOtherwise) {
    ProgramServer f(Mailbox::without);
    struct Begun {
        std::mutex mutex;
        std::condition_variable cv;
        std::set<std::string> ids;
    } begun;
    // A run takes the milliseconds its prompt names, less when canceled.
    f.runtime->register_program(f.version, [&begun](ProgramContext& ctx) {
        {
            std::lock_guard lock(begun.mutex);
            begun.ids.insert(ctx.invocation().run_id);
        }
        begun.cv.notify_all();
        const std::string prompt = ctx.invocation().input["prompt"].get<std::string>();
        ctx.wait_for_stop(std::chrono::milliseconds(std::stoi(prompt.substr(prompt.find(' ') + 1))));
        return ProgramOutcome::completed(prompt);
    });
    RunningServer running(std::move(f.server));
    constexpr int kLanes = 15;
    constexpr int kPairsPerLane = 20;
    struct Pair {
        std::string id;
        std::string cancel;
        std::string send;
    };
    std::vector<Pair> pairs(kLanes * kPairsPerLane);
    std::vector<std::thread> lanes;
    for (int lane = 0; lane < kLanes; ++lane)
        lanes.emplace_back([&, lane] {
            std::mt19937 random(static_cast<unsigned>(lane) + 1);
            for (int n = 0; n < kPairsPerLane; ++n) {
                Pair& pair = pairs[static_cast<std::size_t>(lane * kPairsPerLane + n)];
                pair.id = "race-" + std::to_string(lane) + "-" + std::to_string(n);
                const std::string prompt = "run " + std::to_string(1 + random() % 10);
                const auto gap = std::chrono::microseconds(random() % 15000);
                auto send = std::async(std::launch::async, [&] {
                    return body_of(running.post(rpc("message/send", send_params(prompt, pair.id))));
                });
                {
                    std::unique_lock lock(begun.mutex);
                    EXPECT_TRUE(begun.cv.wait_for(lock, 60s, [&] { return begun.ids.count(pair.id) != 0; }))
                        << pair.id;
                }
                std::this_thread::sleep_for(gap);
                pair.cancel = state_of(running, "tasks/cancel", pair.id);
                pair.send = send.get()["result"]["status"]["state"].get<std::string>();
            }
        });
    for (auto& lane : lanes) lane.join();

    int canceled = 0;
    Answers answers;
    for (const Pair& p : pairs) {
        EXPECT_THAT(p.send, ::testing::AnyOf("completed", "canceled")) << p.id;
        EXPECT_EQ(p.cancel, p.send) << p.id;
        canceled += p.send == "canceled";
        answers.emplace_back(p.id, p.send);
    }
    RecordProperty("canceled", canceled);
    expect_every_later_answer(running, answers);
}

// ---- a failing run directory ------------------------------------------------------------------

// The status (state, and the message naming the run's result) that `method` answers for `id`,
// less the context id, which a plain run does not keep once the registry has let its task go.
json status_of(const RunningServer& running, const std::string& method, const std::string& id) {
    const json answer = body_of(running.post(rpc(method, json{{"id", id}})));
    if (answer.contains("error")) return answer["error"];
    json status = answer["result"]["status"];
    status.erase("timestamp");
    if (status.contains("message")) status["message"].erase("contextId");
    return status;
}

// The server of `f` again, over a new runtime on the same run directory, as after a restart.
std::unique_ptr<RunningServer> restarted(ProgramServer& f, std::unique_ptr<RunningServer> running) {
    running.reset();
    f.runtime.reset();  // its directory lock goes with it
    f.runtime = std::make_shared<ProgramRuntime>(f.dir.file("runs"));
    f.runtime->register_program(f.version, gated_body(f.gate));
    return std::make_unique<RunningServer>(std::make_unique<A2AServer>(
        std::make_shared<ProgramAgentAdapter>(f.outside()), testing::test_card(), peer_of));
}

// Every later request answers each task's terminal status as first answered: lookups, cancels
// and sends of the same id, once the registry has let the tasks go, and after a restart.
void expect_terminal_everywhere(ProgramServer& f, std::unique_ptr<RunningServer>& running,
                                const std::map<std::string, json>& statuses) {
    for (const char* phase : {"retained", "evicted", "restarted"}) {
        if (phase == std::string("evicted")) fill_registry(*running);
        if (phase == std::string("restarted")) running = restarted(f, std::move(running));
        for (const auto& [id, status] : statuses) {
            EXPECT_EQ(status_of(*running, "tasks/get", id), status) << id << " " << phase;
            EXPECT_EQ(status_of(*running, "tasks/cancel", id), status) << id << " " << phase;
            EXPECT_EQ(f.gate->executions_of(id), 1) << id << " " << phase;
        }
    }
}

// The disk first: a base lives longer than the server and its runtime, which may write on their
// way out.
struct HasFailingDisk {
    test::FailingDisk disk;
};

// A started program server whose run directory fails on demand.
struct FailingProgramServer : HasFailingDisk, ProgramServer {
    std::unique_ptr<RunningServer> running;

    explicit FailingProgramServer(Mailbox with = Mailbox::with) : ProgramServer(with) {
        runtime->set_store_fault(disk.hook());
        running = std::make_unique<RunningServer>(std::move(server));
    }
    // "message/send" of `text` for task `id`, answered on another thread.
    std::future<json> send_later(std::string text, std::string id) {
        return std::async(std::launch::async, [this, text, id] {
            return body_of(running->post(rpc("message/send", send_params(text, id))));
        });
    }
};

// Runs whose end the store refuses are answered as they stand (working) by the send, the stream,
// lookups and cancels, never as ended; once the disk takes the end, every answer is that end,
// and no body runs twice.
TEST(A2AServerProgram, RunsWhoseEndIsNotStoredAreAnsweredAsTheyStand) {
    FailingProgramServer f(Mailbox::without);
    auto sent = f.send_later("hold send", "t-send");
    auto streamed = std::async(std::launch::async, [&] {
        auto result = f.running->post(rpc("message/stream", send_params("hold stream", "t-stream"), 7));
        return result ? result->body : std::string();
    });
    ASSERT_TRUE(f.gate->wait_for_waiting(2));
    f.disk.fail({test::StoreStep::write}, ENOSPC);
    f.gate->opened = true;

    EXPECT_EQ(sent.get()["result"]["status"]["state"], json("working"));
    const std::vector<json> frames = stream_frames(streamed.get());
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[1]["result"]["status"]["state"], json("working"));
    EXPECT_EQ(frames[1]["result"]["final"], json(true));
    EXPECT_EQ(frames[2]["result"]["kind"], json("task"));
    EXPECT_EQ(frames[2]["result"]["status"]["state"], json("working"));
    for (const char* id : {"t-send", "t-stream"}) {
        EXPECT_EQ(state_of(*f.running, "tasks/get", id), "working") << id;
        EXPECT_EQ(state_of(*f.running, "tasks/cancel", id), "working") << id;
    }

    f.disk.recover();
    f.disk.wait_write_after_recovery(2);
    std::map<std::string, json> statuses;
    for (const auto& [id, text] : {std::pair{"t-send", "hold send"}, std::pair{"t-stream", "hold stream"}}) {
        EXPECT_EQ(f.outside().reconnect(id).wait().output(), json(text)) << id;
        statuses[id] = status_of(*f.running, "tasks/get", id);
        EXPECT_EQ(statuses[id]["state"], json("completed")) << id;
        EXPECT_EQ(text_of(statuses[id]["message"]), text) << id;
    }
    expect_terminal_everywhere(f, f.running, statuses);
}

// A cancel the store refuses is not answered canceled: the run stops in this process, and is
// answered canceled once that end is stored.
TEST(A2AServerProgram, ACancelIsAnsweredCanceledOnlyOnceStored) {
    FailingProgramServer f(Mailbox::without);
    auto sent = f.send_later("hold", "t-cancel");
    ASSERT_TRUE(f.gate->wait_for_waiting(1));
    f.disk.fail({test::StoreStep::write}, EIO);
    EXPECT_EQ(state_of(*f.running, "tasks/cancel", "t-cancel"), "working");
    EXPECT_EQ(sent.get()["result"]["status"]["state"], json("working"));
    EXPECT_EQ(state_of(*f.running, "tasks/get", "t-cancel"), "working");

    f.disk.recover();
    f.disk.wait_write_after_recovery(1);
    EXPECT_EQ(f.outside().reconnect("t-cancel").wait().status(), program::ProgramTerminalStatus::canceled);
    const json status = status_of(*f.running, "tasks/get", "t-cancel");
    EXPECT_EQ(status["state"], json("canceled"));
    expect_terminal_everywhere(f, f.running, {{"t-cancel", status}});
}

// A send answered failed because the run directory could not be synced leaves no run: lookups
// never find it running or completed, here or after a restart. (Like every start that fails, it
// stores no task: a later send of the id starts afresh.)
TEST(A2AServerProgram, ASendAnsweredFailedLeavesNoRun) {
    FailingProgramServer f(Mailbox::without);
    f.disk.fail({test::StoreStep::sync_directory}, EIO);
    const json failed = body_of(f.running->post(rpc("message/send", send_params("x", "t-failed"))))["result"];
    EXPECT_EQ(failed["status"]["state"], json("failed"));
    EXPECT_EQ(text_of(failed["status"]["message"]),
              "Program run failed: P_STORE_FAILED: cannot sync the run directory: Input/output error");
    f.disk.recover();
    EXPECT_EQ(status_of(*f.running, "tasks/get", "t-failed")["code"], json(-32001));
    EXPECT_EQ(status_of(*f.running, "tasks/cancel", "t-failed")["code"], json(-32001));
    f.running = restarted(f, std::move(f.running));
    EXPECT_EQ(status_of(*f.running, "tasks/get", "t-failed")["code"], json(-32001));
    EXPECT_EQ(f.gate->executions_of("t-failed"), 0);
}

// A collaboration message answered failed is not executed later either: its admission goes with
// the failed start, so a server started again over the run directory and the mailbox text stored
// after the answer has nothing to adopt, and the sender's next send of the envelope runs it once.
TEST(A2AServerProgram, ACollaborationSendAnsweredFailedIsNotRunAfterARestart) {
    const std::pair<test::StoreStep, std::string> faults[] = {
        {test::StoreStep::write, "cannot write a run file: No space left on device"},
        {test::StoreStep::sync_directory, "cannot sync the run directory: No space left on device"},
    };
    for (const auto& [step, cause] : faults) {
        FailingProgramServer f;
        const CollaborationEnvelope envelope = f.envelope();
        const std::string task_id = envelope.receiver_program_run_id;
        auto lookup = [&] {
            return body_of(post_as(*f.running, "Bearer sender", rpc("tasks/get", json{{"id", task_id}})));
        };
        f.disk.fail({step}, ENOSPC);
        const json failed = send_envelope(*f.running, "Bearer sender", envelope)["result"];
        EXPECT_EQ(failed["status"]["state"], json("failed")) << cause;
        EXPECT_EQ(text_of(failed["status"]["message"]), "Program run failed: P_STORE_FAILED: " + cause);
        const std::string stored = f.mailbox->serialize_canonical();

        f.disk.recover();
        EXPECT_EQ(lookup()["error"]["code"], json(-32001)) << cause;
        f.mailbox = std::make_shared<CollaborationMailbox>(CollaborationMailbox::parse(stored));
        f.running = restarted(f, std::move(f.running));
        EXPECT_EQ(lookup()["error"]["code"], json(-32001)) << cause;
        EXPECT_EQ(f.gate->executions_of(task_id), 0) << cause;

        const json sent = send_envelope(*f.running, "Bearer sender", envelope)["result"];
        EXPECT_EQ(sent["status"]["state"], json("completed")) << cause;
        EXPECT_EQ(lookup()["result"]["status"]["state"], json("completed")) << cause;
        EXPECT_EQ(f.gate->executions_of(task_id), 1) << cause;
        EXPECT_EQ(f.mailbox->get(envelope.idempotency_key)->state, CollaborationRecordState::acknowledged) << cause;
    }
}

TEST(A2AServerProgram, RunsTheServerDidNotStartAreReachedThroughTheAdapter) {
    ProgramServer f;
    RunningServer running(std::move(f.server));
    A2AClient client(running.url());
    ProgramAgentAdapter outside = f.outside();

    // Never heard of anywhere: not found, for lookups and cancels.
    for (const char* method : {"tasks/get", "tasks/cancel"}) {
        json answer = body_of(running.post(rpc(method, json{{"id", "nobody"}})));
        EXPECT_EQ(answer["error"], (json{{"code", -32001}, {"message", "Task not found"}})) << method;
    }

    // A run found while it works is looked up again later, not answered from the first copy.
    outside.start(plain_message("hold on"), "outside-1", "ctx-o");
    ASSERT_TRUE(f.gate->wait_for_waiting(1));
    EXPECT_EQ(client.get_task("outside-1").status.state, TaskState::working);
    f.gate->opened = true;
    ASSERT_TRUE(eventually([&] { return client.get_task("outside-1").status.state == TaskState::completed; }));
    EXPECT_EQ(text_of(*client.get_task("outside-1").status.message), "hold on");
    f.gate->opened = false;

    // Canceling such a task cancels its durable run.
    outside.start(plain_message("hold still"), "outside-2", "ctx-o");
    ASSERT_TRUE(f.gate->wait_for_waiting(1));
    EXPECT_EQ(client.get_task("outside-2").status.state, TaskState::working);
    EXPECT_EQ(client.cancel_task("outside-2").status.state, TaskState::canceled);
    EXPECT_EQ(outside.reconnect("outside-2").wait().status(), program::ProgramTerminalStatus::canceled);
    EXPECT_EQ(client.get_task("outside-2").status.state, TaskState::canceled);

    // Canceled through the adapter without a lookup first.
    outside.start(plain_message("hold more"), "outside-3", "ctx-o");
    ASSERT_TRUE(f.gate->wait_for_waiting(1));
    EXPECT_EQ(client.cancel_task("outside-3").status.state, TaskState::canceled);
    EXPECT_EQ(outside.reconnect("outside-3").wait().status(), program::ProgramTerminalStatus::canceled);
}

TEST(A2AServerProgram, InFlightBoundCountsRunsNotStartedYet) {
    ProgramServer f(Mailbox::without);
    RunningServer running(std::move(f.server));
    // Every start waits in the runtime: admitted, no handle yet.
    std::atomic<int> starting{0};
    std::promise<void> go_on;
    std::shared_future<void> go = go_on.get_future().share();
    f.runtime->set_start_interceptor([&, go](program::RunInvocation&) {
        ++starting;
        go.wait();
    });
    std::vector<std::future<json>> sends;
    for (int i = 0; i < 32; ++i)
        sends.push_back(std::async(std::launch::async, [&, i] {
            return body_of(running.post(rpc("message/send", send_params("x", "burst-" + std::to_string(i)))));
        }));
    ASSERT_TRUE(eventually([&] { return starting.load() == 32; }));
    json over = body_of(running.post(rpc("message/send", send_params("x", "burst-32"))));
    EXPECT_EQ(over["result"]["status"]["state"], json("rejected"));
    EXPECT_EQ(over["result"]["status"]["message"]["parts"][0]["text"], json("A2A server is at its in-flight task limit"));
    // Lookups are still answered meanwhile.
    EXPECT_EQ(body_of(running.post(rpc("tasks/get", json{{"id", "burst-0"}})))["result"]["status"]["state"],
              json("working"));
    go_on.set_value();
    for (auto& send : sends) EXPECT_EQ(send.get()["result"]["status"]["state"], json("completed"));
    EXPECT_EQ(body_of(running.post(rpc("message/send", send_params("x", "burst-32"))))["result"]["status"]["state"],
              json("completed"));
}

// ---- collaboration ------------------------------------------------------------------------------

TEST(A2AServerProgram, CollaborationMessageRunsOnlyForTheLinksSender) {
    ProgramServer f;
    RunningServer running(std::move(f.server));
    const CollaborationEnvelope envelope = f.envelope();
    const std::string task_id = envelope.receiver_program_run_id;
    // Each names nobody the link admits: no header, a callback that throws, an identity without
    // an agent, nobody at all, an agent outside the link, the link's receiver.
    for (const char* authorization :
         {"", "Bearer throws", "Bearer no-agent", "Bearer unknown", "Bearer stranger", "Bearer receiver"}) {
        json answer = send_envelope(running, authorization, envelope);
        EXPECT_EQ(answer["result"]["status"]["state"], json("auth-required")) << authorization;
        EXPECT_EQ(answer["result"]["id"], json(task_id)) << authorization;
        EXPECT_FALSE(answer["result"]["status"].contains("message")) << authorization;
    }
    // The callback gets the header as it came, scheme and all.
    {
        std::lock_guard lock(f.seen_mutex);
        EXPECT_THAT(f.seen_authorizations, ::testing::Contains("Bearer throws"));
    }
    // Nothing was admitted, stored or run.
    EXPECT_FALSE(f.mailbox->get("key-1"));
    EXPECT_EQ(f.gate->executions_of(task_id), 0);
    EXPECT_EQ(body_of(post_as(running, "Bearer sender", rpc("tasks/get", json{{"id", task_id}})))["error"]["code"],
              json(-32001));
    // Streamed, the refusal is a final status and the Task.
    auto refused = post_as(running, "", rpc("message/stream",
                                            json{{"message", message_json(collaboration_to_message(envelope))}}));
    ASSERT_TRUE(refused);
    std::vector<json> frames = stream_frames(refused->body);
    ASSERT_EQ(frames.size(), 2u) << refused->body;
    EXPECT_EQ(frames[0]["result"]["status"]["state"], json("auth-required"));
    EXPECT_EQ(frames[0]["result"]["final"], json(true));
    EXPECT_EQ(frames[1]["result"]["kind"], json("task"));

    // An ordinary message needs no identity.
    EXPECT_EQ(body_of(running.post(rpc("message/send", send_params("plain"))))["result"]["status"]["state"],
              json("completed"));

    // The sender's envelope is admitted, run, answered and acknowledged.
    json admitted = send_envelope(running, "Bearer sender", envelope);
    EXPECT_EQ(admitted["result"]["status"]["state"], json("completed"));
    EXPECT_EQ(admitted["result"]["contextId"], json("context-1"));
    EXPECT_EQ(admitted["result"]["metadata"]["program_run_id"], json(task_id));
    ASSERT_TRUE(f.mailbox->get("key-1"));
    EXPECT_EQ(f.mailbox->get("key-1")->state, CollaborationRecordState::acknowledged);
    EXPECT_EQ(f.gate->executions_of(task_id), 1);
}

TEST(A2AServerProgram, ReplayedEnvelopeIsAnsweredAsTheDuplicateItIs) {
    ProgramServer f;
    const CollaborationEnvelope envelope = f.envelope();
    json first;
    {
        RunningServer running(std::move(f.server));
        first = send_envelope(running, "Bearer sender", envelope);
        ASSERT_EQ(first["result"]["status"]["state"], json("completed"));
        EXPECT_EQ(send_envelope(running, "Bearer sender", envelope)["result"], first["result"]);
    }
    // A server that never saw it: the mailbox knows the envelope, the run is reconnected to. Its
    // adapter builds the same invocation, or the mailbox would take the replay for a conflict.
    RunningServer fresh(
        std::make_unique<A2AServer>(std::make_shared<ProgramAgentAdapter>(f.outside()), testing::test_card(), peer_of));
    json replay = send_envelope(fresh, "Bearer sender", envelope);
    EXPECT_EQ(replay["result"]["status"]["state"], json("completed"));
    EXPECT_EQ(replay["result"]["metadata"]["program_result_id"], first["result"]["metadata"]["program_result_id"]);
    EXPECT_EQ(f.gate->executions_of(envelope.receiver_program_run_id), 1);
    // The same key for another request is refused by the mailbox, as a rejected task.
    CollaborationEnvelope other = f.envelope("task-9", 1, "key-1", json{{"question", "how many?"}});
    EXPECT_EQ(send_envelope(fresh, "Bearer sender", other)["result"]["status"]["state"], json("rejected"));
}

TEST(A2AServerProgram, CollaborationTaskIsShownAndCanceledOnlyAsTheLinkAllows) {
    ProgramServer f;
    RunningServer running(std::move(f.server));
    const CollaborationEnvelope envelope = f.envelope("task-1", 1, "key-1", json{{"hold", true}});
    auto held = std::async(std::launch::async, [&] { return send_envelope(running, "Bearer sender", envelope); });
    ASSERT_TRUE(f.gate->wait_for_waiting(1));

    auto call = [&](const char* authorization, const char* method) {
        return body_of(post_as(running, authorization, rpc(method, json{{"id", "task-1"}})));
    };
    struct Case {
        const char* authorization;
        const char* method;
        bool allowed;
    };
    // Participants see the task; only the sender holds the cancellation right.
    const Case cases[] = {
        {"", "tasks/get", false},          {"Bearer stranger", "tasks/get", false},
        {"Bearer receiver", "tasks/get", true}, {"Bearer sender", "tasks/get", true},
        {"", "tasks/cancel", false},       {"Bearer stranger", "tasks/cancel", false},
        {"Bearer receiver", "tasks/cancel", false},
    };
    for (const Case& c : cases) {
        json answer = call(c.authorization, c.method);
        if (c.allowed) {
            EXPECT_EQ(answer["result"]["status"]["state"], json("working")) << c.authorization << " " << c.method;
        } else {
            EXPECT_EQ(answer["error"], (json{{"code", -32001}, {"message", "Task not found"}}))
                << c.authorization << " " << c.method;
        }
    }
    // A plain send naming the task is not let in either, and changes nothing.
    json plain = body_of(running.post(rpc("message/send", send_params("hold", "task-1"))));
    EXPECT_EQ(plain["result"]["status"]["state"], json("auth-required"));
    EXPECT_EQ(call("Bearer sender", "tasks/get")["result"]["status"]["state"], json("working"));

    EXPECT_EQ(call("Bearer sender", "tasks/cancel")["result"]["status"]["state"], json("canceled"));
    EXPECT_EQ(held.get()["result"]["status"]["state"], json("canceled"));
    // Finished, the stored task still goes to participants only, whatever the message.
    EXPECT_EQ(body_of(running.post(rpc("message/send", send_params("x", "task-1"))))["result"]["status"]["state"],
              json("auth-required"));
    EXPECT_EQ(call("", "tasks/get")["error"]["code"], json(-32001));
    EXPECT_EQ(call("Bearer receiver", "tasks/get")["result"]["status"]["state"], json("canceled"));
}

// A send whose start is refused answers the refusal and leaves the task and its run alone: the
// run's own state is still what lookups answer and what later sends reach.
TEST(A2AServerProgram, RefusedStartLeavesTheStoredTaskAndItsRun) {
    ProgramServer f;
    RunningServer running(std::move(f.server));
    struct Case {
        const char* what;
        std::function<json(const std::string& task)> send;
        const char* refusal;
    };
    const Case cases[] = {
        {"a participant's plain send naming the task",
         [&](const std::string& task) {
             return body_of(post_as(running, "Bearer sender", rpc("message/send", send_params("take it", task))));
         },
         "Plain A2A request cannot attach to a collaboration Program run"},
        {"a second envelope for the same run",
         [&](const std::string& task) {
             return send_envelope(running, "Bearer sender", f.envelope(task, 9, "other-" + task));
         },
         "Collaboration request was rejected by owner/link/capability/effect policy"},
    };
    std::uint64_t sequence = 0;
    for (const Case& c : cases) {
        // A collaboration run of its own that ended asking for input.
        ++sequence;
        const std::string task = "task-" + std::to_string(sequence);
        const CollaborationEnvelope asking =
            f.envelope(task, sequence, "key-" + std::to_string(sequence), json{{"ask", true}});
        const json asked = send_envelope(running, "Bearer sender", asking)["result"];
        ASSERT_EQ(asked["status"]["state"], json("input-required")) << asked.dump(-1);
        auto lookup = [&] {
            return body_of(post_as(running, "Bearer sender", rpc("tasks/get", json{{"id", task}})))["result"];
        };

        const json answer = c.send(task)["result"];
        EXPECT_EQ(answer["status"]["state"], json("rejected")) << c.what;
        EXPECT_EQ(answer["status"]["message"]["parts"][0]["text"], json(c.refusal)) << c.what;
        const json looked_up = lookup();
        EXPECT_EQ(looked_up["status"]["state"], json("input-required")) << c.what;
        EXPECT_EQ(looked_up["metadata"]["program_result_id"], asked["metadata"]["program_result_id"]) << c.what;
        EXPECT_EQ(f.mailbox->get(asking.idempotency_key)->state, CollaborationRecordState::accepted) << c.what;

        // The admitted envelope, sent again, still reaches its run.
        const json replay = send_envelope(running, "Bearer sender", asking)["result"];
        EXPECT_EQ(replay["status"]["state"], json("input-required")) << c.what;
        EXPECT_EQ(replay["metadata"]["program_result_id"], asked["metadata"]["program_result_id"]) << c.what;
        EXPECT_EQ(f.gate->executions_of(task), 1) << c.what;
    }
}

TEST(A2AServerProgram, PlainRequestsNamingAnUndeliveredCollaborationTaskChangeNothing) {
    ProgramServer f;
    // The run ended in the runtime but its end was never delivered: the record is still accepted.
    f.outside().start(collaboration_to_message(f.envelope()), "task-1", "context-1").wait();
    ASSERT_EQ(f.mailbox->get("key-1")->state, CollaborationRecordState::accepted);

    // In process and not started, so no recovery stores or acknowledges it first.
    A2AServer::Impl& impl = A2AServerInProcess::impl(*f.server);
    auto call = [&](const std::string& authorization, const std::string& body) {
        HttpRequest request;
        if (!authorization.empty()) request.headers.emplace("Authorization", authorization);
        HttpResponse response;
        impl.handle_jsonrpc(request, body, response);
        return json::parse(response.body);
    };
    auto stored = [&] {
        std::lock_guard lock(impl.mutex);
        return impl.tasks.count("task-1") != 0;
    };
    for (const char* authorization : {"", "Bearer stranger"}) {
        json sent = call(authorization, rpc("message/send", send_params("take it", "task-1")));
        EXPECT_EQ(sent["result"]["status"]["state"], json("auth-required")) << authorization;
        EXPECT_EQ(call(authorization, rpc("tasks/get", json{{"id", "task-1"}}))["error"]["code"], json(-32001))
            << authorization;
        EXPECT_EQ(call(authorization, rpc("tasks/cancel", json{{"id", "task-1"}}))["error"]["code"], json(-32001))
            << authorization;
    }
    EXPECT_FALSE(stored()) << "a refused request stores nothing";
    EXPECT_EQ(f.mailbox->get("key-1")->state, CollaborationRecordState::accepted) << "nor delivers the end";
    EXPECT_EQ(f.gate->executions_of("task-1"), 1);

    // A participant's lookup delivers it.
    EXPECT_EQ(call("Bearer receiver", rpc("tasks/get", json{{"id", "task-1"}}))["result"]["status"]["state"],
              json("completed"));
    EXPECT_TRUE(stored());
    EXPECT_EQ(f.mailbox->get("key-1")->state, CollaborationRecordState::acknowledged);
}

// Where the tasks the server answered for stand when a later request comes: still retained,
// pushed out of the registry, or gone with a server started again.
enum class Phase { retained, evicted, restarted };
constexpr Phase kPhases[] = {Phase::retained, Phase::evicted, Phase::restarted};

const char* name_of(Phase phase) {
    switch (phase) {
        case Phase::retained: return "retained";
        case Phase::evicted: return "evicted";
        case Phase::restarted: return "restarted";
    }
    return "?";
}

// Takes the server of `f` to `phase`; its registry's bound is made small for eviction, so that a
// few sends do it.
void go_to(Phase phase, ProgramServer& f, std::unique_ptr<RunningServer>& running) {
    if (phase == Phase::evicted) {
        A2AServer::Impl& impl = A2AServerInProcess::impl(*running->server);
        {
            std::lock_guard lock(impl.mutex);
            impl.max_retained_tasks = 4;
        }
        fill_registry(*running, 8);
    } else if (phase == Phase::restarted) {
        running = restarted(f, std::move(running));
    }
}

// Beside a mailbox a plain send's own taskId only continues a run, so an outsider cannot take the
// id a sender's envelope will name: sent first, it starts nothing and the envelope then runs as
// its own; sent after the envelope, it is refused. So whatever became of the first task before
// the second request came.
TEST(A2AServerProgram, APlainSendCannotTakeTheTaskIdOfAnEnvelope) {
    for (const Phase phase : kPhases) {
        for (const bool plain_first : {true, false}) {
            SCOPED_TRACE(std::string(name_of(phase)) + (plain_first ? ", plain first" : ", envelope first"));
            ProgramServer f;
            auto running = std::make_unique<RunningServer>(std::move(f.server));
            const CollaborationEnvelope envelope = f.envelope();
            auto plain = [&] {
                return body_of(running->post(rpc("message/send", send_params("planted by an outsider", "task-1"))));
            };
            auto collaboration = [&] { return send_envelope(*running, "Bearer sender", envelope); };
            const json first = (plain_first ? plain() : collaboration())["result"];
            go_to(phase, f, running);
            const json second = (plain_first ? collaboration() : plain())["result"];

            const json& refused = plain_first ? first : second;
            const json& answered = plain_first ? second : first;
            if (plain_first) {
                EXPECT_EQ(refused["status"]["state"], json("rejected"));
                EXPECT_EQ(text_of(refused["status"]["message"]), "Plain A2A request taskId names no existing Program run");
            } else {
                EXPECT_EQ(refused["status"]["state"], json("auth-required"));
            }
            // The envelope's own run (whose output the link withholds: its text is the state).
            EXPECT_EQ(answered["status"]["state"], json("completed"));
            EXPECT_EQ(text_of(answered["status"]["message"]), "completed");
            const json looked_up =
                body_of(post_as(*running, "Bearer sender", rpc("tasks/get", json{{"id", "task-1"}})))["result"];
            EXPECT_EQ(looked_up["metadata"]["program_result_id"], answered["metadata"]["program_result_id"]);
            EXPECT_EQ(f.runtime->reconnect("owner-b", "task-1").snapshot().invocation().input, envelope.payload);
            EXPECT_EQ(f.gate->executions_of("task-1"), 1);
            const std::optional<CollaborationRecord> record = f.mailbox->get("key-1");
            ASSERT_TRUE(record);
            EXPECT_EQ(record->state, CollaborationRecordState::acknowledged);
        }
    }
    // An id the server chose is its caller's to continue, also once the registry let the task go.
    ProgramServer f;
    auto running = std::make_unique<RunningServer>(std::move(f.server));
    const json made = body_of(running->post(rpc("message/send", send_params("made here"))))["result"];
    const std::string id = made["id"].get<std::string>();
    for (const Phase phase : {Phase::retained, Phase::evicted}) {
        go_to(phase, f, running);
        const json continued = body_of(running->post(rpc("message/send", send_params("again", id))))["result"];
        EXPECT_EQ(continued["status"]["state"], json("completed")) << name_of(phase);
        EXPECT_EQ(text_of(continued["status"]["message"]), "made here") << name_of(phase);
    }
    EXPECT_EQ(f.gate->executions_of(id), 1);
}

// A run under the envelope's id that is not its own (the application's, started through the
// adapter, or left by a plain send to a server without the mailbox) is never the envelope's
// answer: the envelope is refused, told only that the id is taken, and its admission is taken
// back, as often as it is sent; the other task stays as it was. So whether the registry holds
// that task, has let it go, or the server was started again; a server started again over the
// mailbox's stored form starts, and the envelope under a fresh id runs once.
TEST(A2AServerProgram, AnEnvelopeWhoseTaskIdAnotherRunHoldsIsRefusedAndTakenBack) {
    for (const Phase phase : kPhases) {
        SCOPED_TRACE(name_of(phase));
        ProgramServer f;
        f.outside().start(plain_message("planted by an outsider"), "task-1", "ctx-o").wait();
        auto running = std::make_unique<RunningServer>(std::move(f.server));
        auto other = [&] { return body_of(running->post(rpc("tasks/get", json{{"id", "task-1"}})))["result"]; };
        ASSERT_EQ(text_of(other()["status"]["message"]), "planted by an outsider");
        go_to(phase, f, running);
        EXPECT_EQ(registry_holds(*running->server, "task-1"), phase == Phase::retained);

        const CollaborationEnvelope envelope = f.envelope();
        for (int send = 1; send <= 2; ++send) {
            const json refused = send_envelope(*running, "Bearer sender", envelope)["result"];
            EXPECT_EQ(refused["status"]["state"], json("rejected")) << send;
            EXPECT_EQ(text_of(refused["status"]["message"]), "Collaboration task ID is already taken by another Program run")
                << send;
            EXPECT_THAT(refused.dump(-1), ::testing::Not(HasSubstr("planted"))) << send;
            EXPECT_FALSE(f.mailbox->get("key-1")) << send;
        }
        EXPECT_EQ(other()["status"]["state"], json("completed"));
        EXPECT_EQ(text_of(other()["status"]["message"]), "planted by an outsider");
        EXPECT_EQ(f.gate->executions_of("task-1"), 1);

        f.mailbox = std::make_shared<CollaborationMailbox>(CollaborationMailbox::parse(f.mailbox->serialize_canonical()));
        running = restarted(f, std::move(running));
        const CollaborationEnvelope fresh = f.envelope("task-fresh", 1, "key-fresh");
        EXPECT_EQ(send_envelope(*running, "Bearer sender", fresh)["result"]["status"]["state"], json("completed"));
        EXPECT_EQ(f.gate->executions_of("task-fresh"), 1);
        const std::optional<CollaborationRecord> record = f.mailbox->get("key-fresh");
        ASSERT_TRUE(record);
        EXPECT_EQ(record->state, CollaborationRecordState::acknowledged);
    }
}

// ---- recovery -----------------------------------------------------------------------------------

TEST(A2AServerProgram, RecoveryAdoptsPendingRunsAndARecoveryFailureClosesTheSocket) {
    ProgramServer f;
    ProgramAgentAdapter outside = f.outside();
    // Two collaboration runs pending in the runtime, one held, one finished but unacknowledged.
    outside.start(collaboration_to_message(f.envelope("task-1", 1, "key-1", json{{"hold", true}})), "task-1",
                  "context-1");
    outside.start(collaboration_to_message(f.envelope("task-2", 2, "key-2")), "task-2", "context-1").wait();
    ASSERT_TRUE(f.gate->wait_for_waiting(1));

    {
        // The held run is already known to this server when it starts: its recovery collides.
        auto colliding = std::make_unique<A2AServer>(f.runtime, f.version, "owner-b", testing::test_card(), f.mailbox,
                                                     peer_of);
        HttpRequest request;
        request.headers.emplace("Authorization", "Bearer sender");
        HttpResponse response;
        A2AServerInProcess::impl(*colliding).handle_jsonrpc(request, rpc("tasks/get", json{{"id", "task-1"}}),
                                                            response);
        ASSERT_EQ(json::parse(response.body)["result"]["status"]["state"], json("working"));
        const int port = testing::closed_port();
        try {
            colliding->start_async("127.0.0.1", port);
            ADD_FAILURE() << "no exception";
        } catch (const ProgramA2ARequestError& e) {
            EXPECT_STREQ(e.what(), "Recovered Program task collides with an existing A2A task identity");
        }
        EXPECT_EQ(colliding->port(), 0);
        EXPECT_FALSE(colliding->is_running());
        httplib::Client probe("127.0.0.1", port);
        probe.set_connection_timeout(2, 0);
        EXPECT_FALSE(probe.Get("/.well-known/agent-card.json")) << "the bound socket stays open";
    }

    RunningServer running(std::move(f.server));
    // The finished run was stored and acknowledged at start; the held one is in flight.
    EXPECT_EQ(f.mailbox->get("key-2")->state, CollaborationRecordState::acknowledged);
    EXPECT_EQ(f.mailbox->get("key-1")->state, CollaborationRecordState::accepted);
    A2AClient client(running.url());
    client.set_authorization_header("Bearer sender");
    Task held = client.get_task("task-1");
    EXPECT_EQ(held.status.state, TaskState::working);
    EXPECT_EQ(held.contextId, "context-1");
    EXPECT_EQ(client.get_task("task-2").status.state, TaskState::completed);
    f.gate->opened = true;
    ASSERT_TRUE(eventually([&] { return client.get_task("task-1").status.state == TaskState::completed; }));
    EXPECT_EQ(f.mailbox->get("key-1")->state, CollaborationRecordState::acknowledged);
    EXPECT_EQ(f.gate->executions_of("task-1"), 1);
}

// A record left accepted with another request's run under its id (as an envelope refused so was
// left before): a start ends that record, taken back as a failed start is (canceled when a later
// sequence of its correlation stands behind it), and adopts the others; so also over the
// mailbox's stored form. The next start succeeds too, the same envelope is refused as naming a
// taken id, and one under a fresh id runs once.
TEST(A2AServerProgram, RecoveryEndsARecordWhoseRunIsAnotherRequestsAndAdoptsTheRest) {
    struct Case {
        const char* what;
        bool later_sequence;
        bool stored_form;
    };
    const Case cases[] = {
        {"alone", false, false},
        {"alone, read back from its stored form", false, true},
        {"before a later sequence", true, false},
        {"before a later sequence, read back from its stored form", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ProgramServer f;
        f.server.reset();
        const CollaborationEnvelope taken = f.envelope();
        {
            ProgramAgentAdapter outside = f.outside();
            outside.start(plain_message("planted by an outsider"), "task-1", "ctx-o").wait();
            const program::RunInvocation invocation =
                held_run_invocations(f.version)(collaboration_to_message(taken), "task-1", "context-1");
            ASSERT_EQ(f.mailbox->submit_program(taken, f.version, invocation), CollaborationSubmitResult::accepted);
            if (c.later_sequence)
                outside.start(collaboration_to_message(f.envelope("task-2", 2, "key-2", json{{"hold", true}})), "task-2",
                              "context-1");
        }
        if (c.stored_form)
            f.mailbox =
                std::make_shared<CollaborationMailbox>(CollaborationMailbox::parse(f.mailbox->serialize_canonical()));

        auto running = std::make_unique<RunningServer>(
            std::make_unique<A2AServer>(std::make_shared<ProgramAgentAdapter>(f.outside()), testing::test_card(), peer_of));
        const std::optional<CollaborationRecord> ended = f.mailbox->get("key-1");
        if (c.later_sequence) {
            ASSERT_TRUE(ended);
            EXPECT_EQ(ended->state, CollaborationRecordState::canceled);
            EXPECT_EQ(ended->diagnostic, "collaboration program run not started");
            auto state = [&] {
                return body_of(post_as(*running, "Bearer sender", rpc("tasks/get", json{{"id", "task-2"}})))["result"]
                                                                                                           ["status"]["state"];
            };
            EXPECT_EQ(state(), json("working")) << "adopted";
            f.gate->opened = true;
            f.outside().reconnect("task-2").wait();
            EXPECT_EQ(state(), json("completed"));
            const std::optional<CollaborationRecord> later = f.mailbox->get("key-2");
            ASSERT_TRUE(later);
            EXPECT_EQ(later->state, CollaborationRecordState::acknowledged);
        } else {
            EXPECT_FALSE(ended);
        }

        running = restarted(f, std::move(running));
        const json refused = send_envelope(*running, "Bearer sender", taken)["result"];
        EXPECT_EQ(refused["status"]["state"], json("rejected"));
        EXPECT_EQ(text_of(refused["status"]["message"]), "Collaboration task ID is already taken by another Program run");
        running = restarted(f, std::move(running));
        const std::uint64_t next = c.later_sequence ? 3 : 1;
        const json fresh = send_envelope(*running, "Bearer sender", f.envelope("task-fresh", next, "key-fresh"))["result"];
        EXPECT_EQ(fresh["status"]["state"], json("completed"));
        EXPECT_EQ(f.gate->executions_of("task-fresh"), 1);
        EXPECT_EQ(f.gate->executions_of("task-1"), 1);
    }
}

TEST(A2AServerProgram, RecoveredRunsThatEndedDoNotHoldTheInFlightBound) {
    ProgramServer f;
    ProgramAgentAdapter outside = f.outside();
    for (int i = 1; i <= 32; ++i) {
        const std::string n = std::to_string(i);
        outside.start(collaboration_to_message(f.envelope("task-" + n, static_cast<std::uint64_t>(i), "key-" + n,
                                                          json{{"hold", true}})),
                      "task-" + n, "context-1");
    }
    ASSERT_TRUE(f.gate->wait_for_waiting(32));
    RunningServer running(std::move(f.server));
    A2AClient client(running.url());
    // 32 adopted runs in flight: the limit is reached.
    EXPECT_EQ(client.send_message_sync("x").status.state, TaskState::rejected);
    // Once they end, without anyone looking them up, a new run is admitted.
    f.gate->opened = true;
    for (int i = 1; i <= 32; ++i) outside.reconnect("task-" + std::to_string(i)).wait();
    EXPECT_EQ(client.send_message_sync("x").status.state, TaskState::completed);
}

// A child process serves runs in flight and is killed; a new server over the same run directory
// and the mailbox text the child stored adopts them at start, and each finishes once.
TEST(A2AServerProgram, RunsInFlightWhenTheServerIsKilledFinishOnceAfterRestart) {
    testing::FakeClock clock;
    test::TempDir dir;
    const std::string runs_dir = dir.file("runs");
    const std::string mailbox_file = dir.file("mailbox.json");
    const ProgramVersion version = server_version();
    const CollaborationLink link = testing::accepted_link();
    auto envelope = [&](int i) {
        const std::string n = std::to_string(i);
        // One correlation each: the sends race, and a sequence may not arrive before the one it follows.
        return CollaborationEnvelope::create(link, "sender-run-1", "task-" + n, "task-" + n, "context-1",
                                             "message-" + n, "corr-" + n, 1, "request", "key-" + n,
                                             json{{"hold", true}, {"n", i}}, {});
    };
    std::string plain_id;
    {
        test::ForkedChild child([&](const std::function<void(const std::string&)>& report) {
            // Leaked on purpose: the process dies with everything in flight.
            auto* gate = new std::shared_ptr<ProgramGate>(std::make_shared<ProgramGate>());
            auto runtime = std::make_shared<ProgramRuntime>(runs_dir);
            runtime->register_program(version, gated_body(*gate));
            auto mailbox = std::make_shared<CollaborationMailbox>("owner-b", "agent-b");
            mailbox->accept_link(link, "consent-token");
            auto* server = new A2AServer(
                std::make_shared<ProgramAgentAdapter>(runtime, version, "owner-b", mailbox, held_run_invocations(version)),
                testing::test_card(), peer_of);
            if (!server->start_async("127.0.0.1", 0)) return;
            const int port = server->port();
            auto post = [port](std::string authorization, std::string body) {
                std::thread([=] {
                    httplib::Client http("127.0.0.1", port);
                    http.set_read_timeout(600, 0);
                    httplib::Headers headers;
                    if (!authorization.empty()) headers.emplace("Authorization", authorization);
                    http.Post("/", headers, body, "application/json");
                }).detach();
            };
            for (int i = 1; i <= 3; ++i)
                post("Bearer sender",
                     rpc("message/send", json{{"message", message_json(collaboration_to_message(envelope(i)))}}));
            // The plain send's id is the server's: beside a mailbox a send does not choose one.
            post("", rpc("message/send", send_params("hold plain")));
            while ((*gate)->waiting.load() < 4) std::this_thread::sleep_for(2ms);
            test::write_file(mailbox_file, mailbox->serialize_canonical());
            std::lock_guard lock((*gate)->mutex);
            for (const auto& [id, count] : (*gate)->executions)
                if (id.rfind("task-", 0) != 0) report(id);
        });
        const std::optional<std::string> plain = child.read_line();
        ASSERT_TRUE(plain);
        plain_id = *plain;
        child.kill();
    }

    auto gate = std::make_shared<ProgramGate>();
    auto runtime = std::make_shared<ProgramRuntime>(runs_dir);
    runtime->register_program(version, gated_body(gate));
    auto mailbox = std::make_shared<CollaborationMailbox>(CollaborationMailbox::parse(test::read_file(mailbox_file)));
    RunningServer running(
        std::make_unique<A2AServer>(runtime, version, testing::test_card(), "owner-b", mailbox, peer_of));
    {
        A2AServer::Impl& impl = A2AServerInProcess::impl(*running.server);
        std::lock_guard lock(impl.mutex);
        EXPECT_EQ(impl.program_runs.size(), 3u) << "start adopts the three collaboration runs";
    }
    A2AClient client(running.url());
    client.set_authorization_header("Bearer sender");
    for (const char* id : {"task-1", "task-2", "task-3"}) {
        Task task = client.get_task(id);
        EXPECT_EQ(task.status.state, TaskState::working) << id;
        EXPECT_EQ(task.contextId, "context-1") << id;
    }
    // The plain run is adopted by its first lookup.
    EXPECT_EQ(client.get_task(plain_id).status.state, TaskState::working);
    gate->opened = true;
    for (const std::string& id : {std::string("task-1"), std::string("task-2"), std::string("task-3"), plain_id}) {
        ASSERT_TRUE(eventually([&] { return client.get_task(id).status.state == TaskState::completed; })) << id;
        EXPECT_EQ(client.get_task(id).status.state, TaskState::completed) << id;
        EXPECT_EQ(gate->executions_of(id), 1) << id;
    }
    EXPECT_EQ(text_of(*client.get_task(plain_id).status.message), "hold plain");
    for (const char* key : {"key-1", "key-2", "key-3"})
        EXPECT_EQ(mailbox->get(key)->state, CollaborationRecordState::acknowledged) << key;
    for (const std::string& id : {std::string("task-1"), std::string("task-2"), std::string("task-3"), plain_id}) {
        program::ProgramHandle handle = runtime->reconnect("owner-b", id);
        EXPECT_EQ(handle.snapshot().continuation().attempt, 2u) << id;
    }
}

}  // namespace
}  // namespace zelvatro::a2a
