// The flat reading of one stream event and the split paths (event_doc.hpp).
#include "event_doc.hpp"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zelvatro::llm::schema_stream {

// Splits on '.'; an empty text gives no segments and sets empty_. "a..b" gives a, an empty segment
// and b, and a leading '.' gives an empty first segment.
Path::Path(std::string_view text) : empty_(text.empty()) {
    if (text.empty()) return;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t dot = text.find('.', pos);
        Segment s;
        s.text = std::string(text.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos));
        // An all-digit segment is an element index; leading zeros are accepted, so "01" is index
        // 1.
        if (!s.text.empty() && s.text.find_first_not_of("0123456789") == std::string::npos) {
            s.kind = Segment::element;
            for (char c : s.text) {
                const auto digit = static_cast<std::uint64_t>(c - '0');
                // index * 10 + digit would pass UINT64_MAX exactly when index > (UINT64_MAX -
                // digit) / 10, so "18446744073709551616" becomes huge_element, and its index stops
                // at the partial value.
                if (s.index > (UINT64_MAX - digit) / 10) {
                    s.kind = Segment::huge_element;
                    break;
                }
                s.index = s.index * 10 + digit;
            }
        }
        segments_.push_back(std::move(s));
        // A trailing '.' ends the path.
        if (dot == std::string_view::npos || dot + 1 == text.size()) return;
        pos = dot + 1;
    }
}

namespace {

using Node = FlatDoc::Node;
using Kind = FlatDoc::Kind;

// Containers may open at depths 0 to 63; a scalar may still sit at depth 64.
constexpr int kMaxDepth = 64;
// At most 18 digits stay below 10^18, under the int64 limit, so the accumulation in number cannot
// overflow; a longer integer fails the whole read.
constexpr std::size_t kMaxIntegerDigits = 18;  // always within int64
// Counts the full text of a decimal, with its sign and point; only its text is kept.
constexpr std::size_t kMaxDecimalBytes = 40;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Length of the valid UTF-8 sequence at p (p < end, *p >= 0x80), or 0.
std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
    const unsigned char c = p[0];
    const auto n = static_cast<std::size_t>(end - p);
    const auto cont = [&](std::size_t k) { return (p[k] & 0xC0) == 0x80; };
    if (c >= 0xC2 && c <= 0xDF) return n >= 2 && cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (n < 3 || !cont(1) || !cont(2)) return 0;
        if (c == 0xE0 && p[1] < 0xA0) return 0;   // overlong
        if (c == 0xED && p[1] >= 0xA0) return 0;  // surrogates
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (n < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
        if (c == 0xF0 && p[1] < 0x90) return 0;   // overlong
        if (c == 0xF4 && p[1] >= 0x90) return 0;  // beyond U+10FFFF
        return 4;
    }
    return 0;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Recursive descent over one JSON object that appends nodes to nodes_ in preorder. Each node's end
// is the index one past its last descendant, so a subtree can be skipped by jumping there. Keys
// and string values are views into the input or into unescaped_. Any syntax error returns false,
// leaving nodes partly filled.
class Scanner {
public:
    Scanner(std::string_view text, std::vector<Node>& nodes, std::string& unescaped)
        : p_(text.data()), end_(text.data() + text.size()), nodes_(nodes), unescaped_(unescaped) {}

    // Only an object is taken as the root; trailing whitespace is allowed, and any other trailing
    // byte fails.
    bool document() {
        space();
        if (p_ == end_ || *p_ != '{') return false;
        if (!value({}, 0)) return false;
        space();
        return p_ == end_;
    }

private:
    void space() {
        while (p_ < end_ && is_space(*p_)) ++p_;
    }

    // The slot is reserved before the children so a parent precedes them; it is reached by index,
    // since children's emplace_back may reallocate nodes_. Callers ensure p_ is not at end_ before
    // the switch reads it.
    bool value(std::string_view key, int depth) {
        const std::size_t at = nodes_.size();
        nodes_.emplace_back();
        nodes_[at].key = key;
        const char* begin = p_;
        bool ok;
        switch (*p_) {
            case '{': ok = depth < kMaxDepth && object(at, depth); break;
            case '[': ok = depth < kMaxDepth && array(at, depth); break;
            case '"': {
                ++p_;
                const Span text = string(false);
                ok = text.data != nullptr;
                nodes_[at].kind = Kind::string;
                nodes_[at].text = std::string_view(text.data, text.size);
                break;
            }
            case 't': ok = literal("true", Kind::boolean, at); break;
            case 'f': ok = literal("false", Kind::boolean, at); break;
            case 'n': ok = literal("null", Kind::null, at); break;
            // Any other byte goes to number, which fails unless it is '-' or a digit.
            default: ok = number(at); break;
        }
        if (!ok) return false;
        // raw is the value's exact text, and end is set only once all children have been added.
        nodes_[at].raw = std::string_view(begin, static_cast<std::size_t>(p_ - begin));
        nodes_[at].end = static_cast<std::uint32_t>(nodes_.size());
        return true;
    }

