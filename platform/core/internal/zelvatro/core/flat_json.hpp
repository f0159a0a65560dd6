#pragma once
// Two readings of one JSON text for the readers of hot event streams: the json tree (TreeView)
// and a checked flat index of the text (FlatDoc, FlatView) that is built in one pass over the
// bytes and allocates nothing once its buffers have grown. A reader written once against either
// view gives the same answers, and the same json::type_error where a value has the wrong type.
// Internal to the project: not installed.
//
// FlatDoc takes only plain JSON that json::parse reads the same way: an object at the top,
// nesting up to 64 levels, member names without escapes, strings of valid UTF-8 without raw
// control characters (escapes except \u0000 and unpaired surrogates are fine), integers of up to
// 18 digits, decimals without an exponent. For any other text read() answers false and the caller
// parses the tree, which decides whether the event is malformed.
//
// Path: a dotted path split once, read as json_path::find_path reads its text.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "zelvatro/core/json.hpp"

namespace zelvatro::flat {

class Path {
public:
    struct Segment {
        // element: all digits (also a member name at an object); huge: beyond unsigned long.
        enum Kind : std::uint8_t { name, element, huge_element };
        std::string text;
        std::uint64_t index = 0;
        Kind kind = name;
    };

    Path() = default;
    explicit Path(std::string_view text);

    // The text was empty: the path addresses the document itself.
    bool empty() const noexcept { return empty_; }
    const std::vector<Segment>& segments() const noexcept { return segments_; }

private:
    bool empty_ = true;
    std::vector<Segment> segments_;
};

// Names are short: two overlapping word loads compare any name of up to 16 bytes, without a call.
inline bool same_name(std::string_view a, std::string_view b) noexcept {
    const std::size_t n = a.size();
    if (n != b.size()) return false;
    const char* x = a.data();
    const char* y = b.data();
    const auto differ = [&](auto word) {
        decltype(word) x0, x1, y0, y1;
        std::memcpy(&x0, x, sizeof word);
        std::memcpy(&y0, y, sizeof word);
        std::memcpy(&x1, x + n - sizeof word, sizeof word);
        std::memcpy(&y1, y + n - sizeof word, sizeof word);
        return ((x0 ^ y0) | (x1 ^ y1)) != 0;
    };
    if (n >= 8) return n > 16 ? std::memcmp(x, y, n) == 0 : !differ(std::uint64_t());
    if (n >= 4) return !differ(std::uint32_t());
    if (n >= 2) return !differ(std::uint16_t());
    return n == 0 || *x == *y;
}

// Members to index, in json::parse_selected's form: a member that is true is indexed whole, one
// that is an object is indexed selected in turn, and a selection applies to every element of an
// array. Any other member is checked but gets no node, so the index holds what the tree that
// parse_selected builds with the same selection holds.
class Selection {
public:
    static constexpr std::int32_t whole = -1;  // every member, at every depth
    static constexpr std::int32_t none = -2;   // checked, not indexed
    static constexpr std::int32_t top = 0;

    // `keep`: an object.
    explicit Selection(const json& keep) { add(keep); }

    // What the member `key` of an object read under `at` (a selection of this) gets.
    std::int32_t member(std::int32_t at, std::string_view key) const noexcept {
        const Range& r = ranges_[static_cast<std::size_t>(at)];
        // Most names match no entry: the masks of the entries' lengths and first bytes tell at once.
        const std::size_t n = key.size();
        if (!((r.sizes >> (n < 63 ? n : 63)) & 1) || (n && !((r.firsts >> (key[0] & 63)) & 1))) return none;
        for (const Entry* e = entries_.data() + r.begin, *end = entries_.data() + r.end; e < end; ++e)
            if (e->size == n && same_name(std::string_view(names_.data() + e->at, n), key)) return e->next;
        return none;
    }

private:
    // Looked at for every member of every event: small and flat.
    struct Entry {
        std::uint32_t at, size;  // the name, in names_
        std::int32_t next;
    };
    struct Range {
        std::uint32_t begin, end;
        std::uint64_t sizes, firsts;  // bit min(size, 63); bit (first byte & 63)
    };
    std::int32_t add(const json& keep);

    std::string names_;
    std::vector<Entry> entries_;  // the members of one selection stand together
    std::vector<Range> ranges_;
};

class FlatDoc {
public:
    enum class Kind : std::uint8_t { null, boolean, integer, decimal, string, array, object };
    // Offsets into the text (and the unescaped buffer) keep a node small: the index is written
    // for every value of every event.
    struct Node {
        std::uint32_t key_at, key_size;  // member name; empty for elements and the top
        std::uint32_t raw_at, raw_size;  // the value's own text
        union {
            std::int64_t integer;
            struct {
                std::uint32_t at, size;  // in the text, or in the buffer when `unescaped`
            } str;
        };
        std::uint32_t size;  // nodes of this value: itself and all its descendants
        Kind kind;
        bool unescaped;
        bool partial;  // read under a selection that may have dropped members below it
    };

