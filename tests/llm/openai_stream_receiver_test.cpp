// The chat-completions stream receiver reads most events through the flat index of their text and
// hands the rest to json's reader. Both must give the same completion, the same chunks and the same failure, on
// hand-picked events and on many generated and mutated ones.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "zelvatro/llm/detail/openai_stream_receiver.hpp"
#include "zelvatro/test/completion_difference.hpp"

namespace zelvatro::llm {
namespace {

using detail::OpenAIStreamReceiver;

// Everything the two readers are compared on: the chunks in callback order, the final completion,
// the failure text and the done flag.
struct Outcome {
    std::vector<std::string> chunks;
    ChatCompletion completion;
    std::string error;  // type and message of the failure, empty when none
    bool done = false;
};

// Feeds `body` in blocks of `block` bytes (0: at once).
Outcome receive(const std::string& body, bool tree_only, std::size_t block = 0) {
    // The receiver is built fresh for each call, so no state carries over between the runs being
    // compared.
    Outcome out;
    // The callback captures out by reference, so each chunk is appended to the Outcome that is
    // returned, in the order the receiver emits them.
    OpenAIStreamReceiver::ChunkCallback on_chunk = [&](const std::string& c) { out.chunks.push_back(c); };
    OpenAIStreamReceiver receiver(1 << 20, 1 << 24, on_chunk);
    // Forcing every event through json's reader gives the reference outcome that the index-based
    // path is compared against.
    if (tree_only) receiver.use_tree_reader_only();
    receiver.set_status(200);
    // With block 0 the block is one byte longer than the body, so the loop runs once and feeds
    // everything; for a 50-byte body, block becomes 51 and the single feed passes 50 bytes.
    if (block == 0) block = body.size() + 1;
    // The last block is cut short by min; with a 20-byte body and block 7 the feeds are 7, 7 and 6
    // bytes. A false return from feed stops the loop, so no bytes reach the receiver after it
    // reports failure.
    for (std::size_t off = 0; off < body.size(); off += block)
        if (!receiver.feed(body.data() + off, std::min(block, body.size() - off))) break;
    // Error, result and done are read after feeding, whether the loop ran to the end or stopped
    // early.
    out.error = test::describe_error(receiver.error());
    out.completion = receiver.result();
    out.done = receiver.done();
    return out;
}

// completion_difference returns an empty string when the completions match. SCOPED_TRACE attaches
// the event or body to every failure reported below it.
void expect_same(const Outcome& a, const Outcome& b, const std::string& body) {
    SCOPED_TRACE(body);
    EXPECT_EQ(a.error, b.error);
    EXPECT_EQ(a.done, b.done);
    EXPECT_EQ(a.chunks, b.chunks);
    EXPECT_EQ(test::completion_difference(a.completion, b.completion), "");
}

// Each event becomes one "data: " line followed by a blank line; for example {"a":1} becomes data:
// {"a":1} and two newlines.
std::string stream_of(const std::vector<std::string>& events) {
    std::string body;
    for (const auto& e : events) body += "data: " + e + "\n\n";
    return body;
}

// Each event follows one that sets every field, so an event that wrongly changes nothing or
// wrongly resets something shows.
const std::string kBefore =
    R"({"choices":[{"delta":{"content":"<","tool_calls":[{"index":0,"id":"c0","function":{"name":"f","arguments":"{"}}]},"finish_reason":"length"}],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})";

// Each event is placed after kBefore and before a final content event, so an event that breaks the
// stream or disturbs earlier state also changes what the trailing event yields. The result of
// reading the whole body through the tree reader is the reference. It is compared with the
// index-based reader fed at once and fed in 7-byte blocks, which split member names, escapes and
// multibyte UTF-8 sequences across feeds.
TEST(OpenAIStreamReceiver, EventFormsReadAlikeByBothReaders) {
    // The events cover the forms the receiver reads and the ways text can go wrong near them. When
    // one reader rejects an event, the other must fail with the same error text.
    const std::vector<std::string> events = {
        // common forms
        R"({"id":"x","object":"chat.completion.chunk","created":1700000000,"model":"m","choices":[{"index":0,"delta":{"content":"hi"},"finish_reason":null,"logprobs":null}]})",
        R"({"choices":[{"delta":{"role":"assistant","content":null,"refusal":null},"logprobs":{"content":[{"token":"a","logprob":-0.0001234,"bytes":[97],"top_logprobs":[]}]}}]})",
        R"({"choices":[{"delta":{},"finish_reason":"stop"}],"usage":null})",
        R"({"choices":[],"usage":{"prompt_tokens":10,"completion_tokens":20,"total_tokens":30,"prompt_tokens_details":{"cached_tokens":0},"completion_tokens_details":{"reasoning_tokens":0}}})",
        R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"call_1","type":"function","function":{"name":"get","arguments":""}}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"arguments":"{\"city\": \"Par\u00eds\"}"}},{"index":0,"function":{"arguments":"x"}}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"type":"function"},{"index":2}]}}]})",
        " \t{ \"choices\" : [ { \"delta\" : { \"content\" : \"spaced\" } } ] } \r ",
        R"({"choices":[{"delta":{"content":"a"}},{"delta":{"content":"second choice"},"finish_reason":"stop"}]})",
        // escapes and UTF-8
        R"({"choices":[{"delta":{"content":"\"\\\/\b\f\n\r\t\u0000\u00e9\u20ac\ud83d\ude00 \u0041"}}]})",
        "{\"choices\":[{\"delta\":{\"content\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBF\xF4\x8F\xBF\xBF\"}}]}",
        R"({"choices":[{"delta":{"content":"lone \ud83d here"}}]})",
        R"({"choices":[{"delta":{"content":"lone \ude00 low"}}]})",
        R"({"choices":[{"delta":{"content":"bad \uZZZZ"}}]})",
        R"({"choices":[{"delta":{"content":"bad \x"}}]})",
        "{\"choices\":[{\"delta\":{\"content\":\"ctl \x01\"}}]}",
        "{\"choices\":[{\"delta\":{\"content\":\"bad \xC0\xAF \"}}]}",
        "{\"choices\":[{\"delta\":{\"content\":\"bad \xED\xA0\x80 \"}}]}",
        "{\"choices\":[{\"delta\":{\"content\":\"bad \xF4\x90\x80\x80 \"}}]}",
        "{\"choices\":[{\"delta\":{\"content\":\"cut \xE2\x82\"}}]}",
        "{\"choices\":[{\"delta\":{\"content\":\"ok\"}}],\"x\":\"\xE0\x80\x80\"}",
        R"({"ch\u006fices":[{"delta":{"content":"escaped name"}}]})",
        R"({"choices":[{"d\u0065lta":{"content":"escaped name"}}]})",
        // repeated members: the last one counts
        R"({"choices":[{"delta":{"content":"a"}}],"choices":[{"delta":{"content":"b"}}]})",
        R"({"choices":[{"delta":{"content":"a","content":"b"}}]})",
        R"({"usage":{"prompt_tokens":1,"prompt_tokens":9},"choices":[]})",
        R"({"usage":{"prompt_tokens":4},"usage":{"completion_tokens":5}})",
        R"({"choices":[{"delta":{"content":"a"},"finish_reason":"stop","finish_reason":null}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"index":0,"index":4,"id":"a","id":"b"}]}}]})",
        // usage and index values that value<int32_t> reads as the default
        R"({"usage":{"prompt_tokens":2147483647,"completion_tokens":1},"choices":[]})",
        R"({"usage":{"prompt_tokens":2147483648,"completion_tokens":-2147483648,"total_tokens":-2147483649}})",
        R"({"usage":{"prompt_tokens":1.0,"completion_tokens":"3","total_tokens":true}})",
        R"({"usage":{"prompt_tokens":-0,"completion_tokens":null,"total_tokens":1e2}})",
        R"({"usage":{"prompt_tokens":123456789012345678901234567890}})",
        R"({"usage":{}})",
        R"({"usage":7})",
        R"({"usage":[1]})",
        R"({"choices":[{"delta":{"tool_calls":[{"index":-1,"id":"neg"},{"index":99999999999,"id":"big"},{"index":"2","id":"str"}]}}]})",
        // shapes the general reader decides
        R"({"choices":[{"delta":{"content":5}}]})",
        R"({"choices":[{"delta":{"content":["x"]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"id":1}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"id":null}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"function":{"name":null}}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"function":null,"id":"n"}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"function":"f","id":"s"}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[7,{"id":"after"}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":{"id":"obj"}}}]})",
        R"({"choices":[{"delta":{"tool_calls":null,"content":"n"}}]})",
        R"({"choices":[{"delta":"text"}]})",
        R"({"choices":[{"delta":null,"finish_reason":"stop"}]})",
        R"({"choices":[null]})",
        R"({"choices":[7,{"delta":{"content":"x"}}]})",
        R"({"choices":{"delta":{"content":"x"}}})",
        R"({"choices":"none"})",
        R"({"choices":null})",
        R"({"choices":[{"finish_reason":5}]})",
        R"({"choices":[{"finish_reason":"tool_calls"}]})",
        R"({"choices":[{"finish_reason":"function_call"}]})",
        R"({"choices":[{"finish_reason":"content_filter"}]})",
        R"({"choices":[{"finish_reason":"st\u006fp"}]})",
        R"({"choices":[{"finish_reason":""}]})",
        R"({"error":{"message":"overloaded"}})",
        R"({"choices":[],"error":null})",
        "7", "[1,2]", "\"text\"", "null", "\xEF\xBB\xBF{\"choices\":[{\"delta\":{\"content\":\"bom\"}}]}",
        // numbers and literals elsewhere
        R"({"created":-0.5e-7,"a":[0,-0,1E+2,2.5E10,123456789012345678,1234567890123456789,1e400,1e-400,0.1234567890123456789012],"choices":[]})",
        R"({"a":1.5e308,"b":9e99,"choices":[{"delta":{"content":"n"}}]})",
        R"({"a":01,"choices":[]})", R"({"a":1.,"choices":[]})", R"({"a":.5,"choices":[]})", R"({"a":-,"choices":[]})",
        R"({"a":1e,"choices":[]})", R"({"a":+1,"choices":[]})", R"({"a":tru,"choices":[]})", R"({"a":nul})",
        R"({"a":true,"b":false,"c":null,"choices":[]})", R"({"a":truex})", R"({"a":NaN})",
        // grammar
        R"({"choices":[]},)", R"({"choices":[]}x)", R"({"choices":[],})", R"({"choices":[,]})", R"({,"choices":[]})",
        R"({"choices":[{"delta":{"content":"a"}}])", R"({"choices" [])", R"({choices:[]})", R"({"choices":['x']})",
        R"({"choices":[{"delta":{"content":"unterminated}}]})", "{}", "{ }", "{\"\":1}", R"({"a":{"b":[[],{}]}})",
        std::string(70, '[') + std::string(70, ']'),
        "{\"a\":" + std::string(63, '[') + std::string(63, ']') + ",\"choices\":[{\"delta\":{\"content\":\"d\"}}]}",
        "{\"a\":" + std::string(100, '[') + std::string(100, ']') + ",\"choices\":[{\"delta\":{\"content\":\"d\"}}]}",
        "{\"a\":" + std::string(600, '[') + std::string(600, ']') + "}",
    };
    for (const auto& e : events) {
        // The trailing ">" event shows whether the receiver still accepts and appends content
        // after the event under test.
        const std::string body = stream_of({kBefore, e, R"({"choices":[{"delta":{"content":">"}}]})"});
        Outcome tree = receive(body, true);
        expect_same(receive(body, false), tree, e);
        expect_same(receive(body, false, 7), tree, e);
    }
}

