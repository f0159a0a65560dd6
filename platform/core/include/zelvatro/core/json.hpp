#pragma once
// The JSON value used by every zelvatro library.
//
// Semantics that callers rely on:
// - Objects keep their members sorted by key, so dump(-1) is one text for equal values.
// - Integers are int64 or uint64 and are kept exactly; doubles print as the shortest text that
//   reads back to the same double (always with a '.' or an exponent, so they stay doubles).
// - Const member access of a missing member (or on a non-object) yields null; non-const access
//   creates the member (null becomes an object). `at` throws `out_of_range` when missing.
// - `get<T>` is strict: no bool or float read as an integer, integers range-checked, no number
//   read as a string. `value(key, default)` never throws for absence or type.
// - Numbers compare equal when both are integers of the same value (int64 against uint64 by
//   value) or both are doubles of the same value and sign (0.0 is not -0.0); an integer never
//   equals a double. Equal values always dump to the same text.
// - parse() refuses nesting deeper than `max_depth` and invalid UTF-8; dump() refuses strings that
//   are not valid UTF-8 with `type_error`.
// - A string, or the storage of an array or object, of 1 MiB or more gives its pages back to the
//   system when the value holding it is destroyed: the allocator would otherwise keep them for
//   the thread that freed it.
// - Brace initialisation follows the usual JSON-library rule: a list whose every element is a
//   two-element array starting with a string makes an object, anything else an array
//   (`json::array({...})` forces an array). `json{x}` with a single element is an array.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace zelvatro {

class json {
public:
    using array_t = std::vector<json>;

    // An object's members in one vector, sorted by key (byte order), each key once. Lookups are
    // binary searches; an insert shifts the members after it. Unlike a std::map, an insert or
    // erase moves the members: a reference, pointer or iterator to a member is not kept across
    // an insert into or erase from the same object.
    class object_t {
    public:
        using key_type = std::string;
        using mapped_type = json;
        using value_type = std::pair<std::string, json>;
        using container_type = std::vector<value_type>;
        using iterator = container_type::iterator;
        using const_iterator = container_type::const_iterator;
        using size_type = std::size_t;

        object_t() = default;
        // A key given twice keeps its last value.
        object_t(std::initializer_list<value_type> init);

        iterator begin() noexcept { return m_.begin(); }
        iterator end() noexcept { return m_.end(); }
        const_iterator begin() const noexcept { return m_.begin(); }
        const_iterator end() const noexcept { return m_.end(); }
        const_iterator cbegin() const noexcept { return m_.begin(); }
        const_iterator cend() const noexcept { return m_.end(); }
        size_type size() const noexcept { return m_.size(); }
        bool empty() const noexcept { return m_.empty(); }
        void clear() noexcept { m_.clear(); }
        void reserve(size_type n) { m_.reserve(n); }
        size_type capacity() const noexcept { return m_.capacity(); }

        iterator find(std::string_view key) noexcept;
        const_iterator find(std::string_view key) const noexcept;
        bool contains(std::string_view key) const noexcept { return find(key) != end(); }
        size_type count(std::string_view key) const noexcept { return contains(key) ? 1 : 0; }
        // First member whose key is not less than `key`.
        iterator lower_bound(std::string_view key) noexcept;
        const_iterator lower_bound(std::string_view key) const noexcept;

        json& operator[](std::string_view key);
        json& at(std::string_view key);
        const json& at(std::string_view key) const;

        // As std::map: a present key keeps its value (second == false).
        std::pair<iterator, bool> emplace(std::string key, json value);
        std::pair<iterator, bool> try_emplace(std::string key, json value);
        std::pair<iterator, bool> insert_or_assign(std::string key, json value);
        size_type erase(std::string_view key);
        iterator erase(const_iterator pos);

        friend bool operator==(const object_t& a, const object_t& b) noexcept;

    private:
        friend struct json_access;
        iterator place(const_iterator pos, std::string key, json value);
        container_type m_;
    };

    enum class value_t : std::uint8_t {
        null,
        boolean,
        number_integer,
        number_unsigned,
        number_float,
        string,
        array,
        object,
    };

