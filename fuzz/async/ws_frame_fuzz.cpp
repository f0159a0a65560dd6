// Server bytes through the WebSocket frame parser and message assembler, as the client's receive
// loop feeds them: headers are parsed, messages assembled within a small cap.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "ws_frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace ws = zelvatro::async::ws;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    ws::MessageAssembler assembler(4096);
    try {
        while (!input.empty()) {
            ws::FrameHeader header;
            if (ws::parse_frame_header(input, header) == ws::ParseResult::Incomplete) break;
            if ((header.op & 0x08) == 0) assembler.check(header);
            if (header.payload_size > input.size() - header.header_size) break;
            std::string payload(input.substr(header.header_size, static_cast<std::size_t>(header.payload_size)));
            input.remove_prefix(header.header_size + static_cast<std::size_t>(header.payload_size));
            if ((header.op & 0x08) == 0) {
                if (auto message = assembler.add(header, std::move(payload))) {
                    if (message->payload.size() > 4096) __builtin_trap();
                }
            }
        }
    } catch (const std::runtime_error&) {
    }
    // Frames we write must parse back once the mask bit is cleared.
    std::string frame = ws::encode_client_frame(ws::kText, input.substr(0, 300), "abcd");
    frame[1] = static_cast<char>(frame[1] & 0x7f);
    ws::FrameHeader back;
    if (ws::parse_frame_header(frame, back) != ws::ParseResult::Complete || back.op != ws::kText ||
        back.payload_size != std::min<std::size_t>(input.size(), 300) || back.header_size + 4 + back.payload_size != frame.size())
        __builtin_trap();
    return 0;
}