// Random events built from the members the receiver reads and the kinds of text around them,
// then the same events with bytes changed.
class EventGenerator {
public:
    // All randomness comes from one engine seeded here, so the same seed and the same order of
    // calls give the same events.
    explicit EventGenerator(std::uint32_t seed) : rng_(seed) {}

    // Each top-level member is added with its own probability, then shuffled, so usage can come
    // before choices or be alone. The 5% case copies the text of one member already present so
    // that repeated members get exercised. The emptiness check keeps pick from being called with
    // 0.
    std::string event() {
        std::vector<std::string> members;
        if (chance(0.5)) members.push_back(R"("id":"chatcmpl-)" + std::to_string(pick(1000)) + "\"");
        if (chance(0.3)) members.push_back(R"("created":)" + number());
        if (chance(0.8)) members.push_back(R"("choices":)" + choices());
        if (chance(0.3)) members.push_back(R"("usage":)" + usage());
        if (chance(0.2)) members.push_back("\"" + name() + "\":" + any(0));
        if (chance(0.02)) members.push_back(R"("error":)" + any(0));
        if (chance(0.05) && !members.empty()) members.push_back(members[pick(members.size())]);
        std::shuffle(members.begin(), members.end(), rng_);
        return "{" + join(members) + "}";
    }

    // Makes one to three edits, each at a random position: a byte is replaced, deleted or
    // inserted. The byte set holds JSON punctuation, number and escape characters, UTF-8 lead and
    // continuation bytes and a control byte. The loop stops once the text is empty, since pick
    // needs a size of at least 1.
    std::string mutate(std::string text) {
        const char bytes[] = {'"', '\\', '{', '}', '[', ']', ',', ':', '0', '-', 'e', '.', 'u', ' ', '\x80', '\xC3', '\x01', 'n'};
        for (int i = 0, n = 1 + static_cast<int>(pick(3)); i < n && !text.empty(); ++i) {
            std::size_t at = pick(text.size());
            switch (pick(3)) {
                case 0: text[at] = bytes[pick(sizeof bytes)]; break;
                case 1: text.erase(at, 1); break;
                default: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), bytes[pick(sizeof bytes)]);
            }
        }
        return text;
    }

