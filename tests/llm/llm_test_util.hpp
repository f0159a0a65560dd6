#pragma once
// Small helpers shared by the LLM tests.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "zelvatro/llm/openai_provider.hpp"

namespace zelvatro::test {

// Runs `fn` and checks that it throws exactly E (or a subclass) with the text `what`.
template <class E, class Fn>
void expect_error(Fn&& fn, const std::string& what) {
    try {
        fn();
        ADD_FAILURE() << "no exception, expected: " << what;
    } catch (const E& e) {
        EXPECT_EQ(std::string(e.what()), what);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "wrong exception type, text: " << e.what() << "; expected: " << what;
    }
}

inline llm::OpenAIProvider::Config provider_config(const std::string& base_url) {
    llm::OpenAIProvider::Config c;
    c.api_key = "sk-test-key";
    c.base_url = base_url;
    c.default_model = "gpt-4o-mini";
    c.timeout_seconds = 30;
    c.allow_plaintext_loopback = true;
    c.max_sse_line_bytes = 64 * 1024;
    c.max_stream_response_bytes = 4 * 1024 * 1024;
    return c;
}

inline ChatMessage user_message(const std::string& text) {
    ChatMessage m;
    m.role = "user";
    m.content = text;
    return m;
}

inline CompletionParams user_params(const std::string& text) {
    CompletionParams p;
    p.messages.push_back(user_message(text));
    return p;
}

// Splits `text` into pieces of `size` bytes, so that lines straddle the reads.
inline std::vector<std::string> pieces(const std::string& text, std::size_t size) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < text.size(); i += size) out.push_back(text.substr(i, size));
    return out;
}

// Split points chosen by a seeded generator: pieces of 1 to 48 bytes.
inline std::vector<std::string> rechunk(const std::string& text, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_int_distribution<std::size_t> size(1, 48);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t n = std::min(size(gen), text.size() - i);
        out.push_back(text.substr(i, n));
        i += n;
    }
    return out;
}

}  // namespace zelvatro::test
