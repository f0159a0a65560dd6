#include "zelvatro/llm/detail/openai_stream_receiver.hpp"

#include <cstring>
#include <limits>
#include <stdexcept>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "openai_helpers.hpp"
#include "zelvatro/core/json.hpp"

namespace zelvatro::llm::detail {

namespace {

constexpr std::size_t kMaxErrorBodyBytes = 65536;

[[noreturn]] void throw_line_limit() {
    throw std::length_error("OpenAIProvider SSE line exceeds configured limit");
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A byte a string may hold as it is: not the quote, the backslash, a control byte or part of a
// multi-byte sequence.
bool is_plain(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

// The first byte at or after `p` that is not plain, or `end`.
const char* find_special(const char* p, const char* end) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    while (end - p >= 16) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // A signed compare below 0x20 takes the control bytes and every byte from 0x80 at once.
        __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                                   _mm_cmplt_epi8(x, space));
        if (int mask = _mm_movemask_epi8(hit)) return p + __builtin_ctz(static_cast<unsigned>(mask));
        p += 16;
    }
#endif
    while (p < end && is_plain(static_cast<unsigned char>(*p))) ++p;
    return p;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Four hex digits at p (p + 4 <= end checked by the caller), or -1.
int hex4(const char* p) {
    int v = 0;
    for (int i = 0; i < 4; ++i) {
        int d = hex_digit(p[i]);
        if (d < 0) return -1;
        v = v * 16 + d;
    }
    return v;
}

void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// A string's raw bytes between its quotes, as found by the reader.
struct RawString {
    std::string_view bytes;
    bool escaped = false;
};

// Appends the decoded text of a string the reader has checked already.
void decode(const RawString& raw, std::string& out) {
    if (!raw.escaped) {
        out.append(raw.bytes);
        return;
    }
    const char* p = raw.bytes.data();
    const char* end = p + raw.bytes.size();
    while (p < end) {
        const char* slash = static_cast<const char*>(std::memchr(p, '\\', static_cast<std::size_t>(end - p)));
        if (!slash) {
            out.append(p, end);
            return;
        }
        out.append(p, slash);
        char e = slash[1];
        p = slash + 2;
        switch (e) {
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': {
                auto cp = static_cast<std::uint32_t>(hex4(p));
                p += 4;
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    auto low = static_cast<std::uint32_t>(hex4(p + 2));
                    p += 6;
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                append_utf8(out, cp);
                break;
            }
            default: out.push_back(e);  // '"', '\\' and '/'
        }
    }
}

}  // namespace

// One pass over an event's text that checks the whole of it and picks out the members the
// receiver reads. It takes the common forms only: whenever it returns false (text it does not
// accept, or a form it leaves to the general reader, such as a repeated member, an escaped name,
// a surrogate escape without its pair, a very long number or deep nesting), the event goes
// through json's reader instead, which decides. So what it accepts must be valid JSON with the
// same values that reader would give.
class FastEventReader {
public:
    struct Event {
        bool usage = false;
        bool has_prompt = false, has_completion = false, has_total = false;
        std::int32_t prompt = 0, completion = 0, total = 0;
        bool has_reason = false;
        std::string_view reason;  // raw, unescaped
        bool has_content = false;
    };

    FastEventReader(std::string_view text, std::string& content, std::string& scratch,
                    std::vector<OpenAIStreamReceiver::CallDelta>& calls)
        : p_(text.data()), end_(text.data() + text.size()), content_(content), scratch_(scratch), calls_(calls) {
        content_.clear();
        scratch_.clear();
        calls_.clear();
    }

    bool read(Event& ev) {
        skip_space();
        if (!at('{')) return false;
        ++p_;
        bool seen_usage = false, seen_choices = false;
        bool ok = members([&](const RawString& key) {
            if (key.escaped || key.bytes == "error") return false;
            if (key.bytes == "usage") return once(seen_usage) && usage(ev);
            if (key.bytes == "choices") return once(seen_choices) && choices(ev);
            return skip(1);
        });
        if (!ok) return false;
        skip_space();
        return p_ == end_;
    }

private:
    static constexpr int kMaxDepth = 64;  // deeper text goes to the general reader

    static bool once(bool& seen) {
        if (seen) return false;
        seen = true;
        return true;
    }

