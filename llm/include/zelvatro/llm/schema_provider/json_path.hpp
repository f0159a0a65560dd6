#pragma once
// Dotted paths into request and response documents ("choices.0.message"). A segment reads as an
// array index only when the value reached is an array; writing always uses member names.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelvatro/core/json.hpp"

namespace zelvatro::llm::json_path {

std::vector<std::string> split_path(const std::string& path);

// A copy of the value at `path`, or nullopt when the path leads nowhere. A null member found at
// the end is an engaged null.
std::optional<json> at_path(const json& root, const std::string& path);
// The value at `path` in place (no copy), or nullptr when the path leads nowhere. Same rules as
// at_path; the pointer lives as long as `root` is unchanged.
const json* find_path(const json& root, std::string_view path);

// Stores `value` at `path`, creating (or turning null into) objects on the way.
void set_path(json& root, const std::string& path, const json& value);

namespace detail {
// `value` is taken by value: it may live inside the document being written.
void set_path_walk(json& node, const std::vector<std::string>& segments, std::size_t depth, json value);
}  // namespace detail

}  // namespace zelvatro::llm::json_path
