#pragma once
// Two readings of one stream event for the stream readers: the json tree (TreeView) and a flat
// index of the event's text (FlatDoc, FlatView) that is built in one pass over the bytes and
// allocates nothing once its buffers have grown. The readers are written once against either
// view, so both give the same answers.
//
// FlatDoc takes only plain JSON that json::parse reads the same way: an object at the top,
// nesting up to 64 levels, member names without escapes, strings of valid UTF-8 without raw
// control characters (escapes except \u0000 and unpaired surrogates are fine), integers of up to
// 18 digits, decimals without an exponent. For any other text read() answers false and the caller
// parses the tree, which decides whether the event is malformed.
//
// Path: a dotted path split once, read as json_path::find_path reads its text.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "zelvatro/core/json.hpp"

namespace zelvatro::llm::schema_stream {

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

class FlatDoc {
public:
    enum class Kind : std::uint8_t { null, boolean, integer, decimal, string, array, object };
    struct Node {
        std::string_view key;   // member name; empty for elements and the top
        std::string_view text;  // string: its value, unescaped
        std::string_view raw;   // the value's own text
        std::int64_t integer = 0;
        std::uint32_t end = 0;  // index one past this value's last descendant
        Kind kind = Kind::null;
    };

    // False when `text` is not of the plain form above; the nodes are then unusable.
    bool read(std::string_view text);

    const Node* root() const noexcept { return nodes_.data(); }
    const Node* first_child(const Node* n) const noexcept { return n->end > index(n) + 1 ? n + 1 : nullptr; }
    const Node* next_sibling(const Node* parent, const Node* child) const noexcept {
        return child->end < parent->end ? nodes_.data() + child->end : nullptr;
    }

private:
    std::uint32_t index(const Node* n) const noexcept { return static_cast<std::uint32_t>(n - nodes_.data()); }

    std::vector<Node> nodes_;
    std::string unescaped_;  // reserved to the text's size before each read, so views into it stay valid
};

// The json tree. Null nodes stand for "absent".
struct TreeView {
    using Node = const json*;

    static Node member(Node n, std::string_view key) {
        if (!n->is_object()) return nullptr;
        auto it = n->find(key);
        return it == n->end() ? nullptr : &*it;
    }
    static Node element(Node n, std::uint64_t i) {
        const auto& items = n->as_array();
        return i < items.size() ? &items[i] : nullptr;
    }
    static bool is_object(Node n) noexcept { return n->is_object(); }
    static bool is_array(Node n) noexcept { return n->is_array(); }
    static bool is_string(Node n) noexcept { return n->is_string(); }
    static bool is_null(Node n) noexcept { return n->is_null(); }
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
            if (same(c->key, key)) found = c;
        return found;
    }
    Node element(Node n, std::uint64_t i) const {
        if (n->kind != Kind::array) throw json::type_error("json: not an array");
        for (Node c = doc_.first_child(n); c; c = doc_.next_sibling(n, c))
            if (i-- == 0) return c;
        return nullptr;
    }
    static bool is_object(Node n) noexcept { return n->kind == Kind::object; }
    static bool is_array(Node n) noexcept { return n->kind == Kind::array; }
    static bool is_string(Node n) noexcept { return n->kind == Kind::string; }
    static bool is_null(Node n) noexcept { return n->kind == Kind::null; }
    static std::string_view text(Node n) {
        if (n->kind != Kind::string) throw json::type_error("json: not a string");
        return n->text;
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
    // The subtree read as a tree, so the text is the tree's own.
    static std::string dump(Node n) { return json::parse(n->raw).dump(-1); }

private:
    // Names are short: a loop beats a call to memcmp.
    static bool same(std::string_view a, std::string_view b) noexcept {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (a[i] != b[i]) return false;
        return true;
    }
    template <class F>
    void each_member_in_key_order(Node n, F& f) const;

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

// json::value<std::int32_t>(key, 0).
template <class View>
std::int32_t int32_member(const View& v, typename View::Node n, std::string_view key) {
    typename View::Node m = v.member(n, key);
    std::int32_t out = 0;
    return m && v.int32(m, out) ? out : 0;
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
    std::stable_sort(members.begin(), members.end(), [](Node a, Node b) { return a->key < b->key; });
    for (std::size_t i = 0; i < members.size(); ++i)
        if (i + 1 == members.size() || members[i + 1]->key != members[i]->key) f(members[i]);
}

}  // namespace zelvatro::llm::schema_stream
