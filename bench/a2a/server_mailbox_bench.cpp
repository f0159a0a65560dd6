// A program-backed A2AServer with a full collaboration mailbox beside the same server with an
// empty one, in one run: the rate of "message/send" (plain requests, each a new durable run) and
// of "tasks/get" (a retained task) with 0 and with 10,000 admitted collaboration records, their
// ratio, and what the mailbox holds per record beside that record's share of the stored form.
// The records are program submissions admitted through the mailbox and acknowledged before the
// server starts, as those of collaboration messages already served: none is pending, so the
// server adopts no run at start. Both servers run in this process, each over a runtime and a run
// directory of its own; the load comes from four epoll threads (support/http_load.hpp), first
// quiet, then beside eight busy threads. Last, a fresh server is sent collaboration messages
// through the real path, for what the process keeps per message served.
#include <malloc.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/background_load.hpp"
#include "support/http_load.hpp"
#include "collaboration_test_support.hpp"
#include "zelvatro/a2a/collaboration.hpp"
#include "zelvatro/a2a/collaboration_mailbox.hpp"
#include "zelvatro/a2a/program_adapter.hpp"
#include "zelvatro/a2a/server/a2a_server.hpp"
#include "zelvatro/program/runtime.hpp"
#include "zelvatro/test/temp_dir.hpp"

using namespace zelvatro;
using zelvatro::bench::LoadPlan;
using zelvatro::bench::LoadResult;

namespace {

constexpr int bound_s = 20;
constexpr int load_threads = 4;
constexpr int connections = 8;
constexpr std::size_t full_records = 10000;
// Conversations of this many messages each: 100 correlations of 100 sequences.
constexpr std::size_t per_correlation = 100;

// The link of the collaboration tests, live for a day on the system clock.
a2a::CollaborationLink bench_link() {
    a2a::CollaborationLinkSpec spec = a2a::testing::valid_spec();
    spec.expires_at_unix_ms = a2a::collaboration_now_unix_ms() + 24ull * 3600 * 1000;
    return a2a::CollaborationLink::create(std::move(spec)).accept("agent-b", "consent-token");
}

long rss_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

// Bytes the allocator hands out at the moment.
std::size_t heap_in_use() {
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}

struct Admission {
    double heap_per_record = 0;
    double text_per_record = 0;
    double recovered_per_record = 0;  // a mailbox read back from the stored form
    double seconds = 0;
};

// The i-th message of a sender that holds `per_conversation` messages in each correlation.
a2a::CollaborationEnvelope bench_envelope(const a2a::CollaborationLink& link, std::size_t i,
                                          std::size_t per_conversation) {
    const std::string n = std::to_string(i), conversation = std::to_string(i / per_conversation);
    const std::string task = "collab-task-" + n;
    return a2a::CollaborationEnvelope::create(
        link, "sender-run-" + n, task, task, "context-" + conversation, "message-" + n, "corr-" + conversation,
        i % per_conversation + 1, "request", "key-" + n,
        json{{"question", "how much was spent on travel in quarter " + std::to_string(i % 4 + 1) + "?"},
             {"item", static_cast<std::uint64_t>(i)}},
        {});
}

// Admits `count` program records over `link` and acknowledges each, as the server does once it
// has answered a collaboration task.
Admission admit(a2a::CollaborationMailbox& mailbox, const a2a::CollaborationLink& link,
                const program::ProgramVersion& version, std::size_t count) {
    const std::size_t empty_text = mailbox.serialize_canonical().size();
    const std::size_t before = heap_in_use();
    const auto started = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < count; ++i) {
        a2a::CollaborationEnvelope e = bench_envelope(link, i, per_correlation);
        program::RunInvocation invocation = a2a::testing::invocation_for(e, version);
        if (mailbox.submit_program(std::move(e), version, std::move(invocation)) !=
            a2a::CollaborationSubmitResult::accepted)
            throw std::runtime_error("record " + std::to_string(i) + " was not admitted");
        mailbox.acknowledge("key-" + std::to_string(i));
    }
    Admission a;
    a.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (count > 0) {
        a.heap_per_record = static_cast<double>(heap_in_use() - before) / static_cast<double>(count);
        const std::string text = mailbox.serialize_canonical();
        a.text_per_record = static_cast<double>(text.size() - empty_text) / static_cast<double>(count);
        // What the mailbox read back holds is what dropping it gives back: the parser keeps its
        // buffers for the next large text.
        std::size_t holding = 0;
        {
            const a2a::CollaborationMailbox read = a2a::CollaborationMailbox::parse(text);
            holding = heap_in_use();
        }
        a.recovered_per_record = static_cast<double>(holding - heap_in_use()) / static_cast<double>(count);
    }
    return a;
}

