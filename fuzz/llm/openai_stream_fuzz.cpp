// Feeds arbitrary bytes, in blocks whose size comes from the first byte, to the chat-completions
// stream receiver under small limits: the second byte picks the status (bits 0-2) and the response
// limit (bits 3-7: none, or 128 to 3968 bytes, so that inputs of the default maximum length reach
// it). Nothing may escape feed(), and the held line never grows past the limit plus one block. A second receiver, reading every event with json's reader, must
// reach the same completion, chunks and failure.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "zelvatro/llm/detail/openai_stream_receiver.hpp"
#include "zelvatro/test/completion_difference.hpp"

namespace {

struct Outcome {
    std::vector<std::string> chunks;
    zelvatro::ChatCompletion result;
    std::size_t delivered = 0;
    std::string error;
    bool done = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t block = 1 + data[0] % 64;
    const int status = data[1] % 8 == 0 ? 429 : 200;
    const std::size_t limit = data[1] >> 3 == 0 ? std::size_t{1} << 20 : std::size_t{128} * (data[1] >> 3);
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
        zelvatro::llm::detail::OpenAIStreamReceiver receiver(kLine, limit, on_chunk);
        if (tree_only) receiver.use_tree_reader_only();
        receiver.set_status(status);
        for (std::size_t off = 0; off < size; off += block) {
            const std::size_t n = size - off < block ? size - off : block;
            if (!receiver.feed(bytes + off, n)) break;
            if (check_pending && receiver.pending_line().size() > kLine) std::abort();
        }
        out.result = receiver.result();
        out.error = zelvatro::test::describe_error(receiver.error());
        out.done = receiver.done();
        return out;
    };

    Outcome ours = run(false, true);
    if (ours.result.message.content.size() != ours.delivered) std::abort();
    Outcome tree = run(true, false);
    const bool same = ours.chunks == tree.chunks && ours.error == tree.error && ours.done == tree.done &&
                      zelvatro::test::completion_difference(ours.result, tree.result).empty();
    if (!same) std::abort();
    return 0;
}