    // False when `text` is not of the plain form above; the nodes are then unusable. The text
    // (and `keep`, when given) must outlive the reads of the nodes.
    bool read(std::string_view text, const Selection* keep = nullptr);

    const Node* root() const noexcept { return nodes_.data(); }
    static const Node* first_child(const Node* n) noexcept { return n->size > 1 ? n + 1 : nullptr; }
    static const Node* next_sibling(const Node* parent, const Node* child) noexcept {
        const Node* next = child + child->size;
        return next < parent + parent->size ? next : nullptr;
    }
    std::string_view key(const Node* n) const noexcept { return {text_ + n->key_at, n->key_size}; }
    std::string_view raw(const Node* n) const noexcept { return {text_ + n->raw_at, n->raw_size}; }
    // A string's value, unescaped.
    std::string_view string(const Node* n) const noexcept {
        return {(n->unescaped ? unescaped_.data() : text_) + n->str.at, n->str.size};
    }

private:
    const char* text_ = nullptr;
    std::vector<Node> nodes_;  // only grows: the first `size` of a read are its nodes
    std::string unescaped_;
};

// The json tree. Null nodes stand for "absent".
struct TreeView {
    using Node = const json*;

    static Node member(Node n, std::string_view key) {
        if (!n->is_object()) return nullptr;
        auto it = n->find(key);
        return it == n->end() ? nullptr : &*it;
    }
    // member() of each key, at once.
    template <class... Keys>
    static std::array<Node, sizeof...(Keys)> members(Node n, Keys... keys) {
        return {member(n, keys)...};
    }
    static Node element(Node n, std::uint64_t i) {
        const auto& items = n->as_array();
        return i < items.size() ? &items[i] : nullptr;
    }
    static bool is_object(Node n) noexcept { return n->is_object(); }
    static bool is_array(Node n) noexcept { return n->is_array(); }
    static bool is_string(Node n) noexcept { return n->is_string(); }
    static bool is_null(Node n) noexcept { return n->is_null(); }
    static bool is_true(Node n) noexcept { return n->is_boolean() && n->get<bool>(); }
    static std::string_view text(Node n) { return n->as_string(); }
    // An integer in the 32-bit range (json::get<std::int32_t> succeeds).
    static bool int32(Node n, std::int32_t& out) {
        if (!n->is_number_integer()) return false;
        try {
            out = n->get<std::int32_t>();
            return true;
        } catch (const json::exception&) {
            return false;
        }
    }
    // Arrays give their elements, objects their member values in key order, the rest nothing.
    template <class F>
    static void each(Node n, F&& f) {
        for (const json& e : *n) f(&e);
    }
    static std::string dump(Node n) { return n->dump(-1); }
};

class FlatView {
public:
    using Node = const FlatDoc::Node*;
    using Kind = FlatDoc::Kind;

    explicit FlatView(const FlatDoc& doc) : doc_(doc) {}

