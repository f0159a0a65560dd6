#include "zelvatro/core/json.hpp"

#include "json_text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <simdjson.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zelvatro {

namespace {

const json& null_value() noexcept {
    static const json n;
    return n;
}

}  // namespace

struct json_access {
    static auto& storage(json& j) noexcept { return j.v_; }
    static const auto& storage(const json& j) noexcept { return j.v_; }
    static auto& members(json::object_t& o) noexcept { return o.m_; }
};

namespace {

namespace od = simdjson::ondemand;

[[noreturn]] void fail_parse(std::size_t offset, std::string_view reason) {
    throw json::parse_error("json: parse error at byte " + std::to_string(offset) + ": " + std::string(reason));
}

using json_text::is_digit;

// Reads a number token as a double: any text of the JSON number grammar (an integer beyond 64 bits,
// an exponent of many digits too) reads as the nearest double, as other parsers read it, except
// one too large for a double. False when the text is not a number.
bool read_wide_number(std::string_view t, double& out) {
    std::size_t i = 0, n = t.size();
    bool negative = i < n && t[i] == '-';
    if (negative) ++i;
    if (i == n || !is_digit(t[i])) return false;
    long long magnitude = 0;  // decimal position of the first significant digit
    bool significant = false;
    if (t[i] == '0') {
        ++i;
    } else {
        for (; i < n && is_digit(t[i]); ++i) {
            if (significant || t[i] != '0') significant = true;
            if (significant) ++magnitude;
        }
    }
    if (i < n && t[i] == '.') {
        ++i;
        if (i == n || !is_digit(t[i])) return false;
        for (; i < n && is_digit(t[i]); ++i) {
            if (!significant && t[i] != '0') significant = true;
            if (!significant) --magnitude;
        }
    }
    long long exponent = 0;
    if (i < n && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        bool exp_negative = i < n && t[i] == '-';
        if (i < n && (t[i] == '-' || t[i] == '+')) ++i;
        if (i == n || !is_digit(t[i])) return false;
        for (; i < n && is_digit(t[i]); ++i)
            if (exponent < 100000) exponent = exponent * 10 + (t[i] - '0');
        if (exp_negative) exponent = -exponent;
    }
    if (i != n) return false;
    auto r = std::from_chars(t.data(), t.data() + n, out);
    if (r.ec == std::errc() && r.ptr == t.data() + n) return std::isfinite(out);
    if (r.ec != std::errc::result_out_of_range || !significant || magnitude + exponent > 0) return false;
    out = negative ? -0.0 : 0.0;  // below the smallest double
    return true;
}

// Builds our tree straight from simdjson's On-Demand iterator: values are read once, in order,
// and every value is visited, so the whole text is validated.
class TreeBuilder {
public:
    using Member = json::object_t::value_type;

    // `elements` and `members`: stacks that the values of the arrays and objects being read are
    // gathered on, so each container is allocated once, at its final size.
    TreeBuilder(const char* base, std::vector<json>& elements, std::vector<Member>& members)
        : base_(base), elements_(elements), members_(members) {}

    // `wrapped`: the text is a scalar that parse() put inside "[...]", because simdjson 3.0's
    // readers of a root scalar let some trailing bytes through; exactly one element must be there.
    void document(od::document& doc, json& out, bool wrapped, const json* keep) {
        od::value v;
        check(doc.get_value().get(v), doc);
        if (!wrapped) {
            value(v, out, 0, keep);
        } else {
            od::array arr;
            check(v.get_array().get(arr), v);
            std::size_t count = 0;
            for (auto element : arr) {
                od::value e;
                check(std::move(element).get(e), v);
                if (++count > 1) fail(simdjson::TRAILING_CONTENT, e);
                value(e, out, 0);
            }
            if (count == 0) fail_parse(0, simdjson::error_message(simdjson::EMPTY));
        }
        // Past the last token the location is out of bounds; anything else is trailing text.
        const char* rest = nullptr;
        if (!doc.current_location().get(rest)) fail_at(rest, simdjson::error_message(simdjson::TRAILING_CONTENT));
    }

    // The offset is reported in the caller's text, before any wrapping.
    void set_shift(std::size_t shift) { shift_ = shift; }

private:
    [[noreturn]] void fail_at(const char* where, std::string_view reason) {
        std::size_t offset = 0;
        if (where && where >= base_ + shift_) offset = static_cast<std::size_t>(where - base_) - shift_;
        fail_parse(offset, reason);
    }
    template <class V>
    [[noreturn]] void fail(simdjson::error_code e, V& at) {
        const char* where = nullptr;
        if (at.current_location().get(where)) where = nullptr;
        fail_at(where, simdjson::error_message(e));
    }
    template <class V>
    void check(simdjson::error_code e, V& at) {
        if (e) fail(e, at);
    }

