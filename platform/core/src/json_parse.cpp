#include "zelvatro/core/json.hpp"

#include "json_internal.hpp"
#include "json_text.hpp"
#include "zelvatro/core/large_blocks.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include <simdjson.h>

namespace zelvatro {

using json_internal::advise_huge;
using json_internal::null_value;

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

// What a text over the per-thread size is read with: its padded copy (when it cannot be read
// where it lies) and a DOM parser. One set is kept for the whole process, not one per thread:
// large texts read one after another (a server's large requests, a client's large answers) do not
// fault their memory in again, and a thread that once read one keeps nothing. A text read while
// the set is taken gets a set of its own, whose memory goes back to the system after.
struct LargeParser {
    std::string buffer;
    simdjson::dom::parser dom;
    std::size_t capacity = 0;  // the length `dom` is allocated for; 0: none

    // Makes `dom` fit a text of `length` bytes, in place of buffers too small for it.
    void fit(std::size_t length) {
        if (capacity >= length) return;
        release_dom();
        capacity = 0;
        if (dom.allocate(length) || dom.doc.allocate(length)) return;
        capacity = length;
        // Written once, as the text is read.
        advise_huge(dom.doc.tape.get(), (length + 3) * sizeof(std::uint64_t));
        advise_huge(dom.doc.string_buf.get(), length);
        if (dom.implementation) advise_huge(dom.implementation->structural_indexes.get(), length * sizeof(std::uint32_t));
    }
    // A text dense in numbers writes several bytes of index and tape for each of its own, so only
    // the first `kWarm` bytes of each stay for the next text, which writes them again from their
    // start (faulted in anew, they made a text of 1-4 MiB take up to 2.5 times as long); the rest
    // goes back after every text.
    static constexpr std::size_t kWarm = std::size_t{24} << 20;
    void release_index_and_tape(std::size_t warm) noexcept {
        if (capacity == 0) return;
        release_past(dom.doc.tape.get(), (capacity + 3) * sizeof(std::uint64_t), warm);
        if (dom.implementation)
            release_past(dom.implementation->structural_indexes.get(), capacity * sizeof(std::uint32_t), warm);
    }
    void release_dom() noexcept {
        release_index_and_tape(0);
        if (capacity != 0) memory::release_pages(dom.doc.string_buf.get(), capacity);
    }
    static void release_past(void* block, std::size_t bytes, std::size_t warm) noexcept {
        if (bytes > warm) memory::release_pages(static_cast<char*>(block) + warm, bytes - warm);
    }

    static std::unique_ptr<LargeParser> take() {
        {
            std::lock_guard<std::mutex> lock(spare_mutex());
            if (spare()) return std::move(spare());
        }
        return std::make_unique<LargeParser>();
    }
    static void put_back(std::unique_ptr<LargeParser> used) noexcept {
        used->release_index_and_tape(kWarm);
        {
            std::lock_guard<std::mutex> lock(spare_mutex());
            if (!spare()) {
                spare() = std::move(used);
                return;
            }
        }
        used->release_dom();
        memory::release(used->buffer);
    }

private:
    // Never destroyed: a thread may parse while the process exits.
    static std::mutex& spare_mutex() {
        static auto* mutex = new std::mutex;
        return *mutex;
    }
    static std::unique_ptr<LargeParser>& spare() {
        static auto* kept = new std::unique_ptr<LargeParser>;
        return *kept;
    }
};

}  // namespace

json json::parse(std::string_view text) { return parse_impl(text, nullptr); }

json json::parse_given_up(std::string& text) {
    struct Release {
        std::string& text;
        ~Release() { memory::release(text); }
    } release{text};
    return parse_impl(text, nullptr, text.capacity() - text.size());
}

json json::parse_selected(std::string_view text, const json& keep) {
    if (keep == json(true)) return parse_impl(text, nullptr);
    if (!keep.is_object()) throw type_error("json: a selection must be an object or true");
    return parse_impl(text, &keep);
}

json json::parse_impl(std::string_view text, const json* keep, std::size_t room) {
    static_assert(json::padding >= simdjson::SIMDJSON_PADDING);
    // A byte order mark is skipped, as before.
    if (text.size() >= 3 && std::memcmp(text.data(), "\xEF\xBB\xBF", 3) == 0) text.remove_prefix(3);
    // Trailing white space means nothing (and is room to read ahead in).
    while (!text.empty() && json_text::is_space(text.back())) {
        text.remove_suffix(1);
        ++room;
    }
    std::size_t first = 0;
    while (first < text.size() && json_text::is_space(text[first])) ++first;
    bool wrapped = first < text.size() && text[first] != '[' && text[first] != '{';
    // simdjson reads ahead of the last byte: a text with room for that past its end is read where
    // it lies; any other is copied into a padded buffer. Buffers and parser are kept per thread for
    // ordinary sizes; a large text takes the process's large ones (see LargeParser).
    constexpr std::size_t kKeep = std::size_t{1} << 20;
    const bool in_place = !wrapped && room >= simdjson::SIMDJSON_PADDING;
    thread_local std::string kept_buffer;
    thread_local od::parser kept_parser;
    std::optional<od::parser> own_parser;
    const bool reuse = text.size() <= kKeep;
    std::unique_ptr<LargeParser> large;
    struct PutBack {
        std::unique_ptr<LargeParser>& large;
        ~PutBack() {
            if (large) LargeParser::put_back(std::move(large));
        }
    } put_back{large};
    if (!reuse) large = LargeParser::take();
    const char* data = text.data();
    std::size_t length = text.size();
    std::size_t capacity = text.size() + room;
    if (!in_place) {
        std::string& buffer = reuse ? kept_buffer : large->buffer;
        const std::size_t wanted = text.size() + 2 + simdjson::SIMDJSON_PADDING;
        if (!reuse && buffer.capacity() < wanted) {
            memory::release(buffer);
            buffer.reserve(wanted);
            advise_huge(buffer.data(), buffer.capacity());
        }
        buffer.reserve(wanted);
        if (wrapped) {
            buffer.assign(1, '[');
            buffer.append(text.data(), text.size());
            buffer.push_back(']');
        } else {
            buffer.assign(text.data(), text.size());
        }
        data = buffer.data();
        length = buffer.size();
        capacity = buffer.capacity();
    }
    od::parser& parser = reuse ? kept_parser : own_parser.emplace();

    // Whole texts are read through simdjson's DOM tape, which is the fastest way in; the on-demand
    // reader below takes selections, and every text the tape path hands back.
    if (!keep) {
        thread_local simdjson::dom::parser kept_dom;
        simdjson::dom::parser& dom = reuse ? kept_dom : large->dom;
        if (!reuse) large->fit(length);
        simdjson::dom::element ignored;
        if (!dom.parse(data, length, false).get(ignored)) {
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
    auto e = parser.iterate(data, length, capacity).get(doc);
    if (e) fail_parse(0, simdjson::error_message(e));
    TreeBuilder builder(data, elements, members);
    builder.set_shift(wrapped ? 1 : 0);
    builder.document(doc, root, wrapped, keep);
    return root;
}

}  // namespace zelvatro
