// The flat index of a JSON text and the split paths (flat_json.hpp).
#include "zelvatro/core/flat_json.hpp"

#include "json_text.hpp"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zelvatro::flat {

Path::Path(std::string_view text) : empty_(text.empty()) {
    if (text.empty()) return;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t dot = text.find('.', pos);
        Segment s;
        s.text = std::string(text.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos));
        if (!s.text.empty() && s.text.find_first_not_of("0123456789") == std::string::npos) {
            s.kind = Segment::element;
            for (char c : s.text) {
                const auto digit = static_cast<std::uint64_t>(c - '0');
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

std::int32_t Selection::add(const json& keep) {
    const auto at = static_cast<std::int32_t>(ranges_.size());
    const auto begin = static_cast<std::uint32_t>(entries_.size());
    ranges_.push_back({begin, begin, 0, 0});
    std::vector<const json*> nested;
    for (const auto& [key, value] : keep.as_object()) {
        const bool object = value.is_object();
        if (!object && value != json(true)) continue;  // neither: not kept
        entries_.push_back({static_cast<std::uint32_t>(names_.size()), static_cast<std::uint32_t>(key.size()),
                            object ? none : whole});
        names_ += key;
        if (object) nested.push_back(&value);
        Range& r = ranges_[static_cast<std::size_t>(at)];
        r.sizes |= std::uint64_t{1} << (key.size() < 63 ? key.size() : 63);
        if (!key.empty()) r.firsts |= std::uint64_t{1} << (static_cast<unsigned char>(key[0]) & 63);
    }
    const auto end = static_cast<std::uint32_t>(entries_.size());
    ranges_[static_cast<std::size_t>(at)].end = end;
    std::size_t next = 0;
    for (std::uint32_t i = begin; i < end; ++i)
        if (entries_[i].next == none) entries_[i].next = add(*nested[next++]);
    return at;
}

namespace {

using Node = FlatDoc::Node;
using Kind = FlatDoc::Kind;

constexpr int kMaxDepth = 64;
constexpr std::size_t kMaxIntegerDigits = 18;  // always within int64
constexpr std::size_t kMaxDecimalBytes = 40;

using json_text::is_digit;
using json_text::is_space;
using json_text::utf8_sequence;

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The position in the text is passed along by value and handed back, so that it stays in a
// register through the hot loops; a null position means the text is refused.
class Scanner {
public:
    Scanner(std::string_view text, const Selection* keep, std::vector<Node>& nodes, std::string& unescaped)
        : text_(text.data()), end_(text.data() + text.size()), keep_(keep), nodes_(nodes), base_(nodes.data()),
          capacity_(nodes.size()), unescaped_(unescaped) {}

    bool document() {
        const char* p = space(text_);
        if (p == end_ || *p != '{') return false;
        p = value(p, 0, 0, 0, keep_ ? Selection::top : Selection::whole);
        return p && space(p) == end_;
    }

private:
    [[gnu::always_inline]] const char* space(const char* p) const {
        while (p < end_ && is_space(*p)) ++p;
        return p;
    }
    // space(), for the places where a token mostly follows at once: one compare tells.
    [[gnu::always_inline]] const char* skip_space(const char* p) const {
        return p < end_ && static_cast<unsigned char>(*p) <= ' ' ? space(p) : p;
    }
    std::uint32_t offset(const char* p) const { return static_cast<std::uint32_t>(p - text_); }

    // The next node; the vector only grows, so nodes once written stay for the next read.
    std::size_t add() {
        if (count_ == capacity_) {
            nodes_.resize(capacity_ < 32 ? 32 : capacity_ * 2);
            base_ = nodes_.data();
            capacity_ = nodes_.size();
        }
        return count_++;
    }

    // A value at p read under selection `sel` (of keep_, or whole, or none: then it gets no node
    // and is only checked). Inlined into container(), so that only a nested container costs a call.
    [[gnu::always_inline]] const char* value(const char* p, std::uint32_t key_at, std::uint32_t key_size, int depth,
                                             std::int32_t sel) {
        const bool indexed = sel != Selection::none;
        const std::size_t at = indexed ? add() : kNoNode;
        Node* n = indexed ? base_ + at : &unindexed_;
        const char* const begin = p;
        switch (*p) {
            case '{':
            case '[':
                p = depth < kMaxDepth ? container(p, at, depth, sel) : nullptr;
                if (indexed) n = base_ + at;  // the children may have moved the nodes
                break;
            case '"': p = string(p, n); break;
            case 't': p = literal(p, "true", Kind::boolean, n); break;
            case 'f': p = literal(p, "false", Kind::boolean, n); break;
            case 'n': p = literal(p, "null", Kind::null, n); break;
            default: p = number(p, n, indexed); break;
        }
        if (!p) return nullptr;
        if (indexed) {
            n->key_at = key_at;
            n->key_size = key_size;
            n->raw_at = offset(begin);
            n->raw_size = static_cast<std::uint32_t>(p - begin);
            n->size = static_cast<std::uint32_t>(count_ - at);
            n->partial = sel >= 0;
        }
        return p;
    }

    // An object or an array at its opening bracket; `at`: its node, or kNoNode. White space is
    // rare between tokens, so each place looks for the token it expects first.
    [[gnu::noinline]] const char* container(const char* p, std::size_t at, int depth, std::int32_t sel) {
        const bool object = *p == '{';
        const char close = object ? '}' : ']';
        (at == kNoNode ? unindexed_ : base_[at]).kind = object ? Kind::object : Kind::array;
        p = skip_space(p + 1);
        if (p < end_ && *p == close) return p + 1;
        for (;;) {
            if (p == end_) return nullptr;
            std::uint32_t key_at = 0, key_size = 0;
            std::int32_t member_sel = sel;  // an array's elements: the array's own
            if (object) {
                if (*p != '"') return nullptr;
                const char* name_end = name(p + 1);
                if (!name_end) return nullptr;
                key_at = offset(p + 1);
                key_size = static_cast<std::uint32_t>(name_end - (p + 1));
                if (sel >= 0) member_sel = keep_->member(sel, std::string_view(p + 1, key_size));
                p = skip_space(name_end + 1);
                if (p == end_ || *p != ':') return nullptr;
                p = skip_space(p + 1);
                if (p == end_) return nullptr;
            }
            p = value(p, key_at, key_size, depth + 1, member_sel);
            if (!p) return nullptr;
            p = skip_space(p);
            if (p == end_) return nullptr;
            if (*p == close) return p + 1;
            if (*p != ',') return nullptr;
            p = skip_space(p + 1);
        }
    }

    [[gnu::always_inline]] const char* literal(const char* p, std::string_view word, Kind kind, Node* n) {
        if (static_cast<std::size_t>(end_ - p) < word.size() || std::memcmp(p, word.data(), word.size()) != 0)
            return nullptr;
        n->kind = kind;
        return p + word.size();
    }

    // What follows a number is checked by the caller (a delimiter or the end). `indexed`: the
    // value is kept, else only checked.
    [[gnu::always_inline]] const char* number(const char* p, Node* n, bool indexed) {
        const char* start = p;
        const bool negative = *p == '-';
        if (negative) ++p;
        if (p == end_) return nullptr;
        if (*p == '0') {
            ++p;
        } else if (*p >= '1' && *p <= '9') {
            while (p < end_ && is_digit(*p)) ++p;
        } else {
            return nullptr;
        }
        const std::size_t digits = static_cast<std::size_t>(p - start) - (negative ? 1 : 0);
        bool integer = true;
        if (p < end_ && *p == '.') {
            integer = false;
            ++p;
            if (p == end_ || !is_digit(*p)) return nullptr;
            while (p < end_ && is_digit(*p)) ++p;
        }
        if (p < end_ && (*p == 'e' || *p == 'E')) return nullptr;
        if (!integer) {
            n->kind = Kind::decimal;
            return static_cast<std::size_t>(p - start) <= kMaxDecimalBytes ? p : nullptr;
        }
        if (digits > kMaxIntegerDigits) return nullptr;
        n->kind = Kind::integer;
        if (!indexed) return p;
        std::int64_t v = 0;
        for (const char* d = start + (negative ? 1 : 0); d < p; ++d) v = v * 10 + (*d - '0');
        n->integer = negative ? -v : v;
        return p;
    }

    // From p up to the next '"', '\\', control byte or non-ASCII byte.
    [[gnu::always_inline]] const char* plain_run(const char* p) const {
#if defined(__SSE2__)
        const __m128i quote = _mm_set1_epi8('"');
        const __m128i backslash = _mm_set1_epi8('\\');
        const __m128i space = _mm_set1_epi8(0x20);
        while (end_ - p >= 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            // A signed compare below 0x20 takes the control bytes and every byte from 0x80 at once.
            const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                                 _mm_cmplt_epi8(v, space));
            if (const int mask = _mm_movemask_epi8(special)) return p + __builtin_ctz(static_cast<unsigned>(mask));
            p += 16;
        }
#endif
        while (p < end_) {
            const auto c = static_cast<unsigned char>(*p);
            if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return p;
            ++p;
        }
        return p;
    }

    // Past a valid UTF-8 sequence at p (a byte from 0x80), or null.
    const char* utf8(const char* p) const {
        const std::size_t n = utf8_sequence(reinterpret_cast<const unsigned char*>(p),
                                            reinterpret_cast<const unsigned char*>(end_));
        return n ? p + n : nullptr;
    }

    // A member name after its opening quote, which may not hold escapes: its closing quote.
    [[gnu::always_inline]] const char* name(const char* p) const {
        for (;;) {
            p = plain_run(p);
            if (p == end_) return nullptr;
            const auto c = static_cast<unsigned char>(*p);
            if (c == '"') return p;
            if (c < 0x80) return nullptr;  // an escape or a control byte
            if (!(p = utf8(p))) return nullptr;
        }
    }

    // A string value at its opening quote. One with escapes is copied, unescaped, to the buffer;
    // one without stays a range of the text.
    [[gnu::always_inline]] const char* string(const char* p, Node* n) {
        n->kind = Kind::string;
        n->unescaped = false;
        const char* copied = ++p;  // with escapes: the bytes before this are in the buffer
        n->str.at = offset(p);
        for (;;) {
            p = plain_run(p);
            if (p == end_) return nullptr;
            const auto c = static_cast<unsigned char>(*p);
            if (c == '"') {
                if (n->unescaped) {
                    unescaped_.append(copied, static_cast<std::size_t>(p - copied));
                    n->str.size = static_cast<std::uint32_t>(unescaped_.size() - n->str.at);
                } else {
                    n->str.size = offset(p) - n->str.at;
                }
                return p + 1;
            }
            if (c == '\\') {
                if (!n->unescaped) {
                    n->unescaped = true;
                    n->str.at = static_cast<std::uint32_t>(unescaped_.size());
                }
                unescaped_.append(copied, static_cast<std::size_t>(p - copied));
                if (!(p = unescape(p))) return nullptr;
                copied = p;
                continue;
            }
            if (c < 0x20 || !(p = utf8(p))) return nullptr;
        }
    }

    // One escape at p, appended to the buffer: past it, or null.
    [[gnu::noinline]] const char* unescape(const char* p) {
        if (++p == end_) return nullptr;
        switch (*p++) {
            case '"': unescaped_ += '"'; return p;
            case '\\': unescaped_ += '\\'; return p;
            case '/': unescaped_ += '/'; return p;
            case 'b': unescaped_ += '\b'; return p;
            case 'f': unescaped_ += '\f'; return p;
            case 'n': unescaped_ += '\n'; return p;
            case 'r': unescaped_ += '\r'; return p;
            case 't': unescaped_ += '\t'; return p;
            case 'u': break;
            default: return nullptr;
        }
        std::uint32_t cp = 0;
        if (!hex4(p, cp) || cp == 0) return nullptr;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return nullptr;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t low = 0;
            if (end_ - p < 2 || p[0] != '\\' || p[1] != 'u') return nullptr;
            p += 2;
            if (!hex4(p, low) || low < 0xDC00 || low > 0xDFFF) return nullptr;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        put_utf8(cp);
        return p;
    }

    bool hex4(const char*& p, std::uint32_t& out) const {
        if (end_ - p < 4) return false;
        for (int i = 0; i < 4; ++i) {
            const int d = hex_digit(p[i]);
            if (d < 0) return false;
            out = (out << 4) | static_cast<std::uint32_t>(d);
        }
        p += 4;
        return true;
    }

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

    static constexpr std::size_t kNoNode = static_cast<std::size_t>(-1);

    const char* const text_;
    const char* const end_;
    const Selection* const keep_;
    Node unindexed_{};  // written for the values that get no node
    std::vector<Node>& nodes_;
    Node* base_;
    std::size_t capacity_;
    std::size_t count_ = 0;
    std::string& unescaped_;
};

}  // namespace

bool FlatDoc::read(std::string_view text, const Selection* keep) {
    // Offsets are 32 bits wide; a larger text is left to the tree.
    if (text.size() > UINT32_MAX) return false;
    text_ = text.data();
    unescaped_.clear();
    return Scanner(text, keep, nodes_, unescaped_).document();
}

}  // namespace zelvatro::flat