    bool object(std::size_t at, int depth) {
        nodes_[at].kind = Kind::object;
        ++p_;
        space();
        if (p_ < end_ && *p_ == '}') {
            ++p_;
            return true;
        }
        for (;;) {
            // A trailing comma fails here, because a '"' must follow every ','. Duplicate names
            // are each stored, and nothing here merges them.
            if (p_ == end_ || *p_ != '"') return false;
            ++p_;
            const Span key = string(true);
            if (!key.data) return false;
            space();
            if (p_ == end_ || *p_ != ':') return false;
            ++p_;
            space();
            if (p_ == end_ || !value(std::string_view(key.data, key.size), depth + 1)) return false;
            space();
            if (p_ == end_) return false;
            if (*p_ == '}') {
                ++p_;
                return true;
            }
            if (*p_ != ',') return false;
            ++p_;
            space();
        }
    }

    bool array(std::size_t at, int depth) {
        nodes_[at].kind = Kind::array;
        ++p_;
        space();
        if (p_ < end_ && *p_ == ']') {
            ++p_;
            return true;
        }
        for (;;) {
            if (p_ == end_ || !value({}, depth + 1)) return false;
            space();
            if (p_ == end_) return false;
            if (*p_ == ']') {
                ++p_;
                return true;
            }
            if (*p_ != ',') return false;
            ++p_;
            space();
        }
    }

    // Matches a prefix only, so "trueX" passes here and fails at the caller's delimiter check.
    bool literal(std::string_view word, Kind kind, std::size_t at) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0)
            return false;
        p_ += word.size();
        nodes_[at].kind = kind;
        return true;
    }

    // What follows a number is checked by the caller (a delimiter or the end).
    bool number(std::size_t at) {
        const char* start = p_;
        const bool negative = *p_ == '-';
        if (negative) ++p_;
        if (p_ == end_) return false;
        // A leading 0 takes a single digit, so "01" leaves '1' for the caller, which rejects it.
        if (*p_ == '0') {
            ++p_;
        } else if (*p_ >= '1' && *p_ <= '9') {
            while (p_ < end_ && is_digit(*p_)) ++p_;
        } else {
            return false;
        }
        const std::size_t digits = static_cast<std::size_t>(p_ - start) - (negative ? 1 : 0);
        bool integer = true;
        if (p_ < end_ && *p_ == '.') {
            integer = false;
            ++p_;
            if (p_ == end_ || !is_digit(*p_)) return false;
            while (p_ < end_ && is_digit(*p_)) ++p_;
        }
        // Exponents are refused outright, so 1e5 fails the read.
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) return false;
        if (!integer) {
            nodes_[at].kind = Kind::decimal;
            return static_cast<std::size_t>(p_ - start) <= kMaxDecimalBytes;
        }
        // digits leaves out the sign; "-0" is stored as the integer 0.
        if (digits > kMaxIntegerDigits) return false;
        std::int64_t v = 0;
        for (const char* d = start + (negative ? 1 : 0); d < p_; ++d) v = v * 10 + (*d - '0');
        nodes_[at].kind = Kind::integer;
        nodes_[at].integer = negative ? -v : v;
        return true;
    }

    // The bytes from p_ up to the next '"', '\\', control byte or non-ASCII byte.
    void plain_run() {
#if defined(__SSE2__)
        // Sixteen bytes per step. min(v, 0x1F) == v marks bytes up to 0x1F, and the movemask of v
        // itself marks bytes of 0x80 and above by their top bit. ctz gives the first marked byte,
        // and the scalar loop finishes the last bytes.
        while (end_ - p_ >= 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
            const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v);
            const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
            const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
            const __m128i special = _mm_or_si128(control, _mm_or_si128(quote, backslash));
            const auto mask = static_cast<unsigned>(_mm_movemask_epi8(special) | _mm_movemask_epi8(v));
            if (mask != 0) {
                p_ += __builtin_ctz(mask);
                return;
            }
            p_ += 16;
        }
