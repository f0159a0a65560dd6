// The MCP record readers on whatever a server may send as a result: they either read it or throw a
// std::runtime_error; what they read keeps the result whole and agrees with it.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "zelvatro/core/json.hpp"
#include "zelvatro/mcp_types/types.hpp"

using zelvatro::json;
namespace mcp = zelvatro::mcp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    json result;
    try {
        result = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const json::parse_error&) {
        return 0;
    }
    try {
        mcp::InitializeResult r = mcp::InitializeResult::from_json(result);
        if (!(r.raw == result) || !(json(r.protocol_version) == result["protocolVersion"])) std::abort();
    } catch (const std::runtime_error&) {
    }
    try {
        mcp::ListToolsPage page = mcp::ListToolsPage::from_json(result);
        if (!(page.raw == result) || page.tools.size() != result["tools"].size()) std::abort();
        for (std::size_t i = 0; i < page.tools.size(); ++i)
            if (!(page.tools[i].raw == result["tools"][i]) || page.tools[i].name.empty() != result["tools"][i]["name"].as_string().empty())
                std::abort();
    } catch (const std::runtime_error&) {
    }
    try {
        mcp::CallToolResult r = mcp::CallToolResult::from_json(result);
        if (!(r.raw == result) || !(r.structured_content == result["structuredContent"]) || !r.content.is_array())
            std::abort();
    } catch (const std::runtime_error&) {
    }
    return 0;
}