// A program-backed server whose plain runs answer their prompt at once.
class ProgramServer {
public:
    ProgramServer(const std::filesystem::path& runs, std::size_t records) {
        const program::ProgramVersion version = a2a::testing::make_version();
        runtime_ = std::make_shared<program::ProgramRuntime>(runs);
        runtime_->register_program(version, [](program::ProgramContext& ctx) {
            return program::ProgramOutcome::completed(ctx.invocation().input.value("prompt", std::string()));
        });
        mailbox_ = std::make_shared<a2a::CollaborationMailbox>("owner-b", "agent-b");
        mailbox_->accept_link(link_, "consent-token");
        admission_ = admit(*mailbox_, link_, version, records);
        a2a::AgentCard card;
        card.name = "bench program";
        card.protocolVersion = "0.3.0";
        server_ = std::make_unique<a2a::A2AServer>(
            std::make_shared<a2a::ProgramAgentAdapter>(runtime_, version, "owner-b", mailbox_), card,
            [](std::string_view authorization) -> std::optional<a2a::CollaborationPeerIdentity> {
                if (authorization == "Bearer sender") return a2a::CollaborationPeerIdentity{"owner-a", "agent-a"};
                return std::nullopt;
            });
        if (!server_->start_async("127.0.0.1", 0)) throw std::runtime_error("the server did not start");
    }
    ~ProgramServer() { server_->stop(); }
    int port() const { return server_->port(); }
    const a2a::CollaborationLink& link() const { return link_; }
    const Admission& admission() const { return admission_; }
    std::size_t records() const { return mailbox_->snapshot().size(); }

private:
    std::shared_ptr<program::ProgramRuntime> runtime_;
    std::shared_ptr<a2a::CollaborationMailbox> mailbox_;
    std::unique_ptr<a2a::A2AServer> server_;
    a2a::CollaborationLink link_ = bench_link();
    Admission admission_;
};

std::string send_body(const std::string& text) {
    return R"({"jsonrpc":"2.0","id":1,"method":"message/send","params":{"message":{"kind":"message","messageId":"m-)" +
           text + R"(","role":"user","parts":[{"kind":"text","text":")" + text + R"("}]}}})";
}
std::string get_body(const std::string& id) {
    return R"({"jsonrpc":"2.0","id":2,"method":"tasks/get","params":{"id":")" + id + R"("}})";
}

LoadResult load(int port, const std::string& body, double seconds) {
    LoadPlan plan;
    plan.port = port;
    plan.connections = connections;
    plan.threads = load_threads;
    plan.seconds = seconds;
    plan.bound_s = bound_s;
    plan.request = bench::http_post(port, body);
    return bench::run_load(plan);
}

// A task the server retains, from one send; empty when the send was not answered completed.
std::string retained_task(int port) {
    auto answer = bench::exchange(port, bench::http_post(port, send_body("kept")), std::chrono::seconds(bound_s));
    if (!answer || answer->status != 200) return {};
    try {
        const json r = json::parse(answer->body);
        if (r["result"]["status"]["state"].get<std::string>() != "completed") return {};
        return r["result"]["id"].get<std::string>();
    } catch (const std::exception&) {
        return {};
    }
}

// Collaboration messages from the link's sender, from `first` on, each in a correlation of its
// own (the connections send at once): the heap and RSS the process gains per message served.
void served_memory(const ProgramServer& server, std::size_t first, std::size_t count, bool report) {
    std::atomic<std::size_t> next{first};
    std::atomic<long> wrong{0};
    LoadPlan plan;
    plan.port = server.port();
    plan.connections = connections;
    plan.threads = load_threads;
    plan.seconds = 0;  // until every message was sent
    plan.bound_s = bound_s;
    plan.next = [&](int, long) -> std::string {
        const std::size_t i = next.fetch_add(1);
        if (i >= first + count) return {};
        json message;
        a2a::to_json(message, a2a::collaboration_to_message(bench_envelope(server.link(), i, 1)));
        json body = json::object();
        body["jsonrpc"] = "2.0";
        body["id"] = 1;
        body["method"] = "message/send";
        body["params"] = json{{"message", std::move(message)}};
        std::string request = bench::http_post(server.port(), body.dump(-1));
        request.insert(request.find("\r\n") + 2, "Authorization: Bearer sender\r\n");
        return request;
    };
    plan.on_answer = [&](int, int status, std::string_view answer) {
        if (status != 200 || answer.find(R"("state":"completed")") == std::string_view::npos) ++wrong;
    };
    const std::size_t heap_before = heap_in_use();
    const long rss_before = rss_kib();
    const auto started = std::chrono::steady_clock::now();
    const LoadResult r = bench::run_load(plan);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!report) return;
    const double n = static_cast<double>(count);
    std::printf("  %zu collaboration messages in %.1f s (%.0f a second; %ld not completed, %ld connection errors): "
                "heap %+.0f and RSS %+.0f bytes per message\n",
                count, seconds, n / seconds, wrong.load(), r.errors,
                (static_cast<double>(heap_in_use()) - static_cast<double>(heap_before)) / n,
                static_cast<double>(rss_kib() - rss_before) * 1024.0 / n);
}