#endif
        while (p_ < end_) {
            const auto c = static_cast<unsigned char>(*p_);
            if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return;
            ++p_;
        }
    }

    // A string's value, returned in registers (a view written to memory and read back whole
    // stalls the store buffer). data is null when the text is not taken.
    struct Span {
        const char* data;
        std::size_t size;
    };

    // After the opening quote; `key`: a member name, which may not hold escapes.
    Span string(bool key) {
        const char* start = p_;
        for (;;) {
            plain_run();
            if (p_ == end_) return {};
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                const Span out{start, static_cast<std::size_t>(p_ - start)};
                ++p_;
                return out;
            }
            if (c == '\\') return key ? Span{} : escaped(start);
            if (c < 0x20) return {};
            const std::size_t n = utf8_sequence(reinterpret_cast<const unsigned char*>(p_),
                                                reinterpret_cast<const unsigned char*>(end_));
            if (n == 0) return {};
            p_ += n;
        }
    }

    // A string with escapes, from `start`; p_ is at the first backslash. Its value goes to the
    // reserved buffer, which never reallocates within one document.
    Span escaped(const char* start) {
        // from marks where this string begins, so the Spans of earlier strings in the buffer stay
        // untouched; the plain part already scanned is copied first.
        const std::size_t from = unescaped_.size();
        unescaped_.append(start, static_cast<std::size_t>(p_ - start));
        for (;;) {
            const char* run = p_;
            plain_run();
            unescaped_.append(run, static_cast<std::size_t>(p_ - run));
            if (p_ == end_) return {};
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                ++p_;
                return Span{unescaped_.data() + from, unescaped_.size() - from};
            }
            if (c < 0x20) return {};
            if (c >= 0x80) {
                const std::size_t n = utf8_sequence(reinterpret_cast<const unsigned char*>(p_),
                                                    reinterpret_cast<const unsigned char*>(end_));
                if (n == 0) return {};
                unescaped_.append(p_, n);
                p_ += n;
                continue;
            }
            // A backslash.
            ++p_;
            if (p_ == end_) return {};
            const char e = *p_++;
            switch (e) {
                case '"': unescaped_ += '"'; break;
                case '\\': unescaped_ += '\\'; break;
                case '/': unescaped_ += '/'; break;
                case 'b': unescaped_ += '\b'; break;
                case 'f': unescaped_ += '\f'; break;
                case 'n': unescaped_ += '\n'; break;
                case 'r': unescaped_ += '\r'; break;
                case 't': unescaped_ += '\t'; break;
                case 'u': {
                    std::uint32_t cp = 0;
                    if (!hex4(cp) || cp == 0) return {};
                    if (cp >= 0xDC00 && cp <= 0xDFFF) return {};
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        std::uint32_t low = 0;
                        if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return {};
                        p_ += 2;
                        if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return {};
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    }
                    put_utf8(cp);
                    break;
                }
                default: return {};
            }
        }
    }

    // Shifts into out, which callers set to zero first; on a bad digit p_ stays put and the string
    // fails.
    bool hex4(std::uint32_t& out) {
        if (end_ - p_ < 4) return false;
        for (int i = 0; i < 4; ++i) {
            const int d = hex_digit(p_[i]);
            if (d < 0) return false;
            out = (out << 4) | static_cast<std::uint32_t>(d);
        }
        p_ += 4;
        return true;
    }

    // Six escape bytes give at most three output bytes, and a twelve-byte pair gives four, so the
    // output never outgrows its text.
    void put_utf8(std::uint32_t cp) {
        if (cp < 0x80) {
            unescaped_ += static_cast<char>(cp);
        } else if (cp < 0x800) {
            unescaped_ += static_cast<char>(0xC0 | (cp >> 6));
            unescaped_ += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            unescaped_ += static_cast<char>(0xE0 | (cp >> 12));
            unescaped_ += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            unescaped_ += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            unescaped_ += static_cast<char>(0xF0 | (cp >> 18));
            unescaped_ += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            unescaped_ += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            unescaped_ += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    const char* p_;
    const char* end_;
    std::vector<Node>& nodes_;
    std::string& unescaped_;
};

}  // namespace

// Nodes hold views into text, so text must outlive any use of this document until the next read,
// which clears them.
bool FlatDoc::read(std::string_view text) {
    nodes_.clear();
    unescaped_.clear();
    // An unescaped value is never longer than its text, so views into the buffer stay valid.
    if (unescaped_.capacity() < text.size()) unescaped_.reserve(text.size());
    return Scanner(text, nodes_, unescaped_).document();
}

}  // namespace zelvatro::llm::schema_stream