    bool at(char c) const { return p_ < end_ && *p_ == c; }
    void skip_space() {
        while (p_ < end_ && is_space(*p_)) ++p_;
    }
    bool eat(char c) {
        skip_space();
        if (!at(c)) return false;
        ++p_;
        return true;
    }

    // After "{": each member's value is left to `on_member`, which must read it.
    template <class F>
    bool members(F&& on_member) {
        skip_space();
        if (at('}')) {
            ++p_;
            return true;
        }
        for (;;) {
            skip_space();
            RawString key;
            if (!at('"') || !string(key) || !eat(':')) return false;
            skip_space();
            if (!on_member(key)) return false;
            skip_space();
            if (at(',')) {
                ++p_;
            } else if (at('}')) {
                ++p_;
                return true;
            } else {
                return false;
            }
        }
    }

    // After "[": each element is left to `on_element`.
    template <class F>
    bool elements(F&& on_element) {
        skip_space();
        if (at(']')) {
            ++p_;
            return true;
        }
        for (;;) {
            skip_space();
            if (!on_element()) return false;
            skip_space();
            if (at(',')) {
                ++p_;
            } else if (at(']')) {
                ++p_;
                return true;
            } else {
                return false;
            }
        }
    }

    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0)
            return false;
        p_ += word.size();
        return true;
    }

    bool null() {
        if (!at('n')) return false;
        return literal("null");
    }

    // At the opening quote.
    bool string(RawString& out) {
        const char* begin = ++p_;
        out.escaped = false;
        for (;;) {
            p_ = find_special(p_, end_);
            if (p_ == end_) return false;
            auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                out.bytes = std::string_view(begin, static_cast<std::size_t>(p_ - begin));
                ++p_;
                return true;
            }
            if (c == '\\') {
                out.escaped = true;
                if (!escape()) return false;
            } else if (c < 0x20 || !utf8_sequence()) {
                return false;
            }
        }
    }

    bool escape() {
        if (end_ - p_ < 2) return false;
        switch (p_[1]) {
            case '"':
            case '\\':
            case '/':
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't': p_ += 2; return true;
            case 'u': break;
            default: return false;
        }
        if (end_ - p_ < 6) return false;
        int cp = hex4(p_ + 2);
        if (cp < 0 || (cp >= 0xDC00 && cp <= 0xDFFF)) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (end_ - p_ < 12 || p_[6] != '\\' || p_[7] != 'u') return false;
            int low = hex4(p_ + 8);
            if (low < 0xDC00 || low > 0xDFFF) return false;
            p_ += 12;
            return true;
        }
        p_ += 6;
        return true;
    }

    // One well-formed UTF-8 sequence of two to four bytes at p_.
    bool utf8_sequence() {
        auto b = [&](std::ptrdiff_t i) { return static_cast<unsigned char>(p_[i]); };
        auto cont = [&](std::ptrdiff_t i) { return (b(i) & 0xC0) == 0x80; };
        const std::ptrdiff_t n = end_ - p_;
        unsigned char c = b(0);
        std::ptrdiff_t len;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
        } else {
            return false;
        }
        if (n < len) return false;
        for (std::ptrdiff_t i = 1; i < len; ++i)
            if (!cont(i)) return false;
        if (c == 0xE0 && b(1) < 0xA0) return false;  // overlong
        if (c == 0xED && b(1) > 0x9F) return false;  // surrogate
        if (c == 0xF0 && b(1) < 0x90) return false;  // overlong
        if (c == 0xF4 && b(1) > 0x8F) return false;  // beyond U+10FFFF
        p_ += len;
        return true;
    }

    // A number of moderate length, whose double can neither overflow nor underflow; longer ones
    // are left to the general reader. `integer`: no fraction and no exponent.
    bool number(bool& integer, std::int64_t& value) {
        bool negative = at('-');
        if (negative) ++p_;
        if (p_ == end_ || !is_digit(*p_)) return false;
        std::int64_t v = 0;
        if (*p_ == '0') {
            ++p_;
        } else {
            int digits = 0;
            for (; p_ < end_ && is_digit(*p_); ++p_) {
                if (++digits > 18) return false;
                v = v * 10 + (*p_ - '0');
            }
        }
        integer = true;
        if (at('.')) {
            integer = false;
            ++p_;
            int digits = 0;
            for (; p_ < end_ && is_digit(*p_); ++p_)
                if (++digits > 18) return false;
            if (digits == 0) return false;
        }
        if (at('e') || at('E')) {
            integer = false;
            ++p_;
            if (at('-') || at('+')) ++p_;
            int digits = 0;
            for (; p_ < end_ && is_digit(*p_); ++p_)
                if (++digits > 2) return false;
            if (digits == 0) return false;
        }
        value = negative ? -v : v;
        return true;
    }

    // Checks any value, keeping nothing.
    bool skip(int depth) {
        if (depth > kMaxDepth || p_ == end_) return false;
        switch (*p_) {
            case '{': ++p_; return members([&](const RawString&) { return skip(depth + 1); });
            case '[': ++p_; return elements([&] { return skip(depth + 1); });
            case '"': {
                RawString ignored;
                return string(ignored);
            }
            case 't': return literal("true");
            case 'f': return literal("false");
            case 'n': return literal("null");
            default: {
                bool integer;
                std::int64_t value;
                return number(integer, value);
            }
        }
    }

    // A member read as value<std::int32_t>(key, default) reads it: set only for an integer in range.
    bool int32_member(bool& seen, bool& has, std::int32_t& out, int depth) {
        if (!once(seen)) return false;
        if (!at('-') && !(p_ < end_ && is_digit(*p_))) return skip(depth);
        bool integer = false;
        std::int64_t value = 0;
        if (!number(integer, value)) return false;
        if (integer && value >= std::numeric_limits<std::int32_t>::min() &&
            value <= std::numeric_limits<std::int32_t>::max()) {
            has = true;
            out = static_cast<std::int32_t>(value);
        }
        return true;
    }

    // A string kept as a range of scratch_.
    bool scratch_string(bool& seen, bool& has, std::size_t& at_, std::size_t& size) {
        if (!once(seen) || !at('"')) return false;
        RawString raw;
        if (!string(raw)) return false;
        at_ = scratch_.size();
        decode(raw, scratch_);
        size = scratch_.size() - at_;
        has = true;
        return true;
    }

    bool usage(Event& ev) {
        if (null()) return true;
        if (!at('{')) return false;
        ++p_;
        ev.usage = true;
        bool seen_prompt = false, seen_completion = false, seen_total = false;
        return members([&](const RawString& key) {
            if (key.escaped) return false;
            if (key.bytes == "prompt_tokens") return int32_member(seen_prompt, ev.has_prompt, ev.prompt, 2);
            if (key.bytes == "completion_tokens")
                return int32_member(seen_completion, ev.has_completion, ev.completion, 2);
            if (key.bytes == "total_tokens") return int32_member(seen_total, ev.has_total, ev.total, 2);
            return skip(2);
        });
    }

    bool choices(Event& ev) {
        if (null()) return true;
        if (!at('[')) return false;
        ++p_;
        bool first = true;
        return elements([&] {
            if (!first) return skip(2);
            first = false;
            return choice(ev);
        });
    }

    bool choice(Event& ev) {
        if (!at('{')) return false;
        ++p_;
        bool seen_reason = false, seen_delta = false;
        return members([&](const RawString& key) {
            if (key.escaped) return false;
            if (key.bytes == "finish_reason") {
                if (!once(seen_reason)) return false;
                if (null()) return true;
                RawString raw;
                if (!at('"') || !string(raw) || raw.escaped) return false;
                ev.has_reason = true;
                ev.reason = raw.bytes;
                return true;
            }
            if (key.bytes == "delta") return once(seen_delta) && delta(ev);
            return skip(3);
        });
    }

    bool delta(Event& ev) {
        if (null()) return true;
        if (!at('{')) return false;
        ++p_;
        bool seen_content = false, seen_calls = false;
        return members([&](const RawString& key) {
            if (key.escaped) return false;
            if (key.bytes == "content") {
                if (!once(seen_content)) return false;
                if (null()) return true;
                RawString raw;
                if (!at('"') || !string(raw)) return false;
                decode(raw, content_);
                ev.has_content = true;
                return true;
            }
            if (key.bytes == "tool_calls") {
                if (!once(seen_calls)) return false;
                if (null()) return true;
                if (!at('[')) return false;
                ++p_;
                return elements([&] { return tool_call(); });
            }
            return skip(4);
        });
    }

    bool tool_call() {
        if (!at('{')) return false;
        ++p_;
        OpenAIStreamReceiver::CallDelta call;
        bool seen_index = false, has_index = false, seen_id = false, seen_function = false;
        bool ok = members([&](const RawString& key) {
            if (key.escaped) return false;
            if (key.bytes == "index") return int32_member(seen_index, has_index, call.index, 6);
            if (key.bytes == "id") return scratch_string(seen_id, call.has_id, call.id_at, call.id_size);
            if (key.bytes == "function") {
                if (!once(seen_function) || !at('{')) return false;
                ++p_;
                bool seen_name = false, seen_arguments = false;
                return members([&](const RawString& name) {
                    if (name.escaped) return false;
                    if (name.bytes == "name")
                        return scratch_string(seen_name, call.has_name, call.name_at, call.name_size);
                    if (name.bytes == "arguments")
                        return scratch_string(seen_arguments, call.has_arguments, call.arguments_at,
                                              call.arguments_size);
                    return skip(7);
                });
            }
            return skip(6);
        });
        if (!ok) return false;
        calls_.push_back(call);
        return true;
    }

    const char* p_;
    const char* end_;
    std::string& content_;
    std::string& scratch_;
    std::vector<OpenAIStreamReceiver::CallDelta>& calls_;
};