    // `keep`: null to build the whole value, or a selection (see parse_selected) of the members
    // to build; the others are checked and dropped.
    void value(od::value v, json& out, std::size_t depth, const json* keep = nullptr) {
        od::json_type t;
        check(v.type().get(t), v);
        if (t == od::json_type::object) {
            if (depth >= json::max_depth) too_deep(v);
            od::object obj;
            check(v.get_object().get(obj), v);
            const std::size_t base = members_.size();
            for (auto member : obj) {
                od::field f;
                check(std::move(member).get(f), v);
                std::string_view key;
                check(f.unescaped_key().get(key), v);
                const json* sub = nullptr;
                if (keep) {
                    const json& wanted = selected(*keep, key);
                    if (wanted.is_object()) {
                        sub = &wanted;
                    } else if (!wanted.is_boolean() || !*std::get_if<bool>(&json_access::storage(wanted))) {
                        skip(f.value(), depth + 1);
                        continue;
                    }
                }
                std::string name(key);
                json member_value;
                value(f.value(), member_value, depth + 1, sub);
                members_.emplace_back(std::move(name), std::move(member_value));
            }
            adopt_members(json_access::storage(out).emplace<json::object_t>(), base);
        } else if (t == od::json_type::array) {
            if (depth >= json::max_depth) too_deep(v);
            od::array arr;
            check(v.get_array().get(arr), v);
            auto& a = json_access::storage(out).emplace<json::array_t>();
            // The outermost array is counted first (one pass over its structure) and built in
            // place, so a long list of records or numbers is neither moved as it grows nor held
            // twice; deeper arrays are gathered on the stack, which would otherwise repeat the
            // pass once per level.
            if (depth == 0) {
                std::size_t count = 0;
                check(arr.count_elements().get(count), v);
                a.reserve(count);
                for (auto element : arr) {
                    od::value e;
                    check(std::move(element).get(e), v);
                    value(e, a.emplace_back(), depth + 1, keep);
                }
                return;
            }
            const std::size_t base = elements_.size();
            for (auto element : arr) {
                od::value e;
                check(std::move(element).get(e), v);
                json element_value;
                value(e, element_value, depth + 1, keep);
                elements_.push_back(std::move(element_value));
            }
            a.reserve(elements_.size() - base);
            std::move(elements_.begin() + static_cast<std::ptrdiff_t>(base), elements_.end(), std::back_inserter(a));
            elements_.resize(base);
        } else {
            scalar(v, t, out);
        }
    }

    // Moves the members gathered from `base` on into `o`, in key order; of a key given twice the
    // last value stays. Members usually arrive in order (our own dumps always do), which is
    // checked first.
    void adopt_members(json::object_t& o, std::size_t base) {
        auto first = members_.begin() + static_cast<std::ptrdiff_t>(base);
        auto last = members_.end();
        auto less = [](const Member& a, const Member& b) { return std::string_view(a.first) < std::string_view(b.first); };
        bool ordered = true;
        for (auto it = first; it != last && it + 1 != last; ++it) {
            if (!less(*it, *(it + 1))) {
                ordered = false;
                break;
            }
        }
        auto& m = json_access::members(o);
        m.reserve(static_cast<std::size_t>(last - first));
        if (ordered) {
            std::move(first, last, std::back_inserter(m));
        } else {
            // Stable, so that of equal keys the last read stays last.
            if (last - first <= 16) {
                for (auto it = first + 1; it < last; ++it)
                    for (auto j = it; j != first && less(*j, *(j - 1)); --j) std::iter_swap(j, j - 1);
            } else {
                std::stable_sort(first, last, less);
            }
            for (auto it = first; it != last; ++it)
                if (it + 1 == last || it->first != (it + 1)->first) m.push_back(std::move(*it));
        }
        members_.erase(first, last);
    }

    // The selection for member `key`; null when none. Selections are a few members, where a scan
    // that compares lengths first beats the map's search.
    static const json& selected(const json& keep, std::string_view key) {
        const auto& members = *std::get_if<json::object_t>(&json_access::storage(keep));
        if (members.size() > 8) return keep[key];
        for (const auto& [name, sub] : members)
            if (name.size() == key.size() && std::memcmp(name.data(), key.data(), key.size()) == 0) return sub;
        return null_value();
    }

    // Checks a value as value() would, building nothing that allocates.
    void skip(od::value v, std::size_t depth) {
        od::json_type t;
        check(v.type().get(t), v);
        switch (t) {
            case od::json_type::object: {
                if (depth >= json::max_depth) too_deep(v);
                od::object obj;
                check(v.get_object().get(obj), v);
                for (auto member : obj) {
                    od::field f;
                    check(std::move(member).get(f), v);
                    std::string_view key;
                    check(f.unescaped_key().get(key), v);
                    skip(f.value(), depth + 1);
                }
                return;
            }
            case od::json_type::array: {
                if (depth >= json::max_depth) too_deep(v);
                od::array arr;
                check(v.get_array().get(arr), v);
                for (auto element : arr) {
                    od::value e;
                    check(std::move(element).get(e), v);
                    skip(e, depth + 1);
                }
                return;
            }
            case od::json_type::string: {
                std::string_view s;
                check(v.get_string().get(s), v);
                return;
            }
            default: {
                json ignored;
                scalar(v, t, ignored);
            }
        }
    }