private:
    // Returns true with probability p, so chance(0.3) is true on about three draws in ten.
    bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
    // Returns a uniform value in 0 to n-1; n must be at least 1, since n-1 wraps to the largest
    // size_t when n is 0.
    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
    // One call in ten returns a suffix of " \t\r " of one to four characters; pick(4) returning 2
    // gives "\r ".
    std::string ws() { return chance(0.1) ? std::string(" \t\r ").substr(pick(4)) : ""; }

    // Joins with commas and no trailing comma; an empty list gives "" and a single part is
    // returned unchanged.
    static std::string join(const std::vector<std::string>& parts) {
        std::string out;
        for (const auto& p : parts) out += (out.empty() ? "" : ",") + p;
        return out;
    }

    // The list includes an empty name and an escaped name, next to the names the receiver reads,
    // so those paths are reached inside random objects.
    std::string name() {
        const char* names[] = {"content", "delta", "index", "id", "function", "name", "arguments", "usage",
                               "choices", "finish_reason", "tool_calls", "prompt_tokens", "x", "", "t\\u0065"};
        return names[pick(std::size(names))];
    }

    // Joins zero to five pieces between quotes; zero pieces gives an empty string literal. The
    // pieces mix escapes, raw multibyte UTF-8, a lone surrogate escape, a truncated multibyte
    // sequence, DEL and escaped JSON text.
    std::string text() {
        const char* pieces[] = {"a", "word ", "\\n", "\\\"", "\\\\", "\\/", "\\u00e9", "\\ud83d\\ude00", "\\ud83d",
                                "\\u0000", "\xC3\xA9", "\xF0\x9F\x98\x80", "\xE2\x82", "\x7F", "{\\\"k\\\":1}", "\\t"};
        std::string out = "\"";
        for (std::size_t i = 0, n = pick(6); i < n; ++i) out += pieces[pick(std::size(pieces))];
        return out + "\"";
    }

    // The values sit on both sides of the 32-bit signed limits, exceed 64 bits, or use fractions
    // and exponents, so usage and index reading meets every such form.
    std::string number() {
        const char* numbers[] = {"0", "-0", "7", "-3", "2147483647", "2147483648", "-2147483648", "-2147483649",
                                 "1.5", "1e3", "-2.5E-3", "123456789012345678", "1234567890123456789",
                                 "18446744073709551616", "1e400", "0.000001"};
        return numbers[pick(std::size(numbers))];
    }

    // Above depth 3 only the four scalar cases are drawn, so containers appear at depths 0 to 3 at
    // most and any(4) always returns a scalar. Below that, pick(7) makes arrays twice as likely as
    // objects, with 0 to 2 elements each.
    std::string any(int depth) {
        switch (depth > 3 ? pick(4) : pick(7)) {
            case 0: return text();
            case 1: return number();
            // Gives null half the time, and true or false a quarter of the time each.
            case 2: return chance(0.5) ? "null" : (chance(0.5) ? "true" : "false");
            case 3: return "\"s\"";
            case 4: {
                std::vector<std::string> m;
                for (std::size_t i = 0, n = pick(3); i < n; ++i) m.push_back("\"" + name() + "\":" + any(depth + 1));
                return "{" + join(m) + "}";
            }
            default: {
                std::vector<std::string> m;
                for (std::size_t i = 0, n = pick(3); i < n; ++i) m.push_back(any(depth + 1));
                return "[" + ws() + join(m) + "]";
            }
        }
    }

    // Mostly the expected type, sometimes any value.
    std::string string_or_any() { return chance(0.9) ? text() : any(2); }
    std::string int_or_any() { return chance(0.85) ? number() : any(2); }

    // One call in twenty gives a value that may not be an array; otherwise an array of up to two
    // choices, each replaced by an arbitrary value one time in ten.
    std::string choices() {
        if (chance(0.05)) return any(1);
        std::vector<std::string> c;
        for (std::size_t i = 0, n = pick(3); i < n; ++i) c.push_back(chance(0.9) ? choice() : any(2));
        return "[" + join(c) + "]";
    }

    // finish_reason takes null, known reasons, an unknown string or a number, and ws() may pad the
    // braces.
    std::string choice() {
        std::vector<std::string> m;
        if (chance(0.3)) m.push_back(R"("index":0)");
        if (chance(0.8)) m.push_back(R"("delta":)" + (chance(0.9) ? delta() : any(2)));
        if (chance(0.4)) {
            const char* reasons[] = {"null", "\"stop\"", "\"length\"", "\"tool_calls\"", "\"other\"", "5"};
            m.push_back(std::string(R"("finish_reason":)") + reasons[pick(std::size(reasons))]);
        }
        if (chance(0.1)) m.push_back(R"("logprobs":)" + any(2));
        std::shuffle(m.begin(), m.end(), rng_);
        return "{" + ws() + join(m) + ws() + "}";
    }

    // content is null one time in five, and tool_calls is an array nine times in ten. The extra
    // member's random name may repeat content or tool_calls, which exercises the rule that the
    // last repeated member counts.
    std::string delta() {
        std::vector<std::string> m;
        if (chance(0.2)) m.push_back(R"("role":"assistant")");
        if (chance(0.6)) m.push_back(R"("content":)" + (chance(0.2) ? std::string("null") : string_or_any()));
        if (chance(0.3)) {
            std::vector<std::string> calls;
            for (std::size_t i = 0, n = pick(3); i < n; ++i) calls.push_back(chance(0.9) ? call() : any(3));
            m.push_back(R"("tool_calls":)" + (chance(0.9) ? "[" + join(calls) + "]" : any(3)));
        }
        if (chance(0.1)) m.push_back("\"" + name() + "\":" + any(3));
        std::shuffle(m.begin(), m.end(), rng_);
        return "{" + join(m) + "}";
    }

    // index may be a number beyond the 32-bit range or not a number at all. The replacement for
    // function uses any(4), which is always a scalar, so the non-object case is a string, number
    // or literal.
    std::string call() {
        std::vector<std::string> m;
        if (chance(0.7)) m.push_back(R"("index":)" + int_or_any());
        if (chance(0.4)) m.push_back(R"("id":)" + string_or_any());
        if (chance(0.3)) m.push_back(R"("type":"function")");
        if (chance(0.7)) {
            std::vector<std::string> f;
            if (chance(0.5)) f.push_back(R"("name":)" + string_or_any());
            if (chance(0.7)) f.push_back(R"("arguments":)" + string_or_any());
            m.push_back(R"("function":)" + (chance(0.9) ? "{" + join(f) + "}" : any(4)));
        }
        std::shuffle(m.begin(), m.end(), rng_);
        return "{" + join(m) + "}";
    }

    // Returns null or an arbitrary value one time in ten, five percent each; otherwise an object
    // whose token counts may hold any number form or non-numbers.
    std::string usage() {
        if (chance(0.1)) return chance(0.5) ? "null" : any(1);
        std::vector<std::string> m;
        if (chance(0.8)) m.push_back(R"("prompt_tokens":)" + int_or_any());
        if (chance(0.8)) m.push_back(R"("completion_tokens":)" + int_or_any());
        if (chance(0.6)) m.push_back(R"("total_tokens":)" + int_or_any());
        if (chance(0.3)) m.push_back(R"("prompt_tokens_details":{"cached_tokens":0})");
        std::shuffle(m.begin(), m.end(), rng_);
        return "{" + join(m) + "}";
    }

    // One engine serves every helper and each std::shuffle, so adding or reordering a draw changes
    // all later events.
    std::mt19937 rng_;
};

// Runs 4000 rounds of four events, with odd rounds mutated. The block size cycles through 1 to 97:
// round 0 is fed byte by byte and round 96 in 97-byte blocks. The tree-only reading of the whole
// body is the reference.
TEST(OpenAIStreamReceiver, GeneratedAndMutatedStreamsReadAlikeByBothReaders) {
    constexpr std::uint32_t kSeed = 20260;
    EventGenerator gen(kSeed);
    for (int round = 0; round < 4000; ++round) {
        std::vector<std::string> events;
        for (int i = 0; i < 4; ++i) events.push_back(round % 2 ? gen.mutate(gen.event()) : gen.event());
        const std::string body = stream_of(events);
        Outcome tree = receive(body, true);
        expect_same(receive(body, false, 1 + static_cast<std::size_t>(round % 97)), tree, body);
        // Stops at the first failing round and names it. Since each round depends on every earlier
        // draw, the failure is reproduced by running again from the start with the same seed.
        if (::testing::Test::HasFailure()) FAIL() << "seed " << kSeed << ", round " << round;
    }
}

}  // namespace
}  // namespace zelvatro::llm