OpenAIStreamReceiver::OpenAIStreamReceiver(std::size_t max_sse_line_bytes, std::size_t max_stream_response_bytes,
                                           const ChunkCallback& on_chunk)
    : max_line_(max_sse_line_bytes), max_total_(max_stream_response_bytes), on_chunk_(on_chunk) {}

bool OpenAIStreamReceiver::feed(const char* data, std::size_t size) noexcept {
    if (error_ || done_) return false;
    try {
        consume(data, size);
    } catch (...) {
        error_ = std::current_exception();
        return false;
    }
    return !done_;
}

void OpenAIStreamReceiver::consume(const char* data, std::size_t size) {
    if (size > max_total_ - received_)
        throw std::length_error("OpenAIProvider stream exceeds configured response limit");
    received_ += size;

    if (status_ != 200) {
        if (size > kMaxErrorBodyBytes - error_body_.size())
            throw std::length_error("OpenAIProvider error response exceeds configured limit");
        error_body_.append(data, size);
        return;
    }

    // Lines are handled where they arrive; only an unterminated one is kept, to be finished by
    // the next block.
    const char* p = data;
    const char* const end = data + size;
    auto line_end = [&]() -> const char* {
        if (p == end) return nullptr;
        return static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    };
    if (!buffer_.empty()) {
        const char* newline = line_end();
        if (!newline) {
            if (size > max_line_ - std::min(max_line_, buffer_.size())) throw_line_limit();
            buffer_.append(data, size);
            return;
        }
        buffer_.append(p, newline);
        p = newline + 1;
        end_line(buffer_);
        buffer_.clear();
        if (done_) return;
    }
    while (const char* newline = line_end()) {
        end_line(std::string_view(p, static_cast<std::size_t>(newline - p)));
        p = newline + 1;
        if (done_) return;
    }
    if (static_cast<std::size_t>(end - p) > max_line_) throw_line_limit();
    buffer_.assign(p, end);
}

