/*
 * Checks the headers of frames a WebSocket server sends, builds masked client frames, and joins
 * fragmented data messages, all on plain byte buffers with no socket. A reader calls
 * parse_frame_header on its buffered bytes until it returns Complete. It then holds header_size
 * plus payload_size bytes of frame. MessageAssembler::check can refuse a frame before its payload
 * is read, and add appends that payload to the open message, returning the message once a final
 * frame arrives. Any protocol violation throws std::runtime_error.
 */
#pragma once
// RFC 6455 framing: the parts of the WebSocket client that need no socket, kept apart so that
// they can be fuzzed.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "zelvatro/async/websocket.hpp"

namespace zelvatro::async::ws {

constexpr int kContinuation = 0;
constexpr int kText = 1;
constexpr int kBinary = 2;
constexpr int kClose = 8;
constexpr int kPing = 9;
constexpr int kPong = 10;

struct FrameHeader {
    bool fin = false;
    int op = 0;
    std::size_t header_size = 0;
    std::uint64_t payload_size = 0;
};

enum class ParseResult { Incomplete, Complete };

inline std::runtime_error protocol_error(const std::string& what) {
    return std::runtime_error("WebSocket protocol error: " + what);
}

// Reads a server frame's header from the front of `data`; throws on a violation.
inline ParseResult parse_frame_header(std::string_view data, FrameHeader& out) {
    // Incomplete means the header is not all buffered yet; `out` is left untouched and the caller
    // retries with more bytes.
    if (data.size() < 2) return ParseResult::Incomplete;
    auto b0 = static_cast<unsigned char>(data[0]);
    auto b1 = static_cast<unsigned char>(data[1]);
    if (b0 & 0x70) throw protocol_error("reserved bits set");
    if (b1 & 0x80) throw protocol_error("masked frame from the server");
    FrameHeader h;
    h.fin = (b0 & 0x80) != 0;
    h.op = b0 & 0x0f;
    std::uint64_t len = b1 & 0x7f;
    std::size_t size = 2;
    // Example: a second byte of 0x7E gives 126, so the length is the next two bytes big-endian;
    // 0x01 0x00 reads as 256, with a 4-byte header.
    if (len == 126) {
        if (data.size() < 4) return ParseResult::Incomplete;
        len = (static_cast<std::uint64_t>(static_cast<unsigned char>(data[2])) << 8) |
              static_cast<unsigned char>(data[3]);
        size = 4;
    } else if (len == 127) {
        if (data.size() < 10) return ParseResult::Incomplete;
        len = 0;
        for (int i = 2; i < 10; ++i) len = (len << 8) | static_cast<unsigned char>(data[static_cast<std::size_t>(i)]);
        // A 64-bit length must have its top bit clear, so any value of 2^63 or more is refused.
        if (len >> 63) throw protocol_error("frame length out of range");
        size = 10;
    }
    // Opcodes 8 to 15 are control frames, which must be final and carry at most 125 bytes.
    bool control = (h.op & 0x08) != 0;
    if (control) {
        if (h.op != kClose && h.op != kPing && h.op != kPong) throw protocol_error("unknown control opcode");
        if (!h.fin) throw protocol_error("fragmented control frame");
        if (len > 125) throw protocol_error("control frame too long");
        // A close payload is either empty or starts with a two-byte status code, so one byte
        // cannot be valid.
        if (h.op == kClose && len == 1) throw protocol_error("close frame with a one-byte payload");
    } else if (h.op != kContinuation && h.op != kText && h.op != kBinary) {
        throw protocol_error("unknown data opcode");
    }
    h.header_size = size;
    h.payload_size = len;
    out = h;
    return ParseResult::Complete;
}

// A client frame: always masked (RFC 6455 5.3) with the 4-byte `mask`.
inline std::string encode_client_frame(int op, std::string_view payload, std::string_view mask) {
    std::string frame;
    // 14 is the largest header: 2 bytes, 8 bytes of extended length and 4 mask bytes.
    frame.reserve(payload.size() + 14);
    frame.push_back(static_cast<char>(0x80 | (op & 0x0f)));
    std::uint64_t len = payload.size();
    if (len < 126) {
        // 0x80 sets the mask bit on top of the length; a 5-byte payload gives 0x85.
        frame.push_back(static_cast<char>(0x80 | len));
    } else if (len <= 0xffff) {
        frame.push_back(static_cast<char>(0x80 | 126));
        frame.push_back(static_cast<char>(len >> 8));
        frame.push_back(static_cast<char>(len & 0xff));
    } else {
        frame.push_back(static_cast<char>(0x80 | 127));
        for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((len >> shift) & 0xff));
    }
    frame.append(mask.substr(0, 4));
    // Payload byte i is XORed with mask byte i % 4.
    for (std::size_t i = 0; i < payload.size(); ++i) frame.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
    return frame;
}

// Joins data frames into messages, refusing sequence errors and oversize messages.
class MessageAssembler {
public:
    explicit MessageAssembler(std::size_t max_bytes) : max_(max_bytes) {}

    // Before the payload is read.
    void check(const FrameHeader& h) const {
        // Control frames are not checked here, since they are not part of any fragmented message.
        if (h.op & 0x08) return;
        if (h.op == kContinuation && !open_) throw protocol_error("continuation without a message");
        if (h.op != kContinuation && open_) throw protocol_error("new message inside a fragmented one");
        // The limit is tested by subtraction so the sum cannot overflow. With max_ 100 and 60
        // bytes buffered, a 50-byte frame fails because 60 > 100 - 50.
        if (h.payload_size > max_ || message_.payload.size() > max_ - h.payload_size)
            throw std::runtime_error("WebSocket message exceeds " + std::to_string(max_) + " bytes");
    }

    std::optional<WsMessage> add(const FrameHeader& h, std::string payload) {
        check(h);
        if (h.op != kContinuation) {
            message_.op = h.op;
            message_.payload = std::move(payload);
        } else {
            message_.payload += payload;
        }
        // A final frame ends the message; it is moved out and message_ is reset so the next
        // message starts empty.
        open_ = !h.fin;
        if (open_) return std::nullopt;
        WsMessage done = std::move(message_);
        message_ = WsMessage{};
        return done;
    }

private:
    std::size_t max_;
    // True while a fragmented message waits for its final frame.
    bool open_ = false;
    WsMessage message_;
};

}  // namespace zelvatro::async::ws
