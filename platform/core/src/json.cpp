/*
 * A JSON value held in a variant of null, boolean, signed, unsigned and floating numbers, string,
 * array and object. object_t keeps its members in a vector sorted by key; lookups use a binary
 * search, and a key greater than the last one is appended directly. The non-const accessors turn a
 * null into the container they need. The const ones answer a missing member with a shared null,
 * while at() throws instead. The release helpers drop the pages of large buffers that are about to
 * be freed.
 */
#include "zelvatro/core/json.hpp"

#include "json_internal.hpp"
#include "zelvatro/core/large_blocks.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace zelvatro {

using json_internal::null_value;

void json::release_pages(const std::string& s) noexcept {
    // The public header cannot include the internal one: the two sizes are kept equal here.
    static_assert(large_block == memory::large_block);
    // The contents stop mattering: only the whole pages inside the capacity are dropped, and those
    // read as zero afterwards.
    memory::release_pages(s.data(), s.capacity());
}

void json::release_elements(array_t& a) noexcept {
    // Cleared first, so that each element frees its own storage while its bytes are still intact.
    // Dropping the pages first would leave zeros where its pointers were.
    a.clear();
    memory::release_pages(a.data(), a.capacity() * sizeof(json));
}

void json::release_members(object_t& o) noexcept {
    // The member vector underneath the object, cleared before its pages are dropped for the same
    // reason as release_elements.
    auto& members = json_access::members(o);
    members.clear();
    memory::release_pages(members.data(), members.capacity() * sizeof(object_t::value_type));
}

namespace {

// A two-element array whose first element is a string, the form that brace-initialization reads as
// a member.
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

// Copies the members into a new buffer, so any address taken before the change points to freed
// memory. In other builds it does nothing.
template <class V>
void move_all(V& v) {
    if constexpr (kMoveOnEveryChange) {
        V fresh;
        fresh.reserve(v.size() + 1);
        std::move(v.begin(), v.end(), std::back_inserter(fresh));
        v.swap(fresh);
    }
}

// Keys are ordered bytewise, as string_view compares them.
bool key_less(const json::object_t::value_type& member, std::string_view key) noexcept {
    return std::string_view(member.first) < key;
}

}  // namespace

// The list need not be sorted, and a repeated key keeps its last value.
json::object_t::object_t(std::initializer_list<value_type> init) {
    for (const auto& member : init) insert_or_assign(member.first, member.second);
}

// Requires m_ sorted by key, which holds because place only inserts at a lower_bound position or
// after the last member.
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

// The position is turned into an index first, since the insert, and move_all in sanitizer builds,
// invalidate every iterator.
json::object_t::iterator json::object_t::place(const_iterator pos, std::string key, json value) {
    auto index = pos - m_.cbegin();
    m_.emplace(pos, std::move(key), std::move(value));
    move_all(m_);
    return m_.begin() + index;
}

// With keys a and c, emplacing b inserts at index 1. Emplacing a again leaves the existing value,
// drops the new one and returns false.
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

// Like emplace, but an existing key has its value replaced, and false then means that an
// assignment took place.
std::pair<json::object_t::iterator, bool> json::object_t::insert_or_assign(std::string key, json value) {
    if (m_.empty() || std::string_view(m_.back().first) < key) return {place(m_.cend(), std::move(key), std::move(value)), true};
    auto it = lower_bound(key);
    if (it != m_.end() && it->first == key) {
        it->second = std::move(value);
        return {it, false};
    }
    return {place(it, std::move(key), std::move(value)), true};
}

// A missing key is inserted with a default json; the reference lasts until the next insert or
// erase in this object.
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

// Returns the member that followed the erased one, or end.
json::object_t::iterator json::object_t::erase(const_iterator pos) {
    auto index = pos - m_.cbegin();
    m_.erase(pos);
    move_all(m_);
    return m_.begin() + index;
}

// Both vectors are sorted by key, so objects with the same members are equal whatever order the
// members were added in.
bool operator==(const json::object_t& a, const json::object_t& b) noexcept { return a.m_ == b.m_; }

// ---- json ----------------------------------------------------------------------------------

json::json(const std::vector<std::string>& strings) : v_(array_t(strings.begin(), strings.end())) {}