void OpenAIStreamReceiver::end_line(std::string_view line) {
    if (line.size() > max_line_) throw_line_limit();
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    handle_line(line);
}

void OpenAIStreamReceiver::handle_line(std::string_view line) {
    constexpr std::string_view prefix = "data:";
    if (line.substr(0, prefix.size()) != prefix) return;
    std::string_view payload = line.substr(prefix.size());
    if (!payload.empty() && payload.front() == ' ') payload.remove_prefix(1);
    if (payload.empty()) return;
    if (payload == "[DONE]") {
        done_ = true;
        return;
    }
    handle_event(payload);
}

void OpenAIStreamReceiver::handle_event(std::string_view payload) {
    if (tree_only_ || !handle_event_fast(payload)) handle_event_tree(payload);
}

bool OpenAIStreamReceiver::handle_event_fast(std::string_view payload) {
    FastEventReader::Event ev;
    if (!FastEventReader(payload, chunk_, scratch_, call_deltas_).read(ev)) return false;
    // The same effects, in the same order, as handle_event_tree.
    if (ev.usage) {
        std::int32_t prompt = ev.has_prompt ? ev.prompt : 0;
        std::int32_t completion = ev.has_completion ? ev.completion : 0;
        auto sum = static_cast<std::int32_t>(static_cast<std::uint32_t>(prompt) + static_cast<std::uint32_t>(completion));
        prompt_tokens_ = prompt;
        completion_tokens_ = completion;
        total_tokens_ = ev.has_total ? ev.total : sum;
    }
    if (ev.has_reason) stop_reason_ = normalize_finish_reason_text(ev.reason);
    if (ev.has_content) {
        content_ += chunk_;
        if (on_chunk_) on_chunk_(chunk_);
    }
    for (const CallDelta& delta : call_deltas_) {
        if (!delta.has_id && !delta.has_name && !delta.has_arguments) continue;
        ToolCall& call = tool_calls_[delta.index];
        if (delta.has_id) call.id.assign(scratch_, delta.id_at, delta.id_size);
        if (delta.has_name) call.name.append(scratch_, delta.name_at, delta.name_size);
        if (delta.has_arguments) call.arguments.append(scratch_, delta.arguments_at, delta.arguments_size);
    }
    return true;
}