    class exception : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };
    class parse_error : public exception {
    public:
        using exception::exception;
    };
    class type_error : public exception {
    public:
        using exception::exception;
    };
    class out_of_range : public exception {
    public:
        using exception::exception;
    };

    // Deepest nesting of arrays and objects that parse() accepts.
    static constexpr std::size_t max_depth = 512;

    // ---- construction -------------------------------------------------------------------
    json() noexcept = default;
    json(std::nullptr_t) noexcept {}
    json(bool b) noexcept : v_(b) {}
    template <class T>
        requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>)
    json(T n) noexcept : v_(static_cast<std::int64_t>(n)) {}
    template <class T>
        requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>)
    json(T n) noexcept : v_(static_cast<std::uint64_t>(n)) {}
    template <class T>
        requires std::is_floating_point_v<T>
    json(T d) noexcept : v_(static_cast<double>(d)) {}
    json(const char* s) : v_(std::string(s)) {}
    json(std::string s) noexcept : v_(std::move(s)) {}
    json(std::string_view s) : v_(std::string(s)) {}
    json(array_t a) noexcept : v_(std::move(a)) {}
    json(object_t o) noexcept : v_(std::move(o)) {}
    json(const std::vector<std::string>& strings);
    template <class T>
        requires(!std::is_same_v<T, json> && !std::is_same_v<T, std::string> &&
                 std::is_constructible_v<json, const T&>)
    json(const std::vector<T>& items) : v_(array_t(items.begin(), items.end())) {}
    template <class T>
        requires(!std::is_same_v<T, json> && std::is_constructible_v<json, const T&>)
    json(const std::map<std::string, T>& items) : v_(object_t()) {
        auto& o = std::get<object_t>(v_);
        for (const auto& [k, val] : items) o.emplace(k, json(val));
    }
    json(std::initializer_list<json> init);

    json(const json&) = default;
    json(json&&) noexcept = default;
    json& operator=(const json&) = default;
    json& operator=(json&&) noexcept = default;
    ~json() {
        if (auto* s = std::get_if<std::string>(&v_)) {
            if (s->capacity() >= large_block) release_pages(*s);
        } else if (auto* a = std::get_if<array_t>(&v_)) {
            if (a->capacity() * sizeof(json) >= large_block) release_elements(*a);
        } else if (auto* o = std::get_if<object_t>(&v_)) {
            if (o->capacity() * sizeof(object_t::value_type) >= large_block) release_members(*o);
        }
    }

    static json object() { return json(object_t{}); }
    static json object(std::initializer_list<json> init);
    static json array() { return json(array_t{}); }
    static json array(std::initializer_list<json> init);

    // ---- parse and dump -----------------------------------------------------------------
    static json parse(std::string_view text);
    // As parse(text), for a text the caller gives up. When its capacity leaves `padding` bytes
    // past its end, the parser reads it where it lies instead of copying it (a body read into a
    // string reserved that way is not held twice). Empty afterwards, its storage freed (the pages
    // of a large one given back first), also when parsing throws. Only an actual std::string
    // rvalue comes here: a braced `parse({p, n})` reads that view, a named string is left alone.
    template <class Text>
        requires std::is_same_v<Text, std::string>
    static json parse(Text&& text) {
        return parse_given_up(text);
    }
    static json parse(const char* text) { return parse(std::string_view(text)); }
    // Bytes past the end of a text that the parser reads ahead (its contents do not matter).
    static constexpr std::size_t padding = 64;
    // Reads `text` as parse() does (the same texts accepted, the same errors) but builds only the
    // members that `keep` selects, checking and dropping the others: a member of `keep` that is
    // `true` keeps the member of that name whole; one that is an object keeps it selected in turn.
    // A selection applies to every element of an array. For readers that want a few members of
    // each of many events, e.g. {"choices": {"delta": true}}.
    static json parse_selected(std::string_view text, const json& keep);
    // indent < 0: compact single line (the form every hash and wire text uses).
    std::string dump(int indent = -1) const;

    // ---- type tests ---------------------------------------------------------------------
    value_t type() const noexcept { return static_cast<value_t>(v_.index()); }
    const char* type_name() const noexcept;
    bool is_null() const noexcept { return type() == value_t::null; }
    bool is_boolean() const noexcept { return type() == value_t::boolean; }
    bool is_number_integer() const noexcept {
        return type() == value_t::number_integer || type() == value_t::number_unsigned;
    }
    bool is_number_unsigned() const noexcept { return type() == value_t::number_unsigned; }
    bool is_number_float() const noexcept { return type() == value_t::number_float; }
    bool is_number() const noexcept { return is_number_integer() || is_number_float(); }
    bool is_string() const noexcept { return type() == value_t::string; }
    bool is_array() const noexcept { return type() == value_t::array; }
    bool is_object() const noexcept { return type() == value_t::object; }
    bool is_primitive() const noexcept { return !is_array() && !is_object(); }
    bool is_structured() const noexcept { return is_array() || is_object(); }

    // ---- member and element access ------------------------------------------------------
    // Non-const: creates the member; a null value becomes an object (or, for an index, an
    // array extended with nulls). Any other type throws type_error.
    json& operator[](std::string_view key);
    json& operator[](const char* key) { return (*this)[std::string_view(key)]; }
    json& operator[](const std::string& key) { return (*this)[std::string_view(key)]; }
    template <class T>
        requires std::is_integral_v<T>
    json& operator[](T index) {
        return index_mut(static_cast<std::size_t>(index));
    }
    // Const: a missing member, an index past the end or a value of another type read as null.
    const json& operator[](std::string_view key) const noexcept;
    const json& operator[](const char* key) const noexcept { return (*this)[std::string_view(key)]; }
    const json& operator[](const std::string& key) const noexcept {
        return (*this)[std::string_view(key)];
    }
    template <class T>
        requires std::is_integral_v<T>
    const json& operator[](T index) const noexcept {
        return index_const(static_cast<std::size_t>(index));
    }

    json& at(std::string_view key);
    const json& at(std::string_view key) const;
    json& at(std::size_t index);
    const json& at(std::size_t index) const;

    bool contains(std::string_view key) const noexcept;
    std::size_t count(std::string_view key) const noexcept { return contains(key) ? 1 : 0; }
    // Number of elements or members; 0 for null, 1 for any other scalar.
    std::size_t size() const noexcept;
    // True for null, an empty array and an empty object; false for every scalar (strings too).
    bool empty() const noexcept;

    void push_back(json value);
    template <class... Args>
    json& emplace_back(Args&&... args) {
        push_back(json(std::forward<Args>(args)...));
        return as_array_mut().back();
    }
    // Removes a member; returns how many were removed (0 or 1). Throws type_error on non-objects
    // other than null.
    std::size_t erase(std::string_view key);
    void clear() noexcept;

    // Direct access to the containers and the string; throw type_error for another type.
    const array_t& as_array() const;
    array_t& as_array_mut();
    const object_t& as_object() const;
    object_t& as_object_mut();
    const std::string& as_string() const;
    // A large text can be moved out of a value through this.
    std::string& as_string_mut();

    // ---- conversion ---------------------------------------------------------------------
    template <class T>
    T get() const;

    // Member `key` converted to T, or `default_value` when this is not an object, the member is
    // absent or null, or the conversion fails.
    template <class T>
    T value(const std::string& key, const T& default_value) const {
        if (!is_object()) return default_value;
        const json& member = (*this)[key];
        if (member.is_null()) return default_value;
        try {
            return member.template get<T>();
        } catch (...) {
            return default_value;
        }
    }
    std::string value(const std::string& key, const char* default_value) const {
        return value<std::string>(key, std::string(default_value));
    }

    // ---- iteration ----------------------------------------------------------------------
    // Arrays iterate over their elements, objects over their member values (key() gives the
    // member's name); every other value is an empty range.
    template <bool Const>
    class basic_iterator {
        using value_ref = std::conditional_t<Const, const json&, json&>;
        using arr_it = std::conditional_t<Const, array_t::const_iterator, array_t::iterator>;
        using obj_it = std::conditional_t<Const, object_t::const_iterator, object_t::iterator>;

    public:
        using iterator_category = std::bidirectional_iterator_tag;
        using value_type = json;
        using difference_type = std::ptrdiff_t;
        using pointer = std::conditional_t<Const, const json*, json*>;
        using reference = value_ref;

        basic_iterator() = default;
        explicit basic_iterator(arr_it it) : it_(it) {}
        explicit basic_iterator(obj_it it) : it_(it) {}
        // A mutable iterator converts to a const one.
        template <bool C = Const>
            requires C
        basic_iterator(const basic_iterator<false>& other) {
            if (other.it_.index() == 1)
                it_ = arr_it(std::get<1>(other.it_));
            else if (other.it_.index() == 2)
                it_ = obj_it(std::get<2>(other.it_));
        }

        reference operator*() const {
            if (it_.index() == 1) return *std::get<1>(it_);
            return std::get<2>(it_)->second;
        }
        pointer operator->() const { return &**this; }
        reference value() const { return **this; }
        // The member name; throws type_error when iterating an array.
        const std::string& key() const {
            if (it_.index() != 2) throw type_error("json: cannot use key() with array iterators");
            return std::get<2>(it_)->first;
        }
        basic_iterator& operator++() {
            std::visit([](auto& i) { if constexpr (!std::is_same_v<std::decay_t<decltype(i)>, std::monostate>) ++i; }, it_);
            return *this;
        }
        basic_iterator operator++(int) {
            auto copy = *this;
            ++*this;
            return copy;
        }
        basic_iterator& operator--() {
            std::visit([](auto& i) { if constexpr (!std::is_same_v<std::decay_t<decltype(i)>, std::monostate>) --i; }, it_);
            return *this;
        }
        basic_iterator operator--(int) {
            auto copy = *this;
            --*this;
            return copy;
        }
        friend bool operator==(const basic_iterator& a, const basic_iterator& b) { return a.it_ == b.it_; }

    private:
        template <bool>
        friend class basic_iterator;
        std::variant<std::monostate, arr_it, obj_it> it_;
    };
    using iterator = basic_iterator<false>;
    using const_iterator = basic_iterator<true>;

    iterator begin();
    iterator end();
    const_iterator begin() const;
    const_iterator end() const;
    const_iterator cbegin() const { return begin(); }
    const_iterator cend() const { return end(); }
    // end() when absent or not an object.
    iterator find(std::string_view key);
    const_iterator find(std::string_view key) const;

    // for (auto& item : j.items()) { item.key(); item.value(); }  — arrays give the index as key.
    // The range refers to `j`: call it on a named value, not on a temporary.
    template <bool Const>
    class items_proxy {
        using J = std::conditional_t<Const, const json, json>;

    public:
        class entry {
        public:
            entry(basic_iterator<Const> it, std::size_t index, bool object)
                : it_(it), index_(index), object_(object) {}
            std::string key() const { return object_ ? it_.key() : std::to_string(index_); }
            typename basic_iterator<Const>::reference value() const { return *it_; }

        private:
            basic_iterator<Const> it_;
            std::size_t index_;
            bool object_;
        };
        class iterator {
        public:
            iterator(basic_iterator<Const> it, bool object) : it_(it), object_(object) {}
            entry operator*() const { return entry(it_, index_, object_); }
            iterator& operator++() {
                ++it_;
                ++index_;
                return *this;
            }
            friend bool operator==(const iterator& a, const iterator& b) { return a.it_ == b.it_; }

        private:
            basic_iterator<Const> it_;
            std::size_t index_ = 0;
            bool object_;
        };
        explicit items_proxy(J& j) : j_(j) {}
        iterator begin() const { return iterator(j_.begin(), j_.is_object()); }
        iterator end() const { return iterator(j_.end(), j_.is_object()); }

    private:
        J& j_;
    };
    items_proxy<false> items() { return items_proxy<false>(*this); }
    items_proxy<true> items() const { return items_proxy<true>(*this); }

    // ---- comparison ---------------------------------------------------------------------
    friend bool operator==(const json& a, const json& b) noexcept;
    friend bool operator!=(const json& a, const json& b) noexcept { return !(a == b); }

