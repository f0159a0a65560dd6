/*
 * Reads and writes json values addressed by dotted paths such as "choices.0.delta". split_path and
 * set_path split the text into a list of segments first, while find_path walks the text in place,
 * and at_path returns a copy of what find_path finds. On reading, an object matches a segment as a
 * member name and an array only as an all-digit index; a missing member, an index past the end or
 * a scalar on the way gives null.
 */
#include "zelvatro/llm/schema_provider/json_path.hpp"

namespace zelvatro::llm::json_path {

std::vector<std::string> split_path(const std::string& path) {
    std::vector<std::string> segments;
    // An empty path has no segments, and a trailing dot adds no empty last segment, but a doubled
    // dot does: "a..b." gives "a", "" and "b".
    if (path.empty()) return segments;
    std::size_t pos = 0;
    while (pos < path.size()) {
        std::size_t dot = path.find('.', pos);
        if (dot == std::string::npos) {
            segments.push_back(path.substr(pos));
            break;
        }
        segments.push_back(path.substr(pos, dot - pos));
        pos = dot + 1;
    }
    return segments;
}

std::optional<json> at_path(const json& root, const std::string& path) {
    if (const json* found = find_path(root, path)) return *found;
    return std::nullopt;
}

const json* find_path(const json& root, std::string_view path) {
    const json* current = &root;
    // An empty path addresses the root itself.
    if (path.empty()) return current;
    std::size_t pos = 0;
    for (;;) {
        std::size_t dot = path.find('.', pos);
        std::string_view segment = path.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
        if (current->is_object()) {
            // At an object every segment is a name, so "0" finds the member named "0".
            auto it = current->find(segment);
            if (it == current->end()) return nullptr;
            current = &*it;
        } else if (current->is_array()) {
            // A sign or a blank, which std::stoul would accept, is refused here before the
            // conversion.
            if (segment.empty() || segment.find_first_not_of("0123456789") != std::string_view::npos) return nullptr;
            // std::stoul's range check, kept: a segment beyond unsigned long throws out_of_range.
            unsigned long index = std::stoul(std::string(segment), nullptr, 10);
            const auto& items = current->as_array();
            if (index >= items.size()) return nullptr;
            current = &items[index];
        } else {
            return nullptr;
        }
        // A trailing '.' ends the path (as split_path reads it).
        if (dot == std::string_view::npos || dot + 1 == path.size()) return current;
        pos = dot + 1;
    }
}

void set_path(json& root, const std::string& path, const json& value) {
    json copy = value;  // `value` may be a part of `root`
    if (path.empty()) {
        root = std::move(copy);
        return;
    }
    // split_path drops a trailing dot, so "a.b." writes where find_path would read "a.b".
    std::vector<std::string> segments = split_path(path);
    // One segment writes straight into root; longer paths go down one level per segment.
    if (segments.size() == 1) {
        root[segments[0]] = std::move(copy);
        return;
    }
    detail::set_path_walk(root[segments[0]], segments, 1, std::move(copy));
}

namespace detail {

void set_path_walk(json& node, const std::vector<std::string>& segments, std::size_t depth, json value) {
    // depth starts at 1 because set_path has already stepped into the first segment; the last
    // segment receives the value.
    if (depth + 1 == segments.size()) {
        node[segments[depth]] = std::move(value);
        return;
    }
    set_path_walk(node[segments[depth]], segments, depth + 1, std::move(value));
}

}  // namespace detail

}  // namespace zelvatro::llm::json_path
