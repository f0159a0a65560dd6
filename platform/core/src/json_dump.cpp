#include "zelvatro/core/json.hpp"

#include "json_internal.hpp"
#include "json_text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include <simdjson.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zelvatro {

using json_internal::advise_huge;

namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is not valid.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    return p[i] < 0x80 ? 1 : json_text::utf8_sequence(p + i, p + s.size());
}

// Bytes that each byte adds when written: 1 for the two-byte escapes, 5 for "\u00XX", 0 for the
// bytes written as they are.
constexpr std::array<std::uint8_t, 256> make_extra() {
    std::array<std::uint8_t, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = 5;
    for (int c : {'"', '\\', '\b', '\f', '\n', '\r', '\t'}) t[c] = 1;
    return t;
}
constexpr auto kExtra = make_extra();

constexpr std::array<char, 200> make_digit_pairs() {
    std::array<char, 200> t{};
    for (int i = 0; i < 100; ++i) {
        t[2 * i] = static_cast<char>('0' + i / 10);
        t[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
    return t;
}
constexpr auto kDigitPairs = make_digit_pairs();

// Digits of `v` in decimal.
inline std::size_t decimal_digits(std::uint64_t v) {
    static constexpr std::uint64_t kPow10[] = {1ULL,
                                               10ULL,
                                               100ULL,
                                               1000ULL,
                                               10000ULL,
                                               100000ULL,
                                               1000000ULL,
                                               10000000ULL,
                                               100000000ULL,
                                               1000000000ULL,
                                               10000000000ULL,
                                               100000000000ULL,
                                               1000000000000ULL,
                                               10000000000000ULL,
                                               100000000000000ULL,
                                               1000000000000000ULL,
                                               10000000000000000ULL,
                                               100000000000000000ULL,
                                               1000000000000000000ULL,
                                               10000000000000000000ULL};
    // Digits from the bit width (log10(2) ~ 1233/4096), corrected by one comparison.
    int t = ((64 - __builtin_clzll(v | 1)) * 1233) >> 12;
    return static_cast<std::size_t>(t + (v >= kPow10[t]) + (v == 0));
}

// Writes `v` in decimal at `p`, two digits at a time from the end; returns the end.
inline char* write_decimal(char* p, std::uint64_t v) {
    char* end = p + decimal_digits(v);
    char* q = end;
    while (v >= 100) {
        std::uint64_t r = v % 100;
        v /= 100;
        q -= 2;
        std::memcpy(q, &kDigitPairs[2 * r], 2);
    }
    if (v >= 10) {
        q -= 2;
        std::memcpy(q, &kDigitPairs[2 * v], 2);
    } else {
        *--q = static_cast<char>('0' + v);
    }
    return end;
}

// Bytes `s` takes when written, quotes included.
std::size_t written_size(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0, extra = 0;
#if defined(__SSE2__)
    for (; i + 16 <= n; i += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v);
        __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
        __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
        auto special = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(control, _mm_or_si128(quote, backslash))));
        for (; special != 0; special &= special - 1) extra += kExtra[p[i + static_cast<std::size_t>(__builtin_ctz(special))]];
    }
#endif
    for (; i < n; ++i) extra += kExtra[p[i]];
    return n + 2 + extra;
}

// Bytes a double takes at most: 17 digits, sign, point and a three-digit exponent, or ".0" after
// an integer written in full ("null" for one not finite).
constexpr std::size_t kDoubleBound = 25;

// Bytes `d` takes when written.
std::size_t written_size(double d) {
    if (!std::isfinite(d)) return 4;
    char text[32];
    char* end = std::to_chars(text, text + sizeof text, d).ptr;
    for (const char* c = text; c < end; ++c)
        if (*c == '.' || *c == 'e') return static_cast<std::size_t>(end - text);
    return static_cast<std::size_t>(end - text) + 2;
}

