// Touches one class of each library, so that each is a needed library of the program; nothing
// connects anywhere.
#include <cstdio>

#include "zelvatro/a2a/client.hpp"
#include "zelvatro/llm/openai_provider.hpp"
#include "zelvatro/mcp/client/client.hpp"

int main() {
    zelvatro::a2a::A2AClient a2a("http://127.0.0.1:9");
    zelvatro::llm::OpenAIProvider::Config config;
    config.base_url = "http://127.0.0.1:9/v1";
    config.default_model = "m";
    config.max_sse_line_bytes = 1024;
    config.max_stream_response_bytes = 1024;
    auto provider = zelvatro::llm::OpenAIProvider::create(config);
    zelvatro::mcp::MCPClient mcp("http://127.0.0.1:9");
    std::printf("consumer ok: %s\n", provider->get_name().c_str());
    return 0;
}