void OpenAIStreamReceiver::handle_event_tree(std::string_view payload) {
    // Only these members are built; the rest of each event is checked and dropped.
    static const json wanted = json::parse(
        R"({"error":true,"usage":true,"choices":{"finish_reason":true,"delta":{"content":true,"tool_calls":true}}})");
    json event;
    try {
        event = json::parse_selected(payload, wanted);
    } catch (const json::exception& e) {
        throw std::runtime_error("Malformed SSE data JSON: " + std::string(payload) + " (" + e.what() + ")");
    }
    if (!event.is_object()) return;
    if (event.contains("error")) throw std::runtime_error("API stream error: " + std::string(payload));

    if (const json& usage = event["usage"]; !usage.is_null()) {
        std::int32_t prompt = usage.value<std::int32_t>("prompt_tokens", 0);
        std::int32_t completion = usage.value<std::int32_t>("completion_tokens", 0);
        // 32-bit addition, wrapping rather than overflowing
        auto sum = static_cast<std::int32_t>(static_cast<std::uint32_t>(prompt) + static_cast<std::uint32_t>(completion));
        prompt_tokens_ = prompt;
        completion_tokens_ = completion;
        total_tokens_ = usage.value<std::int32_t>("total_tokens", sum);
    }

    const json& choices = event["choices"];
    if (!choices.is_array() || choices.empty()) return;
    const json& choice = choices[0];
    if (std::string reason = normalize_finish_reason(choice); !reason.empty()) stop_reason_ = std::move(reason);

    const json& delta = choice["delta"];
    if (const json& content = delta["content"]; !content.is_null()) {
        const std::string& text = content.as_string();
        content_ += text;
        if (on_chunk_) on_chunk_(text);
    }

    const json& calls = delta["tool_calls"];
    if (!calls.is_array()) return;
    for (const json& element : calls.as_array()) {
        const json& id = element["id"];
        const json& function = element["function"];
        const bool has_id = element.contains("id");
        const bool has_name = function.contains("name");
        const bool has_arguments = function.contains("arguments");
        if (!has_id && !has_name && !has_arguments) continue;
        ToolCall& call = tool_calls_[element.value<std::int32_t>("index", 0)];
        if (has_id) call.id = id.as_string();
        if (has_name) call.name += function["name"].as_string();
        if (has_arguments) call.arguments += function["arguments"].as_string();
    }
}

ChatCompletion OpenAIStreamReceiver::result() const {
    ChatCompletion out;
    out.message.role = "assistant";
    out.message.content = content_;
    out.message.tool_calls.reserve(tool_calls_.size());
    for (const auto& [index, call] : tool_calls_) out.message.tool_calls.push_back(call);
    if (!stop_reason_.empty())
        out.stop_reason = stop_reason_;
    else
        out.stop_reason = out.message.tool_calls.empty() ? "end_turn" : "tool_use";
    out.prompt_tokens = prompt_tokens_;
    out.completion_tokens = completion_tokens_;
    out.total_tokens = total_tokens_;
    return out;
}

}  // namespace zelvatro::llm::detail