// Bytes `j` takes when written, or about as many. Of a container of many elements an even sample
// is measured and scaled (a walk over every element of a long array of numbers costs a good part
// of writing them), and `sampled` is set. Doubles count at their bound, but for those in a sample,
// which are few: formatting each twice would cost more than the room it saves.
std::size_t estimated_size(const json& j, int indent, int depth, bool& sampled, bool in_sample = false) {
    const auto& v = json_access::storage(j);
    switch (j.type()) {
        case json::value_t::null: return 4;
        case json::value_t::boolean: return *std::get_if<bool>(&v) ? 4 : 5;
        case json::value_t::number_integer: {
            auto n = *std::get_if<std::int64_t>(&v);
            auto u = static_cast<std::uint64_t>(n);
            return n < 0 ? 1 + decimal_digits(0 - u) : decimal_digits(u);
        }
        case json::value_t::number_unsigned: return decimal_digits(*std::get_if<std::uint64_t>(&v));
        case json::value_t::number_float: return in_sample ? written_size(*std::get_if<double>(&v)) : kDoubleBound;
        case json::value_t::string: return written_size(*std::get_if<std::string>(&v));
        case json::value_t::array:
        case json::value_t::object: break;
    }
    constexpr std::size_t kSample = 256;
    const auto* a = std::get_if<json::array_t>(&v);
    const auto* o = std::get_if<json::object_t>(&v);
    const std::size_t n = a ? a->size() : o->size();
    if (n == 0) return 2;
    const auto element = [&](std::size_t i, bool sample) {
        if (a) return estimated_size((*a)[i], indent, depth + 1, sampled, sample);
        const auto& [k, e] = *(o->begin() + static_cast<std::ptrdiff_t>(i));
        return written_size(k) + estimated_size(e, indent, depth + 1, sampled, sample);
    };
    // Brackets and commas; with an indent a line per element and one for the closing bracket, and
    // a blank after each colon.
    std::size_t total = 2 + (n - 1);
    if (indent >= 0) {
        const std::size_t line = 1 + static_cast<std::size_t>(indent) * static_cast<std::size_t>(depth + 1);
        total += n * line + line - static_cast<std::size_t>(indent);
        if (o) total += n;
    }
    if (o) total += n;  // the colons
    if (n <= kSample) {
        for (std::size_t i = 0; i < n; ++i) total += element(i, in_sample);
        return total;
    }
    sampled = true;
    std::size_t sum = 0;
    for (std::size_t k = 0; k < kSample; ++k) sum += element(k * n / kSample, true);
    return total + static_cast<std::size_t>(static_cast<double>(sum) / kSample * static_cast<double>(n));
}

// Writes into one buffer through a raw cursor: room is made once per token, not per byte. A dump
// of an ordinary size is written into a block kept per thread and copied once into the string it
// returns. A larger one, when it outgrows that block, is written on into the string it returns,
// allocated once at the size estimated for the whole text: no byte is moved again, and no more
// memory is touched than the text takes (fresh pages cost more than the writing here, and a block
// that doubles as it grows touches twice as many).
class Writer {
public:
    Writer(const json& root, int indent) : root_(root), indent_(indent) {
        Scratch& s = scratch();
        if (!s.data) {
            s.data = static_cast<char*>(std::malloc(kKeep));
            if (!s.data) throw std::bad_alloc();
        }
        p_ = begin_ = s.data;
        end_ = begin_ + kKeep;
    }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    std::string take() {
        std::size_t len = size();
        if (begin_ == text_.data()) {
            text_.resize(len);
            return std::move(text_);
        }
        std::string out;
        out.reserve(len);
        advise_huge(out.data(), len);
        out.append(begin_, len);
        return out;
    }

    void room(std::size_t n) {
        if (static_cast<std::size_t>(end_ - p_) < n) grow(n);
    }
    void put(char c) {
        room(1);
        *p_++ = c;
    }
    void put(const char* s, std::size_t n) {
        room(n);
        std::memcpy(p_, s, n);
        p_ += n;
    }

    void integer(std::int64_t n) {
        room(24);
        char* p = p_;
        auto u = static_cast<std::uint64_t>(n);
        if (n < 0) {
            *p++ = '-';
            u = 0 - u;
        }
        p_ = write_decimal(p, u);
    }
    void integer(std::uint64_t n) {
        room(24);
        p_ = write_decimal(p_, n);
    }

    void number(double d) {
        if (!std::isfinite(d)) {
            put("null", 4);
            return;
        }
        room(32);
        char* start = p_;
        p_ = std::to_chars(p_, p_ + 32, d).ptr;
        // Keep the value a double when read back.
        for (const char* c = start; c < p_; ++c)
            if (*c == '.' || *c == 'e') return;
        std::memcpy(p_, ".0", 2);
        p_ += 2;
    }

    void newline(int indent, int depth) {
        std::size_t n = static_cast<std::size_t>(indent) * static_cast<std::size_t>(depth);
        room(n + 1);
        *p_++ = '\n';
        std::memset(p_, ' ', n);
        p_ += n;
    }

    void string(std::string_view s) {
        const char* src = s.data();
        const std::size_t n = s.size();
        // Bytes copied verbatim are written in blocks of 16; an escape needs 6 more.
        room(n + 2 + kBlock);
        *p_++ = '"';
        std::size_t i = 0;
        bool checked = false;  // the rest of the string was found valid UTF-8
        while (i < n) {
#if defined(__SSE2__)
            if (n - i >= kBlock) {
                __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(p_), v);
                __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v);
                __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
                __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
                __m128i special = _mm_or_si128(control, _mm_or_si128(quote, backslash));
                unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(special));
                if (!checked) mask |= static_cast<unsigned>(_mm_movemask_epi8(v));
                if (mask == 0) {
                    p_ += kBlock;
                    i += kBlock;
                    continue;
                }
                auto skip = static_cast<std::size_t>(__builtin_ctz(mask));
                p_ += skip;
                i += skip;
            }
#endif
            auto c = static_cast<unsigned char>(src[i]);
            if (c >= 0x80) {
                if (!checked) {
                    check_utf8(s, i);
                    checked = true;
                }
                *p_++ = static_cast<char>(c);
                ++i;
            } else if (kExtra[c]) {
                escape(c, n - i);
                ++i;
            } else {
                *p_++ = static_cast<char>(c);
                ++i;
            }
        }
        *p_++ = '"';
    }

