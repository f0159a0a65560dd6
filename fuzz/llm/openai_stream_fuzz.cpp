// Feeds arbitrary bytes, in blocks whose size comes from the first byte, to the chat-completions
// stream receiver under small limits. Nothing may escape feed(), and the held line never grows
// past the limit plus one block. A second receiver, reading every event with json's reader, must
// reach the same completion, chunks and failure.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <typeinfo>
#include <vector>

#include "zelvatro/llm/detail/openai_stream_receiver.hpp"

namespace {

struct Outcome {
    std::vector<std::string> chunks;
    zelvatro::ChatCompletion result;
    std::size_t delivered = 0;
    std::string error;
    bool done = false;
};

std::string describe(const std::exception_ptr& e) {
    if (!e) return {};
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return std::string(typeid(x).name()) + ": " + x.what();
    } catch (...) {
        return "unknown";
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t block = 1 + data[0] % 64;
    const int status = data[1] % 8 == 0 ? 429 : 200;
    data += 2;
    size -= 2;
    const char* bytes = reinterpret_cast<const char*>(data);

    constexpr std::size_t kLine = 256;
    auto run = [&](bool tree_only, bool check_pending) {
        Outcome out;
        zelvatro::llm::detail::OpenAIStreamReceiver::ChunkCallback on_chunk = [&](const std::string& c) {
            out.chunks.push_back(c);
            out.delivered += c.size();
        };
        zelvatro::llm::detail::OpenAIStreamReceiver receiver(kLine, 4096, on_chunk);
        if (tree_only) receiver.use_tree_reader_only();
        receiver.set_status(status);
        for (std::size_t off = 0; off < size; off += block) {
            const std::size_t n = size - off < block ? size - off : block;
            if (!receiver.feed(bytes + off, n)) break;
            if (check_pending && receiver.pending_line().size() > kLine) std::abort();
        }
        out.result = receiver.result();
        out.error = describe(receiver.error());
        out.done = receiver.done();
        return out;
    };

    Outcome ours = run(false, true);
    if (ours.result.message.content.size() != ours.delivered) std::abort();
    Outcome tree = run(true, false);
    const auto& a = ours.result;
    const auto& b = tree.result;
    bool same = ours.chunks == tree.chunks && ours.error == tree.error && ours.done == tree.done &&
                a.message.content == b.message.content && a.stop_reason == b.stop_reason &&
                a.prompt_tokens == b.prompt_tokens && a.completion_tokens == b.completion_tokens &&
                a.total_tokens == b.total_tokens && a.message.tool_calls.size() == b.message.tool_calls.size();
    for (std::size_t i = 0; same && i < a.message.tool_calls.size(); ++i)
        same = a.message.tool_calls[i].id == b.message.tool_calls[i].id &&
               a.message.tool_calls[i].name == b.message.tool_calls[i].name &&
               a.message.tool_calls[i].arguments == b.message.tool_calls[i].arguments;
    if (!same) std::abort();
    return 0;
}
