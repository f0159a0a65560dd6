#pragma once
// Decodes a chunked request body, fed in pieces of any size, and refuses every form that another
// reader could frame differently: each chunk-size line, each chunk's data and each trailer line
// must end in CR LF exactly, a size is hexadecimal digits only, an extension starts with ";", and
// a trailer line is a field (no folding). The first fault in the bytes decides the status,
// whatever the pieces. Extensions and trailer fields are checked and dropped.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zelvatro::a2a {

class ChunkedBody {
public:
    struct Limits {
        std::size_t max_body_bytes;       // the data of all chunks
        std::size_t max_extension_bytes;  // the chunk extensions of all chunk-size lines
        std::size_t max_trailer_bytes;    // the trailer section
    };
    enum class Result {
        more,   // every byte offered was taken; the body goes on
        done,   // the body and its trailer section ended; bytes after them were not taken
        error,  // error_status() says why; nothing more is read
    };

    explicit ChunkedBody(Limits limits) : limits_(limits) {}

    // Starts a new body.
    void reset();
    // Reads from the start of `data`, appending what the chunks carry to `body`; `consumed` is the
    // bytes taken.
    Result read(std::string_view data, std::string& body, std::size_t& consumed);
    // 400 (malformed), 413 (data or extensions over their limit), 431 (trailer section over its limit).
    int error_status() const { return status_; }

private:
    enum class State {
        size,               // the first digit of a chunk size
        size_digits,        // further digits, or what follows them
        extension_space,    // blanks before ";"
        extension_name_at,  // blanks after ";", then a name
        extension_name,
        extension_name_end,  // blanks after a name, before "=" or ";"
        extension_value_at,  // blanks after "=", then a token or a quoted text
        extension_token,
        extension_quoted,
        extension_escape,
        extension_quoted_end,
        size_lf,
        data,
        data_cr,
        data_lf,
        trailer_line,  // the start of a trailer line, or the blank line that ends the body
        trailer_name,
        trailer_value,
        trailer_lf,
        end_lf,
        failed,
    };

    Result fail(int status);

    Limits limits_;
    State state_ = State::size;
    std::uint64_t chunk_ = 0;  // the size being read, then what is left of the chunk's data
    int digits_ = 0;
    std::size_t extension_bytes_ = 0;
    std::size_t trailer_bytes_ = 0;
    int status_ = 0;
};

}  // namespace zelvatro::a2a