    template <class V>
    void scalar(V& v, od::json_type t, json& out) {
        auto& storage = json_access::storage(out);
        switch (t) {
            case od::json_type::string: {
                std::string_view s;
                check(v.get_string().get(s), v);
                storage.template emplace<std::string>(s);
                return;
            }
            case od::json_type::number: number(v, out); return;
            case od::json_type::boolean: {
                bool b;
                check(v.get_bool().get(b), v);
                storage = b;
                return;
            }
            case od::json_type::null: {
                bool null = false;
                check(v.is_null().get(null), v);
                if (!null) fail(simdjson::N_ATOM_ERROR, v);
                storage = nullptr;
                return;
            }
            default: fail(simdjson::TAPE_ERROR, v);
        }
    }

    // A literal without a minus sign is unsigned, one with a minus sign signed; an integer beyond
    // both ranges reads as the nearest double.
    template <class V>
    void number(V& v, json& out) {
        auto& storage = json_access::storage(out);
        od::number n;
        auto e = v.get_number().get(n);
        if (!e) {
            switch (n.get_number_type()) {
                case od::number_type::signed_integer: {
                    std::int64_t i = n.get_int64();
                    if (i > 0 || (i == 0 && !v.is_negative()))
                        storage = static_cast<std::uint64_t>(i);
                    else
                        storage = i;
                    return;
                }
                case od::number_type::unsigned_integer: storage = n.get_uint64(); return;
                // simdjson 3.0 reads a mantissa of more than 19 digits (and other cases of its
                // slow path) as 0.0, so its text is read again below.
                case od::number_type::floating_point_number: break;
            }
        } else if (e != simdjson::NUMBER_ERROR) {
            fail(e, v);
        }
        std::string_view token = v.raw_json_token();
        while (!token.empty() && json_text::is_space(token.back())) token.remove_suffix(1);
        double d = 0;
        if (!e) {
            // simdjson checked the grammar already; only a value below the smallest double needs more.
            auto r = std::from_chars(token.data(), token.data() + token.size(), d);
            if (r.ec == std::errc() && r.ptr == token.data() + token.size()) {
                storage = d;
                return;
            }
        }
        if (!read_wide_number(token, d)) fail(simdjson::NUMBER_ERROR, v);
        storage = d;
    }

    [[noreturn]] void too_deep(od::value& v) {
        const char* where = nullptr;
        if (v.current_location().get(where)) where = nullptr;
        fail_at(where, "nesting deeper than " + std::to_string(json::max_depth) + " levels");
    }