private:
    static constexpr std::size_t kBlock = 16;
    static constexpr std::size_t kKeep = std::size_t{64} << 10;

    struct Scratch {
        char* data = nullptr;
        ~Scratch() { std::free(data); }
    };
    static Scratch& scratch() {
        thread_local Scratch block;
        return block;
    }

    std::size_t size() const { return static_cast<std::size_t>(p_ - begin_); }

    void grow(std::size_t n) {
        std::size_t used = size();
        std::size_t capacity;
        if (begin_ == scratch().data) {
            // Room for what room() asks beyond the text (a block store and an escape), and an
            // eighth more where the size was scaled from a sample.
            bool sampled = false;
            std::size_t estimate = estimated_size(root_, indent_, 0, sampled);
            if (sampled) estimate += estimate / 8;
            capacity = std::max(estimate + 64, used + n);
            text_.reserve(capacity);
            advise_huge(text_.data(), capacity);
            text_.resize(capacity);
            std::memcpy(text_.data(), begin_, used);
        } else {
            // Only if the estimate fell short.
            capacity = std::max(text_.size() * 2, used + n);
            text_.resize(capacity);
        }
        begin_ = text_.data();
        p_ = begin_ + used;
        end_ = begin_ + capacity;
    }

    // `left`: bytes of the string still to write, this one included.
    void escape(unsigned char c, std::size_t left) {
        static constexpr char hex[] = "0123456789abcdef";
        room(left + 6 + kBlock);
        *p_++ = '\\';
        switch (c) {
            case '"': *p_++ = '"'; break;
            case '\\': *p_++ = '\\'; break;
            case '\b': *p_++ = 'b'; break;
            case '\f': *p_++ = 'f'; break;
            case '\n': *p_++ = 'n'; break;
            case '\r': *p_++ = 'r'; break;
            case '\t': *p_++ = 't'; break;
            default: {
                const char u[5] = {'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
                std::memcpy(p_, u, 5);
                p_ += 5;
            }
        }
    }

    // Everything before `from` is ASCII; the rest is checked in one pass, and on failure again
    // byte by byte to name the first bad one.
    static void check_utf8(std::string_view s, std::size_t from) {
        if (simdjson::validate_utf8(s.data() + from, s.size() - from)) return;
        std::size_t i = from;
        while (i < s.size()) {
            std::size_t len = utf8_sequence(s, i);
            if (len == 0) break;
            i += len;
        }
        throw json::type_error("json: invalid UTF-8 byte at index " + std::to_string(i) + " of a string");
    }

    const json& root_;
    const int indent_;
    std::string text_;  // once the dump outgrew the kept block
    char* begin_;
    char* p_;
    char* end_;
};

void write_value(Writer& out, const json& j, int indent, int depth) {
    const auto& v = json_access::storage(j);
    switch (j.type()) {
        case json::value_t::null: out.put("null", 4); return;
        case json::value_t::boolean:
            if (*std::get_if<bool>(&v))
                out.put("true", 4);
            else
                out.put("false", 5);
            return;
        case json::value_t::number_integer: out.integer(*std::get_if<std::int64_t>(&v)); return;
        case json::value_t::number_unsigned: out.integer(*std::get_if<std::uint64_t>(&v)); return;
        case json::value_t::number_float: out.number(*std::get_if<double>(&v)); return;
        case json::value_t::string: out.string(*std::get_if<std::string>(&v)); return;
        case json::value_t::array: {
            const auto& a = *std::get_if<json::array_t>(&v);
            if (a.empty()) {
                out.put("[]", 2);
                return;
            }
            out.put('[');
            bool first = true;
            for (const auto& e : a) {
                if (!first) out.put(',');
                first = false;
                if (indent >= 0) out.newline(indent, depth + 1);
                // Numbers are written here: long arrays of them are common, and a call per
                // element costs as much as the writing.
                const auto& ev = json_access::storage(e);
                if (const auto* n = std::get_if<std::int64_t>(&ev))
                    out.integer(*n);
                else if (const auto* u = std::get_if<std::uint64_t>(&ev))
                    out.integer(*u);
                else if (const auto* d = std::get_if<double>(&ev))
                    out.number(*d);
                else
                    write_value(out, e, indent, depth + 1);
            }
            if (indent >= 0) out.newline(indent, depth);
            out.put(']');
            return;
        }
        case json::value_t::object: {
            const auto& o = *std::get_if<json::object_t>(&v);
            if (o.empty()) {
                out.put("{}", 2);
                return;
            }
            out.put('{');
            bool first = true;
            for (const auto& [k, e] : o) {
                if (!first) out.put(',');
                first = false;
                if (indent >= 0) out.newline(indent, depth + 1);
                out.string(k);
                if (indent >= 0)
                    out.put(": ", 2);
                else
                    out.put(':');
                write_value(out, e, indent, depth + 1);
            }
            if (indent >= 0) out.newline(indent, depth);
            out.put('}');
            return;
        }
    }
}

}  // namespace

std::string json::dump(int indent) const {
    Writer out(*this, indent);
    write_value(out, *this, indent, 0);
    return out.take();
}

}  // namespace zelvatro
