// Feeds arbitrary bytes, in blocks whose size comes from the first byte, to the chat-completions
// stream receiver under small limits. Nothing may escape feed(), and the held line never grows
// past the limit plus one block.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "zelvatro/llm/detail/openai_stream_receiver.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t block = 1 + data[0] % 64;
    const int status = data[1] % 8 == 0 ? 429 : 200;
    data += 2;
    size -= 2;

    constexpr std::size_t kLine = 256;
    std::size_t delivered = 0;
    zelvatro::llm::detail::OpenAIStreamReceiver::ChunkCallback on_chunk = [&](const std::string& c) {
        delivered += c.size();
    };
    zelvatro::llm::detail::OpenAIStreamReceiver receiver(kLine, 4096, on_chunk);
    receiver.set_status(status);
    for (std::size_t off = 0; off < size; off += block) {
        const std::size_t n = size - off < block ? size - off : block;
        if (!receiver.feed(reinterpret_cast<const char*>(data) + off, n)) break;
        if (receiver.pending_line().size() > kLine) std::abort();
    }
    zelvatro::ChatCompletion result = receiver.result();
    if (result.message.content.size() != delivered) std::abort();
    return 0;
}