    const char* base_;
    std::size_t shift_ = 0;
    std::vector<json>& elements_;
    std::vector<Member>& members_;
};

// Asks for huge pages under a large block about to be written whole: a fresh block of tens of MiB
// otherwise costs a page fault per 4 KiB, which can take longer than filling it.
void advise_huge(const void* data, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::size_t kHuge = std::size_t{2} << 20;
    if (bytes < 2 * kHuge) return;
    auto first = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
    auto last = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(kHuge - 1);
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

// Sorts members read in text order by key, stably, and of a key given twice keeps the last value.
void order_members(std::vector<json::object_t::value_type>& m) {
    using Member = json::object_t::value_type;
    auto less = [](const Member& a, const Member& b) { return std::string_view(a.first) < std::string_view(b.first); };
    if (m.size() <= 16) {
        for (auto it = m.begin() + 1; it < m.end(); ++it)
            for (auto j = it; j != m.begin() && less(*j, *(j - 1)); --j) std::iter_swap(j, j - 1);
    } else {
        std::stable_sort(m.begin(), m.end(), less);
    }
    auto out = m.begin();
    for (auto it = m.begin(); it != m.end(); ++it) {
        if (it + 1 != m.end() && it->first == (it + 1)->first) continue;
        if (out != it) *out = std::move(*it);
        ++out;
    }
    m.erase(out, m.end());
}

// Builds our tree from simdjson's DOM tape, the fast path of parse(): the text was validated and
// its numbers and strings decoded in one pass, and every array and object on the tape carries its
// element count, so each container is allocated once at its size and filled in place. build()
// returns false where the tape cannot tell what our semantics need (an integer written "-0", a
// container deeper than our limit); the text is then read by TreeBuilder, which also words every
// error.
class TapeBuilder {
public:
    TapeBuilder(const std::uint64_t* tape, const std::uint8_t* strings) : tape_(tape), strings_(strings) {}

    // `wrapped`: as in TreeBuilder::document.
    bool build(json& out, bool wrapped) {
        std::size_t i = 1;  // past the root word
        if (wrapped) {
            std::uint64_t w = tape_[i];
            if (static_cast<char>(w >> 56) != '[' || count(w, i) != 1) return false;
            ++i;
        }
        value(i, out, 0);
        return !refused_;
    }

    // True when the tape held an integer 0, which may have been written "-0".
    bool saw_zero() const { return saw_zero_; }

private:
    static constexpr std::uint64_t kPayload = 0x00FFFFFFFFFFFFFF;

    std::size_t count(std::uint64_t w, std::size_t at) const {
        std::size_t n = static_cast<std::size_t>((w >> 32) & 0xFFFFFF);
        if (n < 0xFFFFFF) return n;
        // The count saturates: walk the elements' words.
        n = 0;
        std::size_t end = static_cast<std::size_t>(static_cast<std::uint32_t>(w)) - 1;
        bool object = static_cast<char>(w >> 56) == '{';
        for (std::size_t i = at + 1; i < end; ++n) {
            if (object) ++i;  // the key
            i = after(i);
        }
        return n;
    }

    std::size_t after(std::size_t i) const {
        std::uint64_t w = tape_[i];
        switch (static_cast<char>(w >> 56)) {
            case 'l':
            case 'u':
            case 'd': return i + 2;
            case '[':
            case '{': return static_cast<std::size_t>(static_cast<std::uint32_t>(w));
            default: return i + 1;
        }
    }

    std::string_view string_at(std::uint64_t w) const {
        const std::uint8_t* p = strings_ + (w & kPayload);
        std::uint32_t len;
        std::memcpy(&len, p, sizeof len);
        return {reinterpret_cast<const char*>(p + sizeof len), len};
    }

    void value(std::size_t& i, json& out, std::size_t depth) {
        auto& storage = json_access::storage(out);
        const std::uint64_t w = tape_[i];
        switch (static_cast<char>(w >> 56)) {
            case '"': storage.emplace<std::string>(string_at(w)); ++i; return;
            case 'l': {
                auto n = static_cast<std::int64_t>(tape_[i + 1]);
                if (n < 0) {
                    storage = n;
                } else {
                    saw_zero_ |= n == 0;
                    storage = static_cast<std::uint64_t>(n);
                }
                i += 2;
                return;
            }
            case 'u': storage = tape_[i + 1]; i += 2; return;
            case 'd': {
                double d;
                std::memcpy(&d, &tape_[i + 1], sizeof d);
                storage = d;
                i += 2;
                return;
            }
            case 't': storage = true; ++i; return;
            case 'f': storage = false; ++i; return;
            case '[': {
                const std::size_t end = static_cast<std::uint32_t>(w);  // past the closing word
                if (depth >= json::max_depth) return refuse(i, end);
                auto& a = storage.emplace<json::array_t>();
                a.reserve(count(w, i));
                advise_huge(a.data(), a.capacity() * sizeof(json));
                ++i;
                while (i + 1 < end) {
                    // Numbers are stored here: long arrays of them are common.
                    const std::uint64_t e = tape_[i];
                    const char type = static_cast<char>(e >> 56);
                    if (type == 'd') {
                        double d;
                        std::memcpy(&d, &tape_[i + 1], sizeof d);
                        a.emplace_back(d);
                        i += 2;
                    } else if (type == 'l' && static_cast<std::int64_t>(tape_[i + 1]) > 0) {
                        a.emplace_back(static_cast<std::uint64_t>(tape_[i + 1]));
                        i += 2;
                    } else {
                        value(i, a.emplace_back(), depth + 1);
                    }
                }
                i = end;
                return;
            }
            case '{': {
                const std::size_t end = static_cast<std::uint32_t>(w);
                if (depth >= json::max_depth) return refuse(i, end);
                auto& o = storage.emplace<json::object_t>();
                auto& m = json_access::members(o);
                m.reserve(count(w, i));
                ++i;
                bool ordered = true;
                while (i + 1 < end) {
                    std::string_view key = string_at(tape_[i]);
                    ++i;
                    if (ordered && !m.empty() && !(std::string_view(m.back().first) < key)) ordered = false;
                    auto& member = m.emplace_back(std::piecewise_construct, std::forward_as_tuple(key), std::tuple<>());
                    value(i, member.second, depth + 1);
                }
                i = end;
                if (!ordered) order_members(m);
                return;
            }
            default: storage = nullptr; ++i; return;  // 'n'
        }
    }

    void refuse(std::size_t& i, std::size_t end) {
        refused_ = true;
        i = end;
    }

    const std::uint64_t* tape_;
    const std::uint8_t* strings_;
    bool saw_zero_ = false;
    bool refused_ = false;
};

// True when `text` may hold the integer -0: a '-', a '0' and then no digit, '.' or exponent. A
// string may hold that too; the caller then reads the text the slow way, which tells them apart.
bool may_hold_negative_zero(std::string_view text) {
    const char* p = text.data();
    const char* end = p + text.size();
    while ((p = static_cast<const char*>(std::memchr(p, '-', static_cast<std::size_t>(end - p))))) {
        ++p;
        if (p == end || *p != '0') continue;
        char next = p + 1 < end ? p[1] : ' ';
        if (!is_digit(next) && next != '.' && next != 'e' && next != 'E') return true;
    }
    return false;
}

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is not valid.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    return p[i] < 0x80 ? 1 : json_text::utf8_sequence(p + i, p + s.size());
}

// 1 for the bytes that are written escaped.
constexpr std::array<std::uint8_t, 256> make_escaped() {
    std::array<std::uint8_t, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = 1;
    t['"'] = 1;
    t['\\'] = 1;
    return t;
}
constexpr auto kEscaped = make_escaped();

constexpr std::array<char, 200> make_digit_pairs() {
    std::array<char, 200> t{};
    for (int i = 0; i < 100; ++i) {
        t[2 * i] = static_cast<char>('0' + i / 10);
        t[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
    return t;
}
constexpr auto kDigitPairs = make_digit_pairs();

// Writes `v` in decimal at `p`, two digits at a time from the end; returns the end.
inline char* write_decimal(char* p, std::uint64_t v) {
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
    int digits = t + (v >= kPow10[t]) + (v == 0);
    char* end = p + digits;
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

// Writes into one buffer through a raw cursor: room is made once per token, not per byte. A dump
// of an ordinary size is written into a block kept per thread and copied once into the string it
// returns; a larger one grows its own block with realloc, which moves no bytes once the block is
// large enough to be mapped on its own.
class Writer {
public:
    Writer() {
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
    ~Writer() {
        if (begin_ != scratch().data) std::free(begin_);
    }

    std::string take() {
        std::size_t len = size();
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
            } else if (kEscaped[c]) {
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
        std::size_t capacity = std::max(static_cast<std::size_t>(end_ - begin_) * 2, used + n);
        char* block;
        if (begin_ == scratch().data) {
            block = static_cast<char*>(std::malloc(capacity));
            if (block) std::memcpy(block, begin_, used);
        } else {
            block = static_cast<char*>(std::realloc(begin_, capacity));
        }
        if (!block) throw std::bad_alloc();
        advise_huge(block, capacity);
        begin_ = block;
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

bool is_pair(const json& e) {
    return e.is_array() && e.size() == 2 && e.as_array()[0].is_string();
}

}  // namespace

// ---- object_t ----------------------------------------------------------------------------

namespace {

// Sanitizer builds move the members on every insert and erase, so that a reference kept across
// one (which a std::map would have allowed) is caught as a use after free on every run, not only
// when the vector happens to grow.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMoveOnEveryChange = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kMoveOnEveryChange = true;
#else
constexpr bool kMoveOnEveryChange = false;
#endif
#else
constexpr bool kMoveOnEveryChange = false;
#endif

template <class V>
void move_all(V& v) {
    if constexpr (kMoveOnEveryChange) {
        V fresh;
        fresh.reserve(v.size() + 1);
        std::move(v.begin(), v.end(), std::back_inserter(fresh));
        v.swap(fresh);
    }
}

bool key_less(const json::object_t::value_type& member, std::string_view key) noexcept {
    return std::string_view(member.first) < key;
}

}  // namespace

json::object_t::object_t(std::initializer_list<value_type> init) {
    for (const auto& member : init) insert_or_assign(member.first, member.second);
}

json::object_t::iterator json::object_t::lower_bound(std::string_view key) noexcept {
    return std::lower_bound(m_.begin(), m_.end(), key, key_less);
}

json::object_t::const_iterator json::object_t::lower_bound(std::string_view key) const noexcept {
    return std::lower_bound(m_.begin(), m_.end(), key, key_less);
}

json::object_t::iterator json::object_t::find(std::string_view key) noexcept {
    auto it = lower_bound(key);
    return it != m_.end() && it->first == key ? it : m_.end();
}

json::object_t::const_iterator json::object_t::find(std::string_view key) const noexcept {
    auto it = lower_bound(key);
    return it != m_.end() && it->first == key ? it : m_.end();
}

json::object_t::iterator json::object_t::place(const_iterator pos, std::string key, json value) {
    auto index = pos - m_.cbegin();
    m_.emplace(pos, std::move(key), std::move(value));
    move_all(m_);
    return m_.begin() + index;
}

std::pair<json::object_t::iterator, bool> json::object_t::emplace(std::string key, json value) {
    // Members are often added in key order: then the new one goes at the end.
    if (m_.empty() || std::string_view(m_.back().first) < key) return {place(m_.cend(), std::move(key), std::move(value)), true};
    auto it = lower_bound(key);
    if (it != m_.end() && it->first == key) return {it, false};
    return {place(it, std::move(key), std::move(value)), true};
}

std::pair<json::object_t::iterator, bool> json::object_t::try_emplace(std::string key, json value) {
    return emplace(std::move(key), std::move(value));
}

std::pair<json::object_t::iterator, bool> json::object_t::insert_or_assign(std::string key, json value) {
    if (m_.empty() || std::string_view(m_.back().first) < key) return {place(m_.cend(), std::move(key), std::move(value)), true};
    auto it = lower_bound(key);
    if (it != m_.end() && it->first == key) {
        it->second = std::move(value);
        return {it, false};
    }
    return {place(it, std::move(key), std::move(value)), true};
}

json& json::object_t::operator[](std::string_view key) {
    if (m_.empty() || std::string_view(m_.back().first) < key) return place(m_.cend(), std::string(key), json())->second;
    auto it = lower_bound(key);
    if (it != m_.end() && it->first == key) return it->second;
    return place(it, std::string(key), json())->second;
}

json& json::object_t::at(std::string_view key) {
    auto it = find(key);
    if (it == m_.end()) throw out_of_range("json: key '" + std::string(key) + "' not found");
    return it->second;
}

const json& json::object_t::at(std::string_view key) const {
    auto it = find(key);
    if (it == m_.end()) throw out_of_range("json: key '" + std::string(key) + "' not found");
    return it->second;
}

json::object_t::size_type json::object_t::erase(std::string_view key) {
    auto it = find(key);
    if (it == m_.end()) return 0;
    erase(it);
    return 1;
}

json::object_t::iterator json::object_t::erase(const_iterator pos) {
    auto index = pos - m_.cbegin();
    m_.erase(pos);
    move_all(m_);
    return m_.begin() + index;
}

bool operator==(const json::object_t& a, const json::object_t& b) noexcept { return a.m_ == b.m_; }

// ---- json ----------------------------------------------------------------------------------

json::json(const std::vector<std::string>& strings) : v_(array_t(strings.begin(), strings.end())) {}

json::json(std::initializer_list<json> init) {
    bool object_like = true;
    for (const auto& e : init) {
        if (!is_pair(e)) {
            object_like = false;
            break;
        }
    }
    if (object_like && init.size() > 0) {
        object_t o;
        for (const auto& e : init) {
            const auto& pair = e.as_array();
            o.insert_or_assign(pair[0].as_string(), pair[1]);
        }
        v_ = std::move(o);
    } else {
        v_ = array_t(init.begin(), init.end());
    }
}

json json::object(std::initializer_list<json> init) {
    object_t o;
    for (const auto& e : init) {
        if (!is_pair(e)) throw type_error("json: cannot build an object from a non-pair element");
        const auto& pair = e.as_array();
        o.insert_or_assign(pair[0].as_string(), pair[1]);
    }
    return json(std::move(o));
}

json json::array(std::initializer_list<json> init) { return json(array_t(init.begin(), init.end())); }

json json::parse(std::string_view text) { return parse_impl(text, nullptr); }

json json::parse_selected(std::string_view text, const json& keep) {
    if (keep == json(true)) return parse_impl(text, nullptr);
    if (!keep.is_object()) throw type_error("json: a selection must be an object or true");
    return parse_impl(text, &keep);
}

json json::parse_impl(std::string_view text, const json* keep) {
    // A byte order mark is skipped, as before.
    if (text.size() >= 3 && std::memcmp(text.data(), "\xEF\xBB\xBF", 3) == 0) text.remove_prefix(3);
    // Trailing white space means nothing.
    while (!text.empty() && json_text::is_space(text.back())) text.remove_suffix(1);
    // simdjson reads ahead of the last byte, so the text is copied into a padded buffer. Buffers
    // and parser are kept per thread for ordinary sizes; a large text gets its own, freed after.
    constexpr std::size_t kKeep = std::size_t{1} << 20;
    thread_local std::string kept_buffer;
    thread_local od::parser kept_parser;
    std::string own_buffer;
    std::optional<od::parser> own_parser;
    bool reuse = text.size() <= kKeep;
    std::string& buffer = reuse ? kept_buffer : own_buffer;
    od::parser& parser = reuse ? kept_parser : own_parser.emplace();
    std::size_t first = 0;
    while (first < text.size() && json_text::is_space(text[first])) ++first;
    bool wrapped = first < text.size() && text[first] != '[' && text[first] != '{';
    buffer.reserve(text.size() + 2 + simdjson::SIMDJSON_PADDING);
    if (!reuse) advise_huge(buffer.data(), buffer.capacity());
    if (wrapped) {
        buffer.assign(1, '[');
        buffer.append(text.data(), text.size());
        buffer.push_back(']');
    } else {
        buffer.assign(text.data(), text.size());
    }

    // Whole texts are read through simdjson's DOM tape, which is the fastest way in; the on-demand
    // reader below takes selections, and every text the tape path hands back.
    if (!keep) {
        thread_local simdjson::dom::parser kept_dom;
        std::optional<simdjson::dom::parser> own_dom;
        simdjson::dom::parser& dom = reuse ? kept_dom : own_dom.emplace();
        if (!reuse && !dom.allocate(buffer.size()) && !dom.doc.allocate(buffer.size())) {
            // A large text's tape and index are written once, as the text is read.
            advise_huge(dom.doc.tape.get(), (buffer.size() + 3) * sizeof(std::uint64_t));
            advise_huge(dom.doc.string_buf.get(), buffer.size());
            if (dom.implementation) advise_huge(dom.implementation->structural_indexes.get(), buffer.size() * sizeof(std::uint32_t));
        }
        simdjson::dom::element ignored;
        if (!dom.parse(buffer.data(), buffer.size(), false).get(ignored)) {
            TapeBuilder tape(dom.doc.tape.get(), dom.doc.string_buf.get());
            json root;
            if (tape.build(root, wrapped) && !(tape.saw_zero() && may_hold_negative_zero(text))) return root;
        }
        // Refused, or a form the tape cannot tell apart: the on-demand reader decides, and words
        // the error.
    }

    // The stacks are emptied after each text, and let go of when a large one grew them.
    thread_local std::vector<json> elements;
    thread_local std::vector<TreeBuilder::Member> members;
    struct Release {
        ~Release() {
            elements.clear();
            members.clear();
            if (elements.capacity() > 4096) std::vector<json>().swap(elements);
            if (members.capacity() > 4096) std::vector<TreeBuilder::Member>().swap(members);
        }
    } release;

    json root;
    od::document doc;
    auto e = parser.iterate(buffer.data(), buffer.size(), buffer.capacity()).get(doc);
    if (e) fail_parse(0, simdjson::error_message(e));
    TreeBuilder builder(buffer.data(), elements, members);
    builder.set_shift(wrapped ? 1 : 0);
    builder.document(doc, root, wrapped, keep);
    return root;
}

std::string json::dump(int indent) const {
    Writer out;
    write_value(out, *this, indent, 0);
    return out.take();
}

const char* json::type_name() const noexcept {
    switch (type()) {
        case value_t::null: return "null";
        case value_t::boolean: return "boolean";
        case value_t::number_integer:
        case value_t::number_unsigned:
        case value_t::number_float: return "number";
        case value_t::string: return "string";
        case value_t::array: return "array";
        case value_t::object: return "object";
    }
    return "unknown";
}

void json::throw_type(const char* wanted) const {
    throw type_error(std::string("json: type must be ") + wanted + ", but is " + type_name());
}

json& json::operator[](std::string_view key) {
    if (is_null()) v_ = object_t{};
    if (!is_object()) throw type_error(std::string("json: cannot use operator[] with a string key on ") + type_name());
    return std::get<object_t>(v_)[key];
}

const json& json::operator[](std::string_view key) const noexcept {
    if (!is_object()) return null_value();
    const auto& o = std::get<object_t>(v_);
    auto it = o.find(key);
    return it == o.end() ? null_value() : it->second;
}

json& json::index_mut(std::size_t index) {
    if (is_null()) v_ = array_t{};
    if (!is_array()) throw type_error(std::string("json: cannot use operator[] with an index on ") + type_name());
    auto& a = std::get<array_t>(v_);
    if (index >= a.size()) a.resize(index + 1);
    return a[index];
}

const json& json::index_const(std::size_t index) const noexcept {
    if (!is_array()) return null_value();
    const auto& a = std::get<array_t>(v_);
    return index < a.size() ? a[index] : null_value();
}

json& json::at(std::string_view key) {
    return const_cast<json&>(static_cast<const json&>(*this).at(key));
}

const json& json::at(std::string_view key) const {
    if (!is_object()) throw type_error(std::string("json: cannot use at() with a string key on ") + type_name());
    return std::get<object_t>(v_).at(key);
}

json& json::at(std::size_t index) {
    return const_cast<json&>(static_cast<const json&>(*this).at(index));
}

const json& json::at(std::size_t index) const {
    if (!is_array()) throw type_error(std::string("json: cannot use at() with an index on ") + type_name());
    const auto& a = std::get<array_t>(v_);
    if (index >= a.size()) throw out_of_range("json: index " + std::to_string(index) + " is out of range");
    return a[index];
}

bool json::contains(std::string_view key) const noexcept {
    if (!is_object()) return false;
    const auto& o = std::get<object_t>(v_);
    return o.find(key) != o.end();
}

std::size_t json::size() const noexcept {
    switch (type()) {
        case value_t::null: return 0;
        case value_t::array: return std::get<array_t>(v_).size();
        case value_t::object: return std::get<object_t>(v_).size();
        default: return 1;
    }
}

bool json::empty() const noexcept {
    switch (type()) {
        case value_t::null: return true;
        case value_t::array: return std::get<array_t>(v_).empty();
        case value_t::object: return std::get<object_t>(v_).empty();
        default: return false;
    }
}

void json::push_back(json value) {
    if (is_null()) v_ = array_t{};
    if (!is_array()) throw type_error(std::string("json: cannot use push_back() with ") + type_name());
    std::get<array_t>(v_).push_back(std::move(value));
}

std::size_t json::erase(std::string_view key) {
    if (is_null()) return 0;
    if (!is_object()) throw type_error(std::string("json: cannot use erase() with ") + type_name());
    return std::get<object_t>(v_).erase(key);
}

void json::clear() noexcept {
    switch (type()) {
        case value_t::array: std::get<array_t>(v_).clear(); break;
        case value_t::object: std::get<object_t>(v_).clear(); break;
        case value_t::string: std::get<std::string>(v_).clear(); break;
        case value_t::boolean: v_ = false; break;
        case value_t::number_integer: v_ = std::int64_t{0}; break;
        case value_t::number_unsigned: v_ = std::uint64_t{0}; break;
        case value_t::number_float: v_ = 0.0; break;
        case value_t::null: break;
    }
}

const json::array_t& json::as_array() const {
    if (!is_array()) throw_type("array");
    return std::get<array_t>(v_);
}
json::array_t& json::as_array_mut() {
    if (!is_array()) throw_type("array");
    return std::get<array_t>(v_);
}
const json::object_t& json::as_object() const {
    if (!is_object()) throw_type("object");
    return std::get<object_t>(v_);
}
json::object_t& json::as_object_mut() {
    if (!is_object()) throw_type("object");
    return std::get<object_t>(v_);
}
const std::string& json::as_string() const {
    if (!is_string()) throw_type("string");
    return std::get<std::string>(v_);
}

std::int64_t json::get_int64() const {
    if (type() == value_t::number_integer) return std::get<std::int64_t>(v_);
    if (type() == value_t::number_unsigned) {
        auto u = std::get<std::uint64_t>(v_);
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            throw out_of_range("json: integer " + std::to_string(u) + " out of range");
        return static_cast<std::int64_t>(u);
    }
    throw_type("integer");
}

std::uint64_t json::get_uint64() const {
    if (type() == value_t::number_unsigned) return std::get<std::uint64_t>(v_);
    if (type() == value_t::number_integer) {
        auto n = std::get<std::int64_t>(v_);
        if (n < 0) throw out_of_range("json: integer " + std::to_string(n) + " out of range");
        return static_cast<std::uint64_t>(n);
    }
    throw_type("integer");
}

double json::get_double() const {
    switch (type()) {
        case value_t::number_float: return std::get<double>(v_);
        case value_t::number_integer: return static_cast<double>(std::get<std::int64_t>(v_));
        case value_t::number_unsigned: return static_cast<double>(std::get<std::uint64_t>(v_));
        default: throw_type("number");
    }
}

json::iterator json::begin() {
    if (is_array()) return iterator(std::get<array_t>(v_).begin());
    if (is_object()) return iterator(std::get<object_t>(v_).begin());
    return iterator();
}
json::iterator json::end() {
    if (is_array()) return iterator(std::get<array_t>(v_).end());
    if (is_object()) return iterator(std::get<object_t>(v_).end());
    return iterator();
}
json::const_iterator json::begin() const {
    if (is_array()) return const_iterator(std::get<array_t>(v_).cbegin());
    if (is_object()) return const_iterator(std::get<object_t>(v_).cbegin());
    return const_iterator();
}
json::const_iterator json::end() const {
    if (is_array()) return const_iterator(std::get<array_t>(v_).cend());
    if (is_object()) return const_iterator(std::get<object_t>(v_).cend());
    return const_iterator();
}

json::iterator json::find(std::string_view key) {
    if (!is_object()) return end();
    auto& o = std::get<object_t>(v_);
    return iterator(o.find(key));
}
json::const_iterator json::find(std::string_view key) const {
    if (!is_object()) return end();
    const auto& o = std::get<object_t>(v_);
    return const_iterator(o.find(key));
}

bool operator==(const json& a, const json& b) noexcept {
    using vt = json::value_t;
    vt ta = a.type(), tb = b.type();
    if (ta == vt::number_integer && tb == vt::number_unsigned) {
        auto n = std::get<std::int64_t>(a.v_);
        return n >= 0 && static_cast<std::uint64_t>(n) == std::get<std::uint64_t>(b.v_);
    }
    if (ta == vt::number_unsigned && tb == vt::number_integer) return b == a;
    if (ta == vt::number_float && tb == vt::number_float) {
        // 0.0 and -0.0 dump differently, so they must not be equal (hashes rely on it).
        double x = std::get<double>(a.v_), y = std::get<double>(b.v_);
        return x == y && std::signbit(x) == std::signbit(y);
    }
    return a.v_ == b.v_;
}

}  // namespace zelvatro
