/*
 * Tests SseEventCutter, which takes a byte stream in pieces of any size and hands each data-line
 * payload of a finished event to a callback, and rpc_answer_payload, which picks one payload out
 * of a whole body. A table covers line-end forms and splits across pieces. Other tests check three
 * things: that payloads go out with the piece that completes their event; that an unfinished event
 * over max_event_bytes throws std::runtime_error; and, by measuring peak resident memory in a
 * forked child, that such an endless event holds little more than the cap plus one piece.
 */
#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "zelvatro/a2a/sse_framing.hpp"

namespace zelvatro::a2a {
namespace {

// Feeds the pieces in order and returns the payloads handed on after each piece.
std::vector<std::vector<std::string>> cut(const std::vector<std::string>& pieces) {
    // One cutter serves all pieces, so a line or event left incomplete by one feed carries into
    // the next.
    SseEventCutter cutter;
    std::vector<std::vector<std::string>> out;
    for (const auto& piece : pieces) {
        // A step is opened before each feed, so a piece that finishes nothing still leaves an
        // empty entry, and step i always lines up with piece i.
        out.emplace_back();
        cutter.feed(piece, [&](std::string_view payload) { out.back().emplace_back(payload); });
    }
    return out;
}

// Flattens the per-piece lists in order, for tests that check only which payloads came out, not
// when.
std::vector<std::string> cut_all(const std::vector<std::string>& pieces) {
    std::vector<std::string> all;
    for (auto& step : cut(pieces)) all.insert(all.end(), step.begin(), step.end());
    return all;
}

using Payloads = std::vector<std::string>;

TEST(SseEventCutter, FramingTable) {
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        Payloads payloads;
    };
    // Each case lists the pieces fed in turn; e.g. in "unterminated last event dropped", "data:
    // b\n" has no blank line after it, so only a comes out.
    const Case cases[] = {
        {"one event", {"data: {\"a\":1}\n\n"}, {"{\"a\":1}"}},
        {"no space and many spaces", {"data:x\n\ndata:    y\n\n"}, {"x", "y"}},
        {"leading space line ignored", {" data: x\nevent: e\nid: 1\n: comment\ndata: y\n\n"}, {"y"}},
        {"two data lines are two payloads", {"data: 1\ndata: 2\n\n"}, {"1", "2"}},
        {"CRLF framing", {"data: a\r\n\r\ndata: b\r\n\r\n"}, {"a", "b"}},
        {"CR framing", {"data: a\r\rdata: b\r\r"}, {"a", "b"}},
        {"mixed line ends", {"data: a\r\n\ndata: b\n\r\n"}, {"a", "b"}},
        {"CRLF split across pieces", {"data: a\r", "\n", "\r", "\ndata: b\r", "\r"}, {"a", "b"}},
        {"event split inside the prefix", {"da", "ta", ":", " x", "\n", "\n"}, {"x"}},
        {"unterminated last event dropped", {"data: a\n\ndata: b\n"}, {"a"}},
        {"blank lines between events give nothing", {"\n\n\ndata: a\n\n\n"}, {"a"}},
        {"empty data line is an empty payload", {"data:\n\n"}, {""}},
        {"CR not left in the payload", {"data: {}\r\n\r\n"}, {"{}"}},
    };
    // The case name goes into the failure message to tell which row failed.
    for (const auto& c : cases) EXPECT_EQ(cut_all(c.pieces), c.payloads) << c.name;
}

TEST(SseEventCutter, EventIsHandedOnWithThePieceThatEndsIt) {
    // The first event ends only with the lone newline of the second piece, and "w" only with the
    // last piece, so the four steps pin down when each payload is released.
    auto steps = cut({"data: {\"k\":1}\n", "\n", "data: z\n\ndata: w", "\n\n"});
    ASSERT_EQ(steps.size(), 4u);
    EXPECT_TRUE(steps[0].empty());
    EXPECT_EQ(steps[1], Payloads{"{\"k\":1}"});
    EXPECT_EQ(steps[2], Payloads{"z"});
    EXPECT_EQ(steps[3], Payloads{"w"});
}

TEST(SseEventCutter, UnfinishedEventOverTheCapThrows) {
    const std::string kib(1024, 'x');
    SseEventCutter cutter;
    auto ignore = [](std::string_view) {};
    cutter.feed("data: ", ignore);
    // Counts the six bytes of "data: " already fed, so fed is the total the cutter has accepted.
    std::size_t fed = 6;
    EXPECT_THROW(
        {
            while (fed <= SseEventCutter::max_event_bytes + kib.size()) {
                cutter.feed(kib, ignore);
                fed += kib.size();
            }
        },
        std::runtime_error);
    // The throwing call does not add to fed, so fed is what was accepted before it; at most the
    // cap plus one means no piece lying wholly past the cap was taken.
    EXPECT_LE(fed, SseEventCutter::max_event_bytes + 1);

    // Many short lines without a blank one are one unfinished event as well.
    SseEventCutter lines;
    // Each line is 1007 bytes, about 20 MB over 20000 lines with no blank line between, so the cap
    // must be reached within the loop.
    const std::string line = "data: " + std::string(1000, 'y') + "\n";
    EXPECT_THROW(
        {
            for (int i = 0; i < 20000; ++i) lines.feed(line, ignore);
        },
        std::runtime_error);

    // Events below the cap, one after another, never add up.
    SseEventCutter many;
    // Each event carries 1 MiB of payload, 40 MiB in all; the test expects all 40 through, so the
    // cap applies to each event and not to the stream.
    const std::string event = "data: " + std::string(1 << 20, 'z') + "\n\n";
    int seen = 0;
    for (int i = 0; i < 40; ++i) many.feed(event, [&](std::string_view) { ++seen; });
    EXPECT_EQ(seen, 40);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizer builds skip the memory test below.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Reads the peak resident set size (VmHWM) from the process's status file, in KiB; -1 if the line
// is absent.
long vm_hwm_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// Runs `fn` twice in a child process and returns how far the peak resident size rose during the
// second run, in KiB; -1 when the child failed. The first run faults in the code it needs; large
// blocks are mapped (a fixed threshold), so memory freed by growth leaves the resident set and
// only what is held at once counts.
long peak_growth_kib(const std::function<void()>& fn) {
    int fds[2];
    // -1 is also what the caller takes as a failed child.
    if (::pipe(fds) != 0) return -1;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        // Setting the threshold fixes it, in place of the adaptive default, so each block of 128
        // KiB or more gets its own mapping and leaves the resident set when freed.
        mallopt(M_MMAP_THRESHOLD, 128 * 1024);
        long growth = -1;
        fn();
        // Writing 5 to clear_refs resets the VmHWM peak to the current resident size, so growth is
        // measured from here; if the write fails, growth stays -1.
        if (std::ofstream("/proc/self/clear_refs") << "5" << std::flush) {
            long base = vm_hwm_kib();
            fn();
            growth = vm_hwm_kib() - base;
        }
        // The child reports through the pipe and leaves with _exit, so no teardown inherited from
        // the parent runs in it.
        ssize_t ignored = ::write(fds[1], &growth, sizeof growth);
        (void)ignored;
        ::_exit(0);
    }
    ::close(fds[1]);
    long growth = -1;
    // A child that exited before writing closes the pipe, the read comes back short, and the
    // result is -1.
    if (::read(fds[0], &growth, sizeof growth) != sizeof growth) growth = -1;
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return growth;
}

TEST(SseEventCutter, AnEndlessEventHoldsNoMoreThanTheCapAndOneChunk) {
    if (kSanitized) GTEST_SKIP() << "the sanitizers' allocators keep freed memory resident";
    constexpr std::size_t kChunk = 100000;
    std::string empty_lines;
    while (empty_lines.size() + 6 <= kChunk) empty_lines += "data:\n";
    struct Case {
        const char* name;
        std::string first, piece;
    };
    // Each case is a way for one event to grow without end: one data line, empty data lines, long
    // lines, or a non-data field that yields no payload.
    const Case cases[] = {
        {"one endless data line", "data: ", std::string(kChunk, 'x')},
        {"endless empty data lines", "", empty_lines},
        {"long data lines", "", "data: " + std::string(kChunk - 7, 'y') + "\n"},
        {"an ignored endless line", "event: ", std::string(kChunk, 'e')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        long growth = peak_growth_kib([&] {
            bool threw = false;
            SseEventCutter cutter;
            auto ignore = [](std::string_view) {};
            try {
                cutter.feed(c.first, ignore);
                // Feeds until the total passes the cap, so a cutter that never threw reaches the
                // _exit below.
                for (std::size_t fed = 0; fed <= SseEventCutter::max_event_bytes; fed += c.piece.size())
                    cutter.feed(c.piece, ignore);
            } catch (const std::runtime_error&) {
                threw = true;
            }
            // Exiting before the child writes makes the parent read -1 and fail the ASSERT below.
            if (!threw) ::_exit(1);
        });
        ASSERT_GE(growth, 0) << "the child did not report (no cap error?)";
        // The bound allows the cap, one piece in flight, and 1 MiB of slack for other allocations.
        EXPECT_LE(static_cast<std::size_t>(growth) * 1024, SseEventCutter::max_event_bytes + kChunk + (1u << 20));
    }
}

TEST(RpcAnswerPayload, ReadsEventFramingOnlyAtLineStarts) {
    struct Case {
        const char* body;
        const char* payload;
    };
    const Case cases[] = {
        {R"({"result":{"text":"data: x"}})", R"({"result":{"text":"data: x"}})"},
        {"{\"a\":\"\\ndata: x\"}", "{\"a\":\"\\ndata: x\"}"},
        {"event: message\ndata: {\"id\":1}\n\n", "{\"id\":1}"},
        {"data: {\"id\":1}", "{\"id\":1}"},
        {"data:{\"id\":1}\r\n\r\n", "{\"id\":1}"},
        {"event: m\r\ndata:   {}\r\n", "{}"},
        {"data: ", ""},
        {"data: 1\ndata: 2\n\n", "1"},
        {"", ""},
    };
    // A body with no "data:" at a line start comes back whole; a framed body gives its first
    // payload even without a closing blank line; an empty body gives an empty string.
    for (const auto& c : cases) EXPECT_EQ(rpc_answer_payload(c.body), c.payload) << c.body;
}

}  // namespace
}  // namespace zelvatro::a2a