    Node member(Node n, std::string_view key) const {
        if (n->kind != Kind::object) return nullptr;
        Node found = nullptr;  // a repeated name keeps the last value, as the tree does
        for (Node c = doc_.first_child(n); c; c = doc_.next_sibling(n, c))
            if (same_name(doc_.key(c), key)) found = c;
        return found;
    }
    // member() of each key, in one pass over the members.
    template <class... Keys>
    std::array<Node, sizeof...(Keys)> members(Node n, Keys... keys) const {
        std::array<Node, sizeof...(Keys)> found{};
        if (n->kind != Kind::object) return found;
        const std::string_view names[] = {keys...};
        for (Node c = doc_.first_child(n); c; c = doc_.next_sibling(n, c)) {
            const std::string_view key = doc_.key(c);
            for (std::size_t i = 0; i < sizeof...(Keys); ++i)
                if (same_name(key, names[i])) found[i] = c;
        }
        return found;
    }
    Node element(Node n, std::uint64_t i) const {
        if (n->kind != Kind::array) throw_type("array", n);
        for (Node c = doc_.first_child(n); c; c = doc_.next_sibling(n, c))
            if (i-- == 0) return c;
        return nullptr;
    }
    static bool is_object(Node n) noexcept { return n->kind == Kind::object; }
    static bool is_array(Node n) noexcept { return n->kind == Kind::array; }
    static bool is_string(Node n) noexcept { return n->kind == Kind::string; }
    static bool is_null(Node n) noexcept { return n->kind == Kind::null; }
    // The literal's text tells true (4 bytes) from false.
    static bool is_true(Node n) noexcept { return n->kind == Kind::boolean && n->raw_size == 4; }
    std::string_view text(Node n) const {
        if (n->kind != Kind::string) throw_type("string", n);
        return doc_.string(n);
    }
    static bool int32(Node n, std::int32_t& out) noexcept {
        if (n->kind != Kind::integer || n->integer < std::numeric_limits<std::int32_t>::min() ||
            n->integer > std::numeric_limits<std::int32_t>::max())
            return false;
        out = static_cast<std::int32_t>(n->integer);
        return true;
    }
    template <class F>
    void each(Node n, F&& f) const {
        if (n->kind == Kind::array) {
            for (Node c = doc_.first_child(n); c; c = doc_.next_sibling(n, c)) f(c);
        } else if (n->kind == Kind::object) {
            each_member_in_key_order(n, f);
        }
    }
    // The subtree as the tree holds it, so the text is the tree's own.
    std::string dump(Node n) const { return tree(n).dump(-1); }

private:
    // The tree's own text for a value of the wrong type.
    [[noreturn]] static void throw_type(const char* wanted, Node n) {
        static constexpr const char* names[] = {"null", "boolean", "number", "number", "string", "array", "object"};
        throw json::type_error(std::string("json: type must be ") + wanted + ", but is " +
                               names[static_cast<int>(n->kind)]);
    }
    template <class F>
    void each_member_in_key_order(Node n, F& f) const;
    // Whole values from their text; a partly kept one from the members it kept (a repeated name:
    // the last counts, as in the tree).
    json tree(Node n) const {
        if (!n->partial || (n->kind != Kind::object && n->kind != Kind::array)) return json::parse(doc_.raw(n));
        json out = n->kind == Kind::object ? json::object() : json::array();
        for (Node c = doc_.first_child(n); c; c = doc_.next_sibling(n, c)) {
            if (n->kind == Kind::object)
                out[doc_.key(c)] = tree(c);
            else
                out.push_back(tree(c));
        }
        return out;
    }

    const FlatDoc& doc_;
};

// ---- reads shared by both views -------------------------------------------------------------

// json_path::find_path on either view: null when the path leads nowhere; an index segment beyond
// unsigned long met at an array throws std::out_of_range, as that reader does.
template <class View>
typename View::Node find(const View& v, typename View::Node root, const Path& path) {
    typename View::Node at = root;
    for (const Path::Segment& s : path.segments()) {
        if (v.is_object(at)) {
            at = v.member(at, s.text);
        } else if (v.is_array(at)) {
            if (s.kind == Path::Segment::name) return nullptr;
            if (s.kind == Path::Segment::huge_element) throw std::out_of_range("stoul");
            at = v.element(at, s.index);
        } else {
            return nullptr;
        }
        if (!at) return nullptr;
    }
    return at;
}

// json::value<std::string>(key, ""): the member's string, else empty.
template <class View>
std::string_view string_member(const View& v, typename View::Node n, std::string_view key) {
    typename View::Node m = v.member(n, key);
    return m && v.is_string(m) ? v.text(m) : std::string_view();
}

// json::value<std::int32_t>(key, fallback).
template <class View>
std::int32_t int32_member(const View& v, typename View::Node n, std::string_view key, std::int32_t fallback = 0) {
    typename View::Node m = v.member(n, key);
    std::int32_t out = fallback;
    return m && v.int32(m, out) ? out : fallback;
}

// The integer at `path` as a 32-bit count: 0 when the path is empty, leads nowhere, or holds no
// integer in range.
template <class View>
std::int32_t count_at(const View& v, typename View::Node root, const Path& path) {
    if (path.empty()) return 0;
    typename View::Node found = find(v, root, path);
    std::int32_t out = 0;
    return found && v.int32(found, out) ? out : 0;
}

template <class F>
void FlatView::each_member_in_key_order(Node n, F& f) const {
    // Rare (a container the schema iterates is an object): sorted and deduplicated as the tree's
    // map has them.
    std::vector<Node> members;
    for (Node c = doc_.first_child(n); c; c = doc_.next_sibling(n, c)) members.push_back(c);
    std::stable_sort(members.begin(), members.end(), [&](Node a, Node b) { return doc_.key(a) < doc_.key(b); });
    for (std::size_t i = 0; i < members.size(); ++i)
        if (i + 1 == members.size() || doc_.key(members[i + 1]) != doc_.key(members[i])) f(members[i]);
}

}  // namespace zelvatro::flat
