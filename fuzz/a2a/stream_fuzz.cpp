// Arbitrary bytes through the event-stream cutter, the answer-body payload finder, the stream
// event decoder and the record readers. The first byte picks the piece size the body is fed in,
// so line ends split across pieces get exercised.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "zelvatro/a2a/sse_framing.hpp"
#include "zelvatro/a2a/types.hpp"

using namespace zelvatro;

namespace {

template <class T>
void read_and_rewrite(const json& value) {
    T first;
    try {
        a2a::from_json(value, first);
    } catch (const json::exception&) {
        return;  // a non-string element in a string list
    }
    json written;
    a2a::to_json(written, first);
    T second;
    a2a::from_json(written, second);
    json rewritten;
    a2a::to_json(rewritten, second);
    // What a writer produced reads back to the same record.
    if (written != rewritten) std::abort();
}

void decode(std::string_view payload) {
    json value;
    try {
        value = json::parse(payload);
    } catch (const json::exception&) {
        return;
    }
    try {
        a2a::parse_stream_event(value.contains("result") ? value["result"] : value);
    } catch (const json::exception&) {
    }
    read_and_rewrite<a2a::Task>(value);
    read_and_rewrite<a2a::Message>(value);
    read_and_rewrite<a2a::MessageSendParams>(value);
    read_and_rewrite<a2a::TaskStatusUpdateEvent>(value);
    read_and_rewrite<a2a::TaskArtifactUpdateEvent>(value);
    read_and_rewrite<a2a::AgentCard>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::size_t piece = static_cast<std::size_t>(data[0] % 32) + 1;
    std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

    decode(a2a::rpc_answer_payload(body));

    a2a::SseEventCutter cutter;
    try {
        for (std::size_t at = 0; at < body.size(); at += piece)
            cutter.feed(body.substr(at, piece), [](std::string_view payload) { decode(payload); });
    } catch (const std::runtime_error&) {
        // Only the event size cap throws; fuzz inputs stay far below it.
        std::abort();
    }
    return 0;
}