// Becomes an object only when the list is non-empty and every element is a pair. {{"a", 1}, {"b",
// 2}} gives {"a": 1, "b": 2}, while {{"a", 1}, 2} and {} give arrays.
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

// Unlike the brace constructor, a non-pair element throws, and an empty list gives an empty
// object.
json json::object(std::initializer_list<json> init) {
    object_t o;
    for (const auto& e : init) {
        if (!is_pair(e)) throw type_error("json: cannot build an object from a non-pair element");
        const auto& pair = e.as_array();
        o.insert_or_assign(pair[0].as_string(), pair[1]);
    }
    return json(std::move(o));
}

// Always an array, even when every element is a pair.
json json::array(std::initializer_list<json> init) { return json(array_t(init.begin(), init.end())); }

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

// A null becomes an empty object first; any other non-object throws.
json& json::operator[](std::string_view key) {
    if (is_null()) v_ = object_t{};
    if (!is_object()) throw type_error(std::string("json: cannot use operator[] with a string key on ") + type_name());
    return std::get<object_t>(v_)[key];
}

// Never throws: a non-object or a missing key yields the shared null.
const json& json::operator[](std::string_view key) const noexcept {
    if (!is_object()) return null_value();
    const auto& o = std::get<object_t>(v_);
    auto it = o.find(key);
    return it == o.end() ? null_value() : it->second;
}

// A null becomes an array. An index past the end grows the array with default values, so index 3
// on an empty array leaves it with four elements.
json& json::index_mut(std::size_t index) {
    if (is_null()) v_ = array_t{};
    if (!is_array()) throw type_error(std::string("json: cannot use operator[] with an index on ") + type_name());
    auto& a = std::get<array_t>(v_);
    if (index >= a.size()) a.resize(index + 1);
    return a[index];
}

// A non-array or an index past the end yields the shared null.
const json& json::index_const(std::size_t index) const noexcept {
    if (!is_array()) return null_value();
    const auto& a = std::get<array_t>(v_);
    return index < a.size() ? a[index] : null_value();
}

// Casting away const is sound here because *this is not const.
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

// Null counts as 0 and any scalar as 1.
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

// A null becomes an array, so pushing onto a fresh json starts a list.
void json::push_back(json value) {
    if (is_null()) v_ = array_t{};
    if (!is_array()) throw type_error(std::string("json: cannot use push_back() with ") + type_name());
    std::get<array_t>(v_).push_back(std::move(value));
}

// A null stays null and reports that nothing was erased.
std::size_t json::erase(std::string_view key) {
    if (is_null()) return 0;
    if (!is_object()) throw type_error(std::string("json: cannot use erase() with ") + type_name());
    return std::get<object_t>(v_).erase(key);
}

// Keeps the type: containers and strings are emptied, and scalars are reset to false or zero.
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
std::string& json::as_string_mut() {
    if (!is_string()) throw_type("string");
    return std::get<std::string>(v_);
}

// Unsigned values are accepted up to INT64_MAX, so 2^63 throws out_of_range; floats throw a type
// error.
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

// A negative signed value throws out_of_range instead of wrapping.
std::uint64_t json::get_uint64() const {
    if (type() == value_t::number_unsigned) return std::get<std::uint64_t>(v_);
    if (type() == value_t::number_integer) {
        auto n = std::get<std::int64_t>(v_);
        if (n < 0) throw out_of_range("json: integer " + std::to_string(n) + " out of range");
        return static_cast<std::uint64_t>(n);
    }
    throw_type("integer");
}

// Integers are converted, and those above 2^53 may round.
double json::get_double() const {
    switch (type()) {
        case value_t::number_float: return std::get<double>(v_);
        case value_t::number_integer: return static_cast<double>(std::get<std::int64_t>(v_));
        case value_t::number_unsigned: return static_cast<double>(std::get<std::uint64_t>(v_));
        default: throw_type("number");
    }
}

// Scalars and null get default-constructed iterators for both begin and end.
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
    // Integers of the two kinds compare by value: 5 and 5u are equal, while -1 equals no unsigned
    // value.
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
    // Values of different kinds are unequal, so 5 and 5.0 differ, and a NaN is never equal to
    // itself.
    return a.v_ == b.v_;
}

}  // namespace zelvatro