struct Rates {
    LoadResult sends, gets;
    bool kept = false;
};

Rates measure(const ProgramServer& server) {
    Rates r;
    r.sends = load(server.port(), send_body("hello"), 3);
    const std::string id = retained_task(server.port());
    r.kept = !id.empty();
    r.gets = load(server.port(), get_body(r.kept ? id : "never-sent"), 2);
    return r;
}

void print_rate(const char* who, const char* what, const LoadResult& l) {
    if (l.no_answer) {
        std::printf("  %-14s %-12s no answer in %d s\n", who, what, bound_s);
    } else {
        std::printf("  %-14s %-12s %8.0f req/s  p50 %7.2f ms  p99 %7.2f ms  (%ld answers, %ld errors, %ld non-2xx)\n",
                    who, what, l.rps, l.p50_ms, l.p99_ms, l.total, l.errors, l.non2xx);
    }
}

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

bool clean(const LoadResult& l) { return !l.no_answer && l.errors == 0 && l.non2xx == 0; }

// The ratio of the mean rates of two windows each.
void compare(const char* what, const LoadResult& full1, const LoadResult& full2, const LoadResult& empty1,
             const LoadResult& empty2) {
    const double empty = (empty1.rps + empty2.rps) / 2, full = (full1.rps + full2.rps) / 2;
    const bool all = clean(full1) && clean(full2) && clean(empty1) && clean(empty2);
    if (empty <= 0) {
        std::printf("  %-12s ratio none (goal >= 0.8: MISSED)\n", what);
        return;
    }
    std::printf("  %-12s 10,000 records / empty %.2f (goal >= 0.8: %s)%s\n", what, full / empty,
                verdict(all && full / empty >= 0.8), all ? "" : "   (some requests failed)");
}

}  // namespace

int main() {
    // The runs' files on tmpfs where there is one: a disk's fsync, shared with whatever else the
    // machine writes, would set both rates and hide what the mailbox costs.
    if (std::filesystem::is_directory("/dev/shm")) ::setenv("TMPDIR", "/dev/shm", 1);
    const test::TempDir dir;
    const std::filesystem::path root(dir.path());
    int status = 0;
    try {
        ProgramServer empty(root / "empty", 0);
        ProgramServer full(root / "full", full_records);
        const Admission& a = full.admission();
        std::printf("program-backed A2AServer, plain requests, %d keep-alive connections, %d load threads, runs stored "
                    "under %s; every wait bounded at %d s\n",
                    connections, load_threads, dir.path().c_str(), bound_s);
        std::printf("mailbox: %zu records admitted and acknowledged in %.2f s; %.0f bytes of heap per record, "
                    "%.0f once read back from its stored form, which takes %.0f bytes per record (%.2fx, %.2fx)\n",
                    full.records(), a.seconds, a.heap_per_record, a.recovered_per_record, a.text_per_record,
                    a.text_per_record > 0 ? a.heap_per_record / a.text_per_record : 0.0,
                    a.text_per_record > 0 ? a.recovered_per_record / a.text_per_record : 0.0);
        std::fflush(stdout);
        // Warm both: the first runs of a fresh runtime create its directory's files.
        load(empty.port(), send_body("warm"), 1);
        load(full.port(), send_body("warm"), 1);
        for (bool loaded : {false, true}) {
            std::printf("== %s\n", loaded ? "under the load of 8 busy threads" : "quiet");
            bench::BackgroundLoad busy(loaded ? bench::kLoadThreads : 0);
            // Empty, full, full, empty: a drift of the machine's speed (the sends wait on the disk)
            // weighs on both alike.
            const Rates e1 = measure(empty), f1 = measure(full), f2 = measure(full), e2 = measure(empty);
            for (const Rates* e : {&e1, &e2}) print_rate("empty mailbox", "message/send", e->sends);
            for (const Rates* f : {&f1, &f2}) print_rate("10,000 records", "message/send", f->sends);
            for (const Rates* e : {&e1, &e2}) print_rate("empty mailbox", "tasks/get", e->gets);
            for (const Rates* f : {&f1, &f2}) print_rate("10,000 records", "tasks/get", f->gets);
            if (!e1.kept || !e2.kept || !f1.kept || !f2.kept)
                std::printf("  (a retained task could not be made: tasks/get asked for none)\n");
            compare("message/send", f1.sends, f2.sends, e1.sends, e2.sends);
            compare("tasks/get", f1.gets, f2.gets, e1.gets, e2.gets);
            std::fflush(stdout);
        }
        // Through the real path: what serving collaboration messages costs a server for good, once
        // its registry holds as many tasks as it keeps.
        std::printf("== memory per collaboration message served (a fresh server, quiet)\n");
        ProgramServer served(root / "served", 0);
        served_memory(served, 0, 1200, false);
        served_memory(served, 1200, 2500, true);
        std::fflush(stdout);
    } catch (const std::exception& e) {
        std::printf("failed: %s\n", e.what());
        status = 1;
    }
    return status;
}