private:
    friend struct json_access;  // the parser and writer (json_parse.cpp, json_dump.cpp) reach the storage directly
    json& index_mut(std::size_t index);
    const json& index_const(std::size_t index) const noexcept;
    [[noreturn]] void throw_type(const char* wanted) const;
    // `room`: bytes readable past the end of `text` (a given-up string is read in place when enough).
    static json parse_impl(std::string_view text, const json* keep, std::size_t room = 0);
    static json parse_given_up(std::string& text);
    static constexpr std::size_t large_block = std::size_t{1} << 20;
    static void release_pages(const std::string& s) noexcept;
    // Destroy the elements (or members), then drop the pages of their storage.
    static void release_elements(array_t& a) noexcept;
    static void release_members(object_t& o) noexcept;
    std::int64_t get_int64() const;
    std::uint64_t get_uint64() const;
    double get_double() const;

    std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string, array_t,
                 object_t>
        v_;
};

namespace json_detail {
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_string_map : std::false_type {};
template <class T, class C, class A>
struct is_string_map<std::map<std::string, T, C, A>> : std::true_type {};
}  // namespace json_detail

template <class T>
T json::get() const {
    if constexpr (std::is_same_v<T, json>) {
        return *this;
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!is_boolean()) throw_type("boolean");
        return std::get<bool>(v_);
    } else if constexpr (std::is_integral_v<T>) {
        if constexpr (std::is_signed_v<T>) {
            std::int64_t n = get_int64();
            if (n < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
                n > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
                throw out_of_range("json: integer " + std::to_string(n) + " out of range");
            return static_cast<T>(n);
        } else {
            std::uint64_t n = get_uint64();
            if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
                throw out_of_range("json: integer " + std::to_string(n) + " out of range");
            return static_cast<T>(n);
        }
    } else if constexpr (std::is_floating_point_v<T>) {
        return static_cast<T>(get_double());
    } else if constexpr (std::is_same_v<T, std::string>) {
        return as_string();
    } else if constexpr (std::is_same_v<T, array_t>) {
        return as_array();
    } else if constexpr (std::is_same_v<T, object_t>) {
        return as_object();
    } else if constexpr (json_detail::is_vector<T>::value) {
        const auto& a = as_array();
        T out;
        out.reserve(a.size());
        for (const auto& e : a) out.push_back(e.template get<typename T::value_type>());
        return out;
    } else if constexpr (json_detail::is_string_map<T>::value) {
        const auto& o = as_object();
        T out;
        for (const auto& [k, e] : o) out.emplace(k, e.template get<typename T::mapped_type>());
        return out;
    } else {
        static_assert(sizeof(T) == 0, "json::get: unsupported type");
    }
}

}  // namespace zelvatro
