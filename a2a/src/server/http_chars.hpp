#pragma once
// The character classes of HTTP/1.1's grammar, shared by the request head reader and the chunked
// body decoder so that both judge a byte alike.

#include <array>
#include <string_view>

namespace zelvatro::a2a::http_chars {

enum : unsigned char {
    tchar = 1,       // a token's characters
    vchar = 2,       // visible ASCII: a request-target's characters
    field_char = 4,  // a field value's (and a quoted text's): visible, blank or obs-text, never a control
};

inline constexpr std::array<unsigned char, 256> classes = [] {
    std::array<unsigned char, 256> table{};
    for (int c = 0x21; c <= 0x7e; ++c) table[c] |= vchar | field_char;
    for (int c = 0x80; c <= 0xff; ++c) table[c] |= field_char;
    table[' '] |= field_char;
    table['\t'] |= field_char;
    for (int c = '0'; c <= '9'; ++c) table[c] |= tchar;
    for (int c = 'a'; c <= 'z'; ++c) table[c] |= tchar;
    for (int c = 'A'; c <= 'Z'; ++c) table[c] |= tchar;
    for (const char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] |= tchar;
    return table;
}();

inline bool is(char c, unsigned char cls) { return (classes[static_cast<unsigned char>(c)] & cls) != 0; }
inline bool is_tchar(char c) { return is(c, tchar); }
inline bool is_field_char(char c) { return is(c, field_char); }
inline bool is_blank(char c) { return c == ' ' || c == '\t'; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A hexadecimal digit's value, or -1.
inline int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace zelvatro::a2a::http_chars
