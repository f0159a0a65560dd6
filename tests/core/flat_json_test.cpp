// The flat index of a JSON text, read under a selection, must answer every path lookup as the tree
// that json::parse_selected builds with the same selection does.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "zelvatro/core/flat_json.hpp"
#include "zelvatro/core/json.hpp"

namespace zelvatro::flat {
namespace {

// What a reader sees at `path`: absent, or the value's kind and text or number.
template <class View>
std::string seen(const View& v, typename View::Node root, const std::string& path) {
    const typename View::Node n = find(v, root, Path(path));
    if (!n) return "absent";
    if (v.is_string(n)) return "string " + std::string(v.text(n));
    std::int32_t i = 0;
    if (v.int32(n, i)) return "int " + std::to_string(i);
    if (v.is_object(n)) return "object";
    if (v.is_array(n)) return "array";
    return v.is_null(n) ? "null" : "other";
}

TEST(FlatJson, SelectedIndexAnswersAsTheSelectedTree) {
    struct Case {
        const char* text;
        const char* keep;  // null: no selection
        std::vector<std::string> paths;
    };
    const std::vector<Case> cases = {
        {R"({"id":"x","choices":[{"index":0,"delta":{"content":"hi","role":"assistant"},"finish_reason":null}]})",
         R"({"choices":{"delta":{"content":true},"finish_reason":true}})",
         {"id", "choices", "choices.0", "choices.0.index", "choices.0.delta", "choices.0.delta.content",
          "choices.0.delta.role", "choices.0.finish_reason", "choices.1"}},
        // a selection applies to every element; a scalar where it expects an object is kept as it is
        {R"({"a":[{"b":1,"c":2},{"b":3,"c":4},5,[{"b":6}]]})", R"({"a":{"b":true}})",
         {"a.0.b", "a.0.c", "a.1.b", "a.1.c", "a.2", "a.3.0.b", "a.3.0"}},
        // true keeps the member whole; false and other values keep nothing
        {R"({"u":{"p":{"q":7}},"v":{"w":1},"x":{"y":2}})", R"({"u":true,"v":false,"x":1})",
         {"u.p.q", "v", "v.w", "x", "x.y"}},
        // a repeated name: the last counts, under a selection too
        {R"({"a":{"b":1},"a":{"c":"two"},"z":0})", R"({"a":{"c":true}})", {"a", "a.b", "a.c", "z"}},
        // an empty name, escapes in a kept value
        {R"({"":{"k":"v\"\u00e9\n"},"o":"\ud83d\ude00"})", R"({"":true,"o":true})", {".k", "o"}},
        {R"({"a":{"b":[10,"x\ty",-0,1.5,true]}})", nullptr,
         {"a.b.0", "a.b.1", "a.b.2", "a.b.3", "a.b.4", "a.b.5", "a.b", "a.c"}},
    };
    FlatDoc doc;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.text);
        const json keep = k.keep ? json::parse(k.keep) : json();
        const json tree = k.keep ? json::parse_selected(k.text, keep) : json::parse(k.text);
        const std::optional<Selection> selection = k.keep ? std::optional<Selection>(keep) : std::nullopt;
        ASSERT_TRUE(doc.read(k.text, selection ? &*selection : nullptr));
        const FlatView flat(doc);
        for (const std::string& path : k.paths)
            EXPECT_EQ(seen(flat, doc.root(), path), seen(TreeView(), &tree, path)) << path;
        EXPECT_EQ(flat.dump(doc.root()), TreeView::dump(&tree));
    }
}

// A value of the wrong type fails as the tree's own accessor does, with its text.
TEST(FlatJson, WrongTypesFailWithTheTreesText) {
    const char* text = R"({"n":null,"i":1,"s":"x","o":{}})";
    FlatDoc doc;
    ASSERT_TRUE(doc.read(text));
    const FlatView flat(doc);
    const json tree = json::parse(text);
    for (const char* key : {"n", "i", "o"}) {
        std::string flat_error, tree_error;
        try {
            flat.text(flat.member(doc.root(), key));
        } catch (const json::type_error& e) {
            flat_error = e.what();
        }
        try {
            (void)tree[key].as_string();
        } catch (const json::type_error& e) {
            tree_error = e.what();
        }
        EXPECT_EQ(flat_error, tree_error) << key;
        EXPECT_FALSE(flat_error.empty()) << key;
    }
    std::string flat_error, tree_error;
    try {
        flat.element(flat.member(doc.root(), "s"), 0);
    } catch (const json::type_error& e) {
        flat_error = e.what();
    }
    try {
        (void)tree["s"].as_array();
    } catch (const json::type_error& e) {
        tree_error = e.what();
    }
    EXPECT_EQ(flat_error, tree_error);
}

}  // namespace
}  // namespace zelvatro::flat
