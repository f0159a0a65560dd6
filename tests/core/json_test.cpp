#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zelvatro/core/json.hpp"

using zelvatro::json;

TEST(JsonAccess, MissingMembersReadAsNullWithoutCreatingThem) {
    const json j = json::parse(R"({"a": 1})");
    EXPECT_TRUE(j["missing"].is_null());
    EXPECT_TRUE(j["a"]["deeper"].is_null());
    EXPECT_TRUE(j[5].is_null());
    EXPECT_FALSE(j.contains("missing"));
    EXPECT_EQ(j.size(), 1u);

    const json array = json::array({1, 2});
    EXPECT_TRUE(array[7].is_null());
    EXPECT_TRUE(array["x"].is_null());
    EXPECT_FALSE(array.contains("x"));
}

TEST(JsonAccess, NonConstAccessCreatesAndWritesThrough) {
    json j;
    j["a"]["b"] = 3;
    j["list"].push_back("x");
    j["list"][2] = true;
    EXPECT_EQ(j.dump(), R"({"a":{"b":3},"list":["x",null,true]})");
    json s = "text";
    EXPECT_THROW(s["k"], json::type_error);
}

TEST(JsonAccess, AtThrowsOutOfRangeAndAllErrorsAreRuntimeErrors) {
    const json j = json{{"a", 1}};
    EXPECT_EQ(j.at("a").get<int>(), 1);
    EXPECT_THROW(j.at("b"), json::out_of_range);
    EXPECT_THROW(json::array({1}).at(1), json::out_of_range);
    try {
        (void)j.at("b");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("'b'"), std::string::npos);
    }
    static_assert(std::is_base_of_v<std::runtime_error, json::exception>);
    static_assert(std::is_base_of_v<json::exception, json::parse_error>);
    static_assert(std::is_base_of_v<json::exception, json::type_error>);
    static_assert(std::is_base_of_v<json::exception, json::out_of_range>);
}

TEST(JsonGet, IsStrictAboutTypesAndRanges) {
    struct Case {
        const char* text;
        bool int_ok, bool_ok, double_ok, string_ok;
    };
    const Case cases[] = {
        {"1", true, false, true, false},     {"-1", true, false, true, false},
        {"1.5", false, false, true, false},  {"1.0", false, false, true, false},
        {"true", false, true, false, false}, {"\"1\"", false, false, false, true},
        {"null", false, false, false, false}, {"[]", false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        json j = json::parse(c.text);
        auto ok = [](auto f) {
            try {
                f();
                return true;
            } catch (const json::exception&) {
                return false;
            }
        };
        EXPECT_EQ(ok([&] { (void)j.get<int>(); }), c.int_ok);
        EXPECT_EQ(ok([&] { (void)j.get<bool>(); }), c.bool_ok);
        EXPECT_EQ(ok([&] { (void)j.get<double>(); }), c.double_ok);
        EXPECT_EQ(ok([&] { (void)j.get<std::string>(); }), c.string_ok);
    }
    EXPECT_THROW(json(3000000000LL).get<int>(), json::out_of_range);
    EXPECT_THROW(json(-1).get<unsigned>(), json::out_of_range);
    EXPECT_THROW(json(300).get<std::uint8_t>(), json::out_of_range);
    EXPECT_EQ(json(255).get<std::uint8_t>(), 255);
    EXPECT_THROW(json(std::numeric_limits<std::uint64_t>::max()).get<std::int64_t>(), json::out_of_range);
    EXPECT_EQ((json::parse(R"(["a","b"])").get<std::vector<std::string>>()), (std::vector<std::string>{"a", "b"}));
}

TEST(JsonValue, DefaultsForNullAbsentNonObjectAndWrongType) {
    const json j = json::parse(R"({"n": null, "s": "x", "i": 3, "five": 5, "o": {}, "b": true})");
    EXPECT_EQ(j.value("n", 7), 7);
    EXPECT_EQ(j.value("s", 7), 7);
    EXPECT_EQ(j.value("i", 7), 3);
    EXPECT_EQ(j.value("absent", 7), 7);
    EXPECT_EQ(json::array({1}).value("i", 7), 7);
    EXPECT_EQ(json(3).value("i", 7), 7);
    EXPECT_EQ(j.value("five", "x"), "x");
    EXPECT_EQ(j.value("s", "d"), "x");
    EXPECT_EQ(j.value("o", false), false);
    EXPECT_EQ(j.value("b", false), true);
    EXPECT_EQ(j.value("n", json("dflt")), json("dflt"));
    EXPECT_EQ(j.value("o", json("dflt")), json::object());
    EXPECT_EQ(j.value("i", 1.5), 3.0);
}

TEST(JsonNumbers, ExtremesAreKeptExactly) {
    const std::string text = R"({"max":18446744073709551615,"min":-9223372036854775808,"big":9223372036854775807})";
    json j = json::parse(text);
    EXPECT_EQ(j["max"].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
    EXPECT_TRUE(j["max"].is_number_unsigned());
    EXPECT_EQ(j["min"].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(j["big"].get<std::int64_t>(), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(j.dump(), R"({"big":9223372036854775807,"max":18446744073709551615,"min":-9223372036854775808})");
    EXPECT_EQ(json(std::numeric_limits<std::uint64_t>::max()).dump(), "18446744073709551615");
}

// A literal without a minus sign is unsigned, one with a minus sign signed, as nlohmann's parser
// classifies them; both are integers and compare by value.
TEST(JsonNumbers, ParsedIntegerKindFollowsTheSign) {
    struct Case {
        const char* text;
        bool is_unsigned;
    };
    const Case cases[] = {
        {"0", true},
        {"1", true},
        {"2", true},
        {"9223372036854775807", true},
        {"9223372036854775808", true},
        {"18446744073709551615", true},
        {"-0", false},
        {"-1", false},
        {"-9223372036854775808", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        json j = json::parse(c.text);
        EXPECT_TRUE(j.is_number_integer());
        EXPECT_EQ(j.is_number_unsigned(), c.is_unsigned);
        EXPECT_EQ(j.type(), c.is_unsigned ? json::value_t::number_unsigned : json::value_t::number_integer);
        EXPECT_EQ(j.is_number_unsigned(), nlohmann::json::parse(c.text).is_number_unsigned());
        // -0 dumps as 0, which reads back unsigned; every other literal keeps its kind.
        json back = json::parse(j.dump());
        EXPECT_EQ(back, j);
        if (std::string_view(c.text) != "-0") {
            EXPECT_EQ(back.type(), j.type());
        }
    }

    // Inside containers too, and the dump does not change.
    const json doc = json::parse(R"({"links":[2,0,-2,18446744073709551615],"n":{"seq":7}})");
    EXPECT_TRUE(doc["links"][0].is_number_unsigned());
    EXPECT_TRUE(doc["links"][1].is_number_unsigned());
    EXPECT_FALSE(doc["links"][2].is_number_unsigned());
    EXPECT_TRUE(doc["links"][3].is_number_unsigned());
    EXPECT_TRUE(doc["n"]["seq"].is_number_unsigned());
    EXPECT_EQ(doc.dump(), R"({"links":[2,0,-2,18446744073709551615],"n":{"seq":7}})");

    // get<T> stays strict and range-checked on either kind.
    EXPECT_EQ(json::parse("2").get<int>(), 2);
    EXPECT_EQ(json::parse("-2").get<std::int8_t>(), -2);
    EXPECT_EQ(json::parse("2").get<std::uint8_t>(), 2);
    EXPECT_THROW(json::parse("-1").get<std::uint64_t>(), json::out_of_range);
    EXPECT_THROW(json::parse("9223372036854775808").get<std::int64_t>(), json::out_of_range);
    EXPECT_THROW(json::parse("256").get<std::uint8_t>(), json::out_of_range);
    EXPECT_THROW(json::parse("2").get<bool>(), json::type_error);

    // Values built in code keep the kind of their C++ type.
    EXPECT_FALSE(json(2).is_number_unsigned());
    EXPECT_FALSE(json(std::int64_t{0}).is_number_unsigned());
    EXPECT_TRUE(json(2u).is_number_unsigned());
    EXPECT_TRUE(json(std::size_t{0}).is_number_unsigned());
    EXPECT_EQ(json::parse("2"), json(2));
    EXPECT_EQ(json::parse("-0"), json(0u));
}

TEST(JsonNumbers, DoublesRoundTripAndStayDoubles) {
    for (double d : {0.1, 1.0, -2.5, 1e300, 5e-324, 123456789.125, 1e20, -0.0}) {
        SCOPED_TRACE(d);
        json back = json::parse(json(d).dump());
        EXPECT_TRUE(back.is_number_float());
        EXPECT_EQ(back.get<double>(), d);
    }
    EXPECT_EQ(json(1.0).dump(), "1.0");
    EXPECT_EQ(json(0.1).dump(), "0.1");
    EXPECT_EQ(json(std::numeric_limits<double>::infinity()).dump(), "null");
}

TEST(JsonEquality, IntegersByValueButNeverAgainstDoubles) {
    EXPECT_EQ(json(5), json(5u));
    EXPECT_EQ(json::parse("5"), json(5u));
    EXPECT_NE(json(-1), json(std::numeric_limits<std::uint64_t>::max()));
    EXPECT_NE(json(1), json(1.0));
    EXPECT_NE(json("1"), json(1));
    EXPECT_EQ(json::parse(R"({"a":[1,{"b":null}]})"), (json{{"a", json::array({1, json{{"b", nullptr}}})}}));
}

// Equal values must dump to equal text, so a value's sign of zero takes part in equality, at any
// depth. Every pair here is checked both ways.
TEST(JsonEquality, EqualValuesDumpEqual) {
    struct Case {
        json a, b;
        bool equal;
    };
    const Case cases[] = {
        {json(0.0), json(-0.0), false},
        {json::parse("0.0"), json::parse("-0.0"), false},
        {json::parse("[0.0]"), json::parse("[-0.0]"), false},
        {json::parse(R"({"x":{"y":0.0}})"), json::parse(R"({"x":{"y":-0.0}})"), false},
        {json::parse("-0.0"), json(-0.0), true},
        {json::parse("0e0"), json(0.0), true},
        {json::parse("-0e5"), json(-0.0), true},
        {json(1.5), json(1.5), true},
        {json::parse("-0"), json::parse("0"), true},
        {json(0), json(0.0), false},
        {json(0), json(-0.0), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a.dump() + " vs " + c.b.dump());
        EXPECT_EQ(c.a == c.b, c.equal);
        EXPECT_EQ(c.b == c.a, c.equal);
        EXPECT_EQ(c.a.dump() == c.b.dump(), c.equal);
    }
}

TEST(JsonDump, IdenticalForEqualObjectsBuiltInDifferentOrders) {
    json a;
    a["zeta"] = 1;
    a["alpha"]["y"] = "y";
    a["alpha"]["x"] = json::array({3, 2, 1});
    a["mid"] = nullptr;
    json b;
    b["mid"] = nullptr;
    b["alpha"]["x"] = json::array({3, 2, 1});
    b["alpha"]["y"] = "y";
    b["zeta"] = 1;
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.dump(), b.dump());
    EXPECT_EQ(a.dump(), R"({"alpha":{"x":[3,2,1],"y":"y"},"mid":null,"zeta":1})");
}

TEST(JsonDump, ParseDumpParseIsStable) {
    const char* docs[] = {
        R"({"b":[1,2.5,-3,true,false,null,"s"],"a":{"nested":{"deep":[[],{}]}}})",
        R"("unicode: \u00e9\u4e2d\ud83d\ude00 and escapes \" \\ \/ \b \f \n \r \t \u0001")",
        R"([18446744073709551615,-9223372036854775808,1e-7,1E+30,0.5])",
        R"({"":"empty key","\u0000":"nul key"})",
    };
    for (const char* doc : docs) {
        SCOPED_TRACE(doc);
        json first = json::parse(doc);
        std::string text = first.dump();
        json second = json::parse(text);
        EXPECT_EQ(first, second);
        EXPECT_EQ(second.dump(), text);
    }
}

TEST(JsonDump, EscapesControlCharactersAndKeepsUtf8) {
    json j = std::string("a\"b\\c\n\x01\x7f\xc3\xa9");
    EXPECT_EQ(j.dump(), "\"a\\\"b\\\\c\\n\\u0001\x7f\xc3\xa9\"");
    EXPECT_EQ(json(std::string("\0x", 2)).dump(), R"("\u0000x")");
}

TEST(JsonDump, RefusesInvalidUtf8) {
    const std::string bad[] = {
        "\xff", "\xc3", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "ok\x80",
    };
    for (const auto& s : bad) {
        SCOPED_TRACE(testing::PrintToString(s));
        EXPECT_THROW(json(s).dump(), json::type_error);
        EXPECT_THROW((json{{"k", s}}).dump(), json::type_error);
        EXPECT_THROW((json{{s, 1}}).dump(), json::type_error);
    }
    EXPECT_NO_THROW(json("\xf0\x9f\x98\x80").dump());
}

// Strings long enough to cross the writer's 16-byte blocks, with escapes, multi-byte sequences and
// invalid bytes at every offset: the text written (or the refusal) is nlohmann's.
TEST(JsonDump, StringsAtEveryBlockOffsetMatchNlohmann) {
    const std::string pieces[] = {"\"", "\\", "\n", std::string("\0", 1), "\x1f", "\x7f", "\xc3\xa9", "\xe4\xb8\xad",
                                  "\xf0\x9f\x98\x80", "\xff", "\xc3", "\xed\xa0\x80", "\xe0\x80\xaf", "\xf4\x90\x80\x80"};
    std::mt19937 rng(5);
    for (std::size_t len : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 33u, 47u, 100u}) {
        for (std::size_t at = 0; at <= len; ++at) {
            for (const auto& piece : pieces) {
                std::string s(len, 'a');
                for (auto& c : s) c = static_cast<char>('a' + rng() % 26);
                s.insert(at, piece);
                // A second piece further on: bytes after the first special one are still checked.
                if (rng() % 2) s.insert(std::min(s.size(), at + piece.size() + rng() % 20), pieces[rng() % std::size(pieces)]);
                std::string theirs;
                bool they_refuse = false;
                try {
                    theirs = nlohmann::json(s).dump();
                } catch (const nlohmann::json::type_error&) {
                    they_refuse = true;
                }
                SCOPED_TRACE(testing::PrintToString(s));
                if (they_refuse) {
                    EXPECT_THROW(json(s).dump(), json::type_error);
                    EXPECT_THROW((json{{s, 1}}).dump(2), json::type_error);
                } else {
                    EXPECT_EQ(json(s).dump(), theirs);
                    EXPECT_EQ((json{{s, json::array({s})}}).dump(), "{" + theirs + ":[" + theirs + "]}");
                }
            }
        }
    }
}

// A dump that outgrows the writer's first block (64 KiB) is written another way from there on: its
// text must be what the same values write in small dumps, with and without an indent, and a bad
// byte anywhere in it must still be refused.
TEST(JsonDump, LargeDumpsWriteWhatSmallOnesDo) {
    // A sentence of the characters that are written escaped or are more than a byte long.
    const std::vector<std::string> sentence = {"The ", "\"", "caf", "\xc3\xa9", "\"", " on the corner", "\t", "serves ",
                                               "\xe6\x9d\xb1", "\xe4\xba\xac", " tea ", "\xf0\x9f\x8d\xb5", " \\ ",
                                               std::string("\0", 1), "\x01\x1f\x7f\b\f\r\n"};
    std::vector<json> elements = {
        json(nullptr), json(true), json(false), json(std::numeric_limits<std::int64_t>::min()),
        json(std::numeric_limits<std::uint64_t>::max()), json(0), json(-1),
        // Doubles of every length, the longest forms included.
        json(-2.2250738585072014e-308), json(-1.7976931348623157e308), json(5e-324), json(1e22), json(-1e21),
        json(123456789012345680000.0), json(-9007199254740993.0), json(0.1), json(-0.0), json(1.0),
        json(std::numeric_limits<double>::quiet_NaN()), json::array(), json::object(),
        json{{"k\"ey\n", json::array({1, "\xc3\xa9", json::object({{"", nullptr}})})}, {"\xe4\xb8\xad", 2.5}}};
    for (std::size_t len : {1u, 15u, 16u, 17u, 100u, 4095u, 70000u}) {
        std::string s;
        for (std::size_t i = 0; s.size() + sentence[i % sentence.size()].size() <= len; ++i) s += sentence[i % sentence.size()];
        s.resize(len, 'x');
        elements.emplace_back(s);
        elements.push_back(json{{s, s}});
    }
    json big = json::array();
    std::size_t bytes = 0;
    for (int round = 0; bytes < (std::size_t{3} << 20); ++round)
        for (const auto& e : elements) {
            big.push_back(e);
            bytes += e.dump().size();
        }
    // Pretty text puts raw line feeds only between tokens: a nested value indents by one level more.
    const auto indented = [](std::string text, int indent) {
        std::string out;
        for (char c : text) {
            out += c;
            if (c == '\n') out.append(static_cast<std::size_t>(indent), ' ');
        }
        return out;
    };
    for (int indent : {-1, 0, 3}) {
        SCOPED_TRACE(indent);
        std::string expected = "[";
        for (std::size_t i = 0; i < big.size(); ++i) {
            if (i) expected += ',';
            if (indent >= 0) expected += "\n" + std::string(static_cast<std::size_t>(indent), ' ');
            expected += indented(big[i].dump(indent), indent);
        }
        expected += indent >= 0 ? "\n]" : "]";
        const std::string text = big.dump(indent);
        ASSERT_EQ(text.size(), expected.size());
        EXPECT_TRUE(text == expected);
    }
    // Strings alone past the first block, beside nlohmann's text.
    for (const auto& e : elements) {
        if (e.is_string()) {
            EXPECT_EQ(e.dump(), nlohmann::json(e.get<std::string>()).dump());
        }
    }
    // A long array whose one large element is easily missed by a size estimate made from a sample.
    json skewed = json::array();
    std::string expected = "[";
    for (int i = 0; i < 1000; ++i) {
        const json e = i == 1 ? elements.back() : json(i);
        skewed.push_back(e);
        expected += (i ? "," : "") + e.dump();
    }
    EXPECT_TRUE(skewed.dump() == expected + "]");

    // A bad byte early, at the first block's end and at the very end; in a string of its own and as
    // a key.
    for (std::size_t at : {std::size_t{0}, std::size_t{65535}, std::size_t{65536}, std::size_t{200000}}) {
        for (const char* bad : {"\xff", "\xc3", "\xed\xa0\x80", "\xf4\x90\x80\x80"}) {
            std::string s(200001, 'a');
            s.replace(at, std::strlen(bad), bad);
            s.resize(200001);
            SCOPED_TRACE(at);
            EXPECT_THROW(json(s).dump(), json::type_error);
            json holder = big;
            holder.push_back(json{{s, 1}});
            EXPECT_THROW(holder.dump(2), json::type_error);
        }
    }
}

TEST(JsonParse, RefusesMalformedTextWithParseError) {
    const char* bad[] = {"", "{", "[1,]", "{\"a\" 1}", "tru", "01", "1 2", "\"\xff\"", "{\"a\":1}x", "NaN", "'s'"};
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        EXPECT_THROW(json::parse(text), json::parse_error);
    }
}

TEST(JsonParse, RefusesDeepNestingWithoutCrashing) {
    std::string ok(json::max_depth, '[');
    ok += std::string(json::max_depth, ']');
    EXPECT_NO_THROW(json::parse(ok));

    for (std::size_t depth : {json::max_depth + 1, std::size_t{100000}, std::size_t{1000000}}) {
        std::string deep(depth, '[');
        EXPECT_THROW(json::parse(deep), json::parse_error);
        std::string objects;
        for (std::size_t i = 0; i < depth; ++i) objects += "{\"a\":";
        EXPECT_THROW(json::parse(objects), json::parse_error);
    }
}

TEST(JsonBuild, InitializerListsAndConversions) {
    json obj = {{"name", "x"}, {"n", 2}, {"list", {1, 2, 3}}};
    EXPECT_TRUE(obj.is_object());
    EXPECT_EQ(obj["list"].size(), 3u);
    json arr = {1, "two", nullptr};
    EXPECT_TRUE(arr.is_array());
    EXPECT_TRUE(json::array({json::array({"k", 1})}).is_array());
    EXPECT_TRUE(json::array({json::array({"k", 1})})[0].is_array());
    EXPECT_EQ(json(std::vector<std::string>{"a", "b"}).dump(), R"(["a","b"])");
    EXPECT_EQ(json(std::vector<int>{1, 2}).dump(), "[1,2]");
    EXPECT_TRUE(json::object().empty());
    EXPECT_TRUE(json().empty());
    EXPECT_FALSE(json("").empty());
    EXPECT_THROW(json::object({1, 2}), json::type_error);
}

TEST(JsonIterate, ElementsItemsAndFind) {
    json j = json::parse(R"({"b":2,"a":1})");
    std::string keys;
    int sum = 0;
    for (auto it = j.begin(); it != j.end(); ++it) {
        keys += it.key();
        sum += it->get<int>();
    }
    EXPECT_EQ(keys, "ab");
    EXPECT_EQ(sum, 3);
    for (auto item : j.items()) item.value() = item.value().get<int>() * 10;
    EXPECT_EQ(j.dump(), R"({"a":10,"b":20})");
    std::string indices;
    const json pair = json::array({"x", "y"});
    for (auto item : pair.items()) indices += item.key();
    EXPECT_EQ(indices, "01");
    EXPECT_NE(j.find("a"), j.end());
    EXPECT_EQ(j.find("zz"), j.end());
    const json scalar = 4;
    EXPECT_EQ(scalar.begin(), scalar.end());
    EXPECT_EQ(scalar.find("a"), scalar.end());
    EXPECT_EQ(j.erase("a"), 1u);
    EXPECT_EQ(j.erase("a"), 0u);
}

namespace {

// Walks both trees together: every value has the same kind (signed, unsigned, double, ...) in ours
// as in nlohmann's DOM. Values are compared by the callers.
void expect_same_kinds(const json& ours, const nlohmann::json& ref) {
    using nt = nlohmann::json::value_t;
    nt want = ref.type();
    bool same = false;
    switch (ours.type()) {
        case json::value_t::null: same = want == nt::null; break;
        case json::value_t::boolean: same = want == nt::boolean; break;
        case json::value_t::number_integer: same = want == nt::number_integer; break;
        case json::value_t::number_unsigned: same = want == nt::number_unsigned; break;
        case json::value_t::number_float: same = want == nt::number_float; break;
        case json::value_t::string: same = want == nt::string; break;
        case json::value_t::array: same = want == nt::array; break;
        case json::value_t::object: same = want == nt::object; break;
    }
    ASSERT_TRUE(same) << ours.dump() << " against " << ref.dump();
    if (ours.is_array()) {
        ASSERT_EQ(ours.size(), ref.size());
        for (std::size_t i = 0; i < ours.size(); ++i) expect_same_kinds(ours[i], ref[i]);
    } else if (ours.is_object()) {
        ASSERT_EQ(ours.size(), ref.size());
        for (auto it = ref.begin(); it != ref.end(); ++it) expect_same_kinds(ours[it.key()], it.value());
    }
}

}  // namespace

// Our tree must hold the same values, of the same kinds, that nlohmann's own DOM holds for the same
// text, and our dump must read back in nlohmann to the same values.
TEST(JsonDifferential, AgreesWithNlohmannOnACorpus) {
    const char* corpus[] = {
        "null", "true", "false", "0", "-0", "42", "-42", "1.5", "-1e-300", "6.02214076e23",
        "18446744073709551615", "-9223372036854775808", "9223372036854775808", "\"\"",
        R"("\ud834\udd1e \u20ac \/ \" \\")", "[]", "{}", R"([1,[2,[3,[4]]]])",
        R"({"z":1,"a":{"y":[true,false,null],"x":"s"},"m":-0.25})",
        R"({"dup":1,"dup":2})",
        R"({"jsonrpc":"2.0","id":1,"result":{"kind":"task","id":"t-1","status":{"state":"completed"},"artifacts":[{"artifactId":"a","parts":[{"kind":"text","text":"hi"}]}]}})",
        R"([0.1,0.2,0.30000000000000004,1e21,1e-7,123456789012345678901234567890])",
    };
    for (const char* text : corpus) {
        SCOPED_TRACE(text);
        nlohmann::json reference = nlohmann::json::parse(text);
        json ours = json::parse(text);
        expect_same_kinds(ours, reference);
        EXPECT_EQ(nlohmann::json::parse(ours.dump()), reference);
        // Same text as nlohmann's compact dump (nlohmann sorts object keys too).
        EXPECT_EQ(json::parse(reference.dump()), ours);
    }
}

namespace {

// Same kinds and the same values, exactly (doubles bit for bit); empty when they agree.
std::string tree_difference(const json& ours, const nlohmann::json& ref, const std::string& path = "$") {
    using nt = nlohmann::json::value_t;
    auto differ = [&](const char* what) { return path + ": " + what + ", ours " + ours.dump() + ", nlohmann " + ref.dump(); };
    switch (ours.type()) {
        case json::value_t::null: return ref.is_null() ? "" : differ("kind");
        case json::value_t::boolean:
            return ref.is_boolean() && ref.get<bool>() == ours.get<bool>() ? "" : differ("boolean");
        case json::value_t::number_integer:
            return ref.type() == nt::number_integer && ref.get<std::int64_t>() == ours.get<std::int64_t>() ? "" : differ("signed");
        case json::value_t::number_unsigned:
            return ref.type() == nt::number_unsigned && ref.get<std::uint64_t>() == ours.get<std::uint64_t>() ? "" : differ("unsigned");
        case json::value_t::number_float: {
            if (ref.type() != nt::number_float) return differ("kind");
            double a = ours.get<double>(), b = ref.get<double>();
            return std::memcmp(&a, &b, sizeof a) == 0 ? "" : differ("double");
        }
        case json::value_t::string:
            return ref.is_string() && ref.get<std::string>() == ours.as_string() ? "" : differ("string");
        case json::value_t::array: {
            if (!ref.is_array() || ref.size() != ours.size()) return differ("array");
            for (std::size_t i = 0; i < ours.size(); ++i) {
                std::string d = tree_difference(ours[i], ref[i], path + "[" + std::to_string(i) + "]");
                if (!d.empty()) return d;
            }
            return "";
        }
        case json::value_t::object: {
            if (!ref.is_object() || ref.size() != ours.size()) return differ("object");
            for (auto it = ref.begin(); it != ref.end(); ++it) {
                if (!ours.contains(it.key())) return differ("members");
                std::string d = tree_difference(ours[it.key()], it.value(), path + "." + it.key());
                if (!d.empty()) return d;
            }
            return "";
        }
    }
    return "unknown kind";
}

// Random JSON texts written by hand (not through a dumper), so that they hold what dumpers never
// write: escapes of every kind, surrogate pairs, odd whitespace, numbers in every notation and at
// and beyond the 64-bit limits, repeated keys, deep nesting.
class TextGenerator {
public:
    explicit TextGenerator(std::uint32_t seed) : rng_(seed) {}

    std::string document() {
        std::string out;
        space(out);
        if (pick(40) == 0) {
            // Nesting around the limit: either side of it.
            std::size_t depth = json::max_depth - 2 + pick(5);
            bool objects = pick(2) == 0;
            for (std::size_t i = 0; i < depth; ++i) out += objects ? "{\"k\":" : "[";
            value(out, 2);
            for (std::size_t i = 0; i < depth; ++i) out += objects ? "}" : "]";
        } else {
            value(out, 0);
        }
        space(out);
        return out;
    }

    std::string mutate(std::string text) {
        static const char interesting[] = "{}[]\",:\\-+.eE0159 \t\n\x01\x7f\xc3\xa9\xed\xa0\x80\xff\xef\xbb\xbfnultrfase/u";
        int edits = 1 + static_cast<int>(pick(3));
        for (int k = 0; k < edits && !text.empty(); ++k) {
            std::size_t at = pick(text.size());
            char c = interesting[pick(sizeof interesting - 1)];
            switch (pick(4)) {
                case 0: text[at] = c; break;
                case 1: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c); break;
                case 2: text.erase(at, 1 + pick(3)); break;
                default: text[at] = static_cast<char>(text[at] ^ (1 << pick(8))); break;
            }
        }
        return text;
    }

private:
    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

    void space(std::string& out) {
        static const char* spaces[] = {"", "", "", " ", "\n", "\t", "\r\n  "};
        out += spaces[pick(7)];
    }

    void value(std::string& out, int depth) {
        std::size_t kind = depth > 6 ? pick(6) : pick(9);
        switch (kind) {
            case 0: out += "null"; break;
            case 1: out += pick(2) ? "true" : "false"; break;
            case 2:
            case 3: number(out); break;
            case 4:
            case 5: string(out); break;
            case 6:
            case 7: {
                out += '[';
                std::size_t n = pick(5);
                for (std::size_t i = 0; i < n; ++i) {
                    if (i) out += ',';
                    space(out);
                    value(out, depth + 1);
                    space(out);
                }
                out += ']';
                break;
            }
            default: {
                out += '{';
                std::size_t n = pick(5);
                for (std::size_t i = 0; i < n; ++i) {
                    if (i) out += ',';
                    space(out);
                    if (pick(6) == 0)
                        out += "\"dup\"";
                    else
                        string(out);
                    space(out);
                    out += ':';
                    space(out);
                    value(out, depth + 1);
                }
                out += '}';
            }
        }
    }

    void number(std::string& out) {
        static const char* special[] = {
            "0", "-0", "1", "-1", "9223372036854775807", "9223372036854775808", "-9223372036854775808",
            "-9223372036854775809", "18446744073709551615", "18446744073709551616", "99999999999999999999999",
            "-123456789012345678901234567890", "0.0", "-0.0", "1e308", "1.7976931348623157e308", "1e309",
            "5e-324", "2.4703282292062327e-324", "1e-400", "-1e-400", "0e400", "1E+2", "1e-2", "0.1",
            "1.00000000000000011102230246251565404236316680908203125", "1e0000000000000000000000001",
            "123456.789e-3", "4.9406564584124654e-324", "2.2250738585072011e-308",
        };
        switch (pick(4)) {
            case 0: out += special[pick(std::size(special))]; break;
            case 1: out += std::to_string(static_cast<std::int64_t>(rng_()) - (1 << 30)); break;
            case 2: out += std::to_string((static_cast<std::uint64_t>(rng_()) << 32) | rng_()); break;
            default: {
                char buf[64];
                double d = std::ldexp(static_cast<double>(rng_()), static_cast<int>(pick(200)) - 100);
                auto r = std::to_chars(buf, buf + sizeof buf, pick(2) ? d : -d);
                out.append(buf, r.ptr);
            }
        }
    }

    void string(std::string& out) {
        static const char* pieces[] = {
            "a", "text ", "\\\"", "\\\\", "\\/", "\\b", "\\f", "\\n", "\\r", "\\t", "\\u0000", "\\u001f", "\\u00e9",
            "\\u4e2d", "\\uD83D\\uDE00", "\\ud834\\udd1e", "\xc3\xa9", "\xe4\xb8\xad", "\xf0\x9f\x98\x80", "\x7f", "'",
        };
        out += '"';
        std::size_t n = pick(8);
        if (pick(50) == 0) n = 3000;  // long strings
        for (std::size_t i = 0; i < n; ++i) out += pieces[pick(std::size(pieces))];
        out += '"';
    }

    std::mt19937 rng_;
};

// Deepest nesting of brackets in a text, outside strings (a repeated key can hide a deep value
// from the tree, not from the text).
std::size_t nesting(const std::string& text) {
    std::size_t depth = 0, deepest = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

// One text through both parsers: the same accept or refuse, and the same tree. Our nesting limit
// is the one reason to refuse what nlohmann takes. Empty when they agree.
std::string compare_with_nlohmann(const std::string& text) {
    std::optional<nlohmann::json> ref;
    try {
        ref = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception&) {
    }
    std::optional<json> ours;
    std::string refusal;
    try {
        ours = json::parse(text);
    } catch (const json::parse_error& e) {
        refusal = e.what();
    }
    if (ref && ours) return tree_difference(*ours, *ref);
    if (!ref && !ours) return "";
    if (ref && nesting(text) > json::max_depth) return "";
    // nlohmann stops reading at a NUL byte and ignores whatever follows; we refuse the text.
    if (ref && text.find('\0') != std::string::npos) return "";
    return ref ? "refused what nlohmann takes: " + refusal : "took what nlohmann refuses";
}

}  // namespace

namespace {

// What parse_selected must give: the full tree, with what `keep` does not select taken out.
json select(const json& full, const json& keep) {
    if (full.is_array()) {
        json out = json::array();
        for (const auto& e : full) out.push_back(select(e, keep));
        return out;
    }
    if (!full.is_object()) return full;
    json out = json::object();
    for (auto it = full.begin(); it != full.end(); ++it) {
        const json& wanted = keep[it.key()];
        if (wanted.is_object())
            out[it.key()] = select(*it, wanted);
        else if (wanted == json(true))
            out[it.key()] = *it;
    }
    return out;
}

// parse_selected accepts and refuses what parse does, and builds the selected part of its tree.
std::string compare_selected(const std::string& text, const json& keep) {
    std::optional<json> full, part;
    try {
        full = json::parse(text);
    } catch (const json::parse_error&) {
    }
    try {
        part = json::parse_selected(text, keep);
    } catch (const json::parse_error&) {
    }
    if (full.has_value() != part.has_value()) return full ? "selected parse refused" : "selected parse accepted";
    if (full && select(*full, keep) != *part) return "selected " + part->dump() + " of " + full->dump();
    return "";
}

}  // namespace

TEST(JsonParseSelected, BuildsOnlyTheSelectedMembersAndRefusesWhatParseRefuses) {
    const json keep = json::parse(R"({"usage":true,"choices":{"delta":{"content":true},"finish_reason":true}})");
    struct Case {
        const char* text;
        const char* selected;  // nullptr: refused
    };
    const Case cases[] = {
        {R"({"id":"x","choices":[{"index":0,"delta":{"role":"a","content":"hi"},"finish_reason":null}],"usage":{"n":[1,2]}})",
         R"({"choices":[{"delta":{"content":"hi"},"finish_reason":null}],"usage":{"n":[1,2]}})"},
        {R"({"choices":{"delta":"not an object","other":1}})", R"({"choices":{"delta":"not an object"}})"},
        {R"([{"usage":1,"x":2},3])", R"([{"usage":1},3])"},
        {R"("scalar")", R"("scalar")"},
        {R"({"usage":false,"usage":7})", R"({"usage":7})"},
        // Every fault in a dropped member is still a fault of the text.
        {R"({"id":[1,2,"usage":1})", nullptr},
        {R"({"id":1x,"usage":1})", nullptr},
        {R"({"id":"\q","usage":1})", nullptr},
        {"{\"id\":\"\xff\",\"usage\":1}", nullptr},
        {R"({"id":nul,"usage":1})", nullptr},
        {R"({"id":-01})", nullptr},
        {R"({"id":1e400})", nullptr},
        {R"({"id":{"a":1,}})", nullptr},
        {R"({"usage":1} x)", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.selected) {
            EXPECT_EQ(json::parse_selected(c.text, keep).dump(), c.selected);
        } else {
            EXPECT_THROW(json::parse_selected(c.text, keep), json::parse_error);
            EXPECT_THROW(json::parse(c.text), json::parse_error);
        }
    }
    std::string deep = "{\"id\":" + std::string(json::max_depth, '[') + std::string(json::max_depth, ']') + "}";
    EXPECT_THROW(json::parse_selected(deep, keep), json::parse_error);
    EXPECT_EQ(json::parse_selected(R"({"a":[1]})", true).dump(), R"({"a":[1]})");
    EXPECT_THROW(json::parse_selected("{}", json::array({"a"})), json::type_error);
}

// The seed is fixed, so ThreadSanitizer would see the plain run's texts again, on one thread where
// it has nothing to find: it reads the first quarter of them (about four minutes on a busy machine
// for all of them).
#if defined(__SANITIZE_THREAD__)
constexpr int kDifferentialTexts = 25000;
#else
constexpr int kDifferentialTexts = 100000;
#endif

TEST(JsonDifferential, RandomAndMutatedTextsAgreeWithNlohmann) {
    TextGenerator gen(20261215);
    const json selection = json::parse(R"({"dup":true,"a":{"dup":true,"text ":true}})");
    int accepted = 0, mutated_accepted = 0;
    for (int i = 0; i < kDifferentialTexts; ++i) {
        std::string text = gen.document();
        std::string d = compare_with_nlohmann(text);
        ASSERT_EQ(d, "") << "document " << i << ": " << text.substr(0, 300) << " ... " << text.substr(text.size() > 600 ? text.size() - 600 : 0);
        accepted += d.empty();
        std::string bent = gen.mutate(text);
        d = compare_with_nlohmann(bent);
        ASSERT_EQ(d, "") << "mutation of document " << i << ": " << testing::PrintToString(bent.substr(0, 300));
        if (i % 4 == 0) {
            ASSERT_EQ(compare_selected(text, selection), "") << text.substr(0, 300);
            ASSERT_EQ(compare_selected(bent, selection), "") << testing::PrintToString(bent.substr(0, 300));
        }
    }
    (void)accepted;
    (void)mutated_accepted;
}

TEST(JsonParse, EdgeTextsAgreeWithNlohmann) {
    const std::string texts[] = {
        "\xef\xbb\xbf[1]", "\xef\xbb\xbf", "[1]\xef\xbb\xbf", std::string("\0", 1), "[1e400]", "null ", "true\r\n  ",
        "18446744073709551616 5", "18446744073709551616 ", " -1e0000000000000000000000001\n", "[1]\n", "1e400 ", "\"\" /", "\"a\"x", "1.5 x", "true x", "-0 1",
        "[-1e400]", "1e-400", "[1e0000000000000000000000001]", "[-9223372036854775809]", "18446744073709551616",
        "\"\\ud800\"", "\"\\udc00x\"", "\"\\ud800\\u0041\"", "\"a\x01\"", "\"\x7f\"", "[nullx]", "nul", "[true false]",
        "{\"a\":1,}", "[1,,2]", "{1:2}", "  ", "\x0c" "1", "[-01]", "[1.]", "[.5]", "[+1]", "[1e]", "[0x10]",
        "[Infinity]", "\"\\x\"", "[\"a\"]]", "{\"a\":[1}", "[1] 2", "[1]x", "{} {}",
    };
    for (const auto& text : texts) EXPECT_EQ(compare_with_nlohmann(text), "") << testing::PrintToString(text);
}

TEST(JsonParse, ErrorsNameTheByteOffset) {
    struct Case {
        const char* text;
        const char* offset;
    };
    const Case cases[] = {{"[1,2,x]", "at byte 5"}, {"{\"a\":1} []", "at byte 8"}};
    for (const auto& c : cases) {
        try {
            json::parse(c.text);
            ADD_FAILURE() << c.text;
        } catch (const json::parse_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.offset), std::string::npos) << e.what();
        }
    }
}

TEST(JsonParse, IntegerZeroKeepsTheKindOfItsSignWherever) {
    // A zero written "-0" is signed, "0" unsigned; "-0" inside a string or before a fraction is no
    // integer at all.
    const std::string texts[] = {
        "[0,-0]", "{\"a\":-0,\"b\":0}", "[\"-0\",0]", "[\"x,-0\",0,{\"k\":\"-0\"}]", "[-0.0,0]", "[-0e0,0]",
        "[[[-0]],0]", "{\"z\":[1,2,-0],\"a\":0}", "[0, -0 ]", "[-01]", "-0", "[-0,-1,-2]",
    };
    for (const auto& text : texts) EXPECT_EQ(compare_with_nlohmann(text), "") << text;
    const json j = json::parse("{\"z\":[0,-0],\"a\":\"-0\"}");
    EXPECT_TRUE(j["z"][0].is_number_unsigned());
    EXPECT_EQ(j["z"][1].type(), json::value_t::number_integer);
}

TEST(JsonParse, LargeTextsAgreeWithNlohmannAndDumpBack) {
    // Past the size at which the parser keeps its buffers per thread: one long array of numbers
    // (tens of MiB of values), random documents, and objects of many members out of order with
    // keys given twice.
    TextGenerator gen(7);
    std::mt19937_64 rng(3);
    std::string text = "{\"numbers\":[";
    for (int i = 0; i < 300000; ++i) {
        if (i) text += ',';
        std::uint64_t r = rng();
        switch (r % 4) {
            case 0: text += std::to_string(r % 1000); break;
            case 1: text += std::to_string(-static_cast<std::int64_t>(r >> 2)); break;
            case 2: text += std::to_string(r); break;
            default: text += std::to_string(static_cast<double>(r % 1000000) / 997.0); break;
        }
    }
    text += "],\"docs\":[";
    for (int i = 0; i < 2000; ++i) {
        if (i) text += ',';
        std::string d = gen.document();
        text += nlohmann::json::accept(d) && nesting(d) + 2 <= json::max_depth ? d : "null";
    }
    text += "],\"wide\":{";
    for (int i = 0; i < 40; ++i) {
        if (i) text += ',';
        text += "\"k" + std::to_string((i * 17) % 23) + "\":" + std::to_string(i);
    }
    text += "}}";
    ASSERT_GT(text.size(), std::size_t{4} << 20);
    ASSERT_EQ(compare_with_nlohmann(text), "");

    const json j = json::parse(text);
    EXPECT_EQ(j["wide"].size(), 23u);
    EXPECT_EQ(j["wide"]["k0"], json(23));  // the last of the keys given twice
    const std::string dumped = j.dump();
    EXPECT_EQ(json::parse(dumped), j);
    EXPECT_EQ(json::parse(j.dump(2)), j);

    // An error far into a large text still names its offset.
    std::string bad = text + " x";
    try {
        json::parse(bad);
        ADD_FAILURE() << "accepted";
    } catch (const json::parse_error& e) {
        EXPECT_NE(std::string(e.what()).find("at byte " + std::to_string(text.size() + 1)), std::string::npos) << e.what();
    }
}

// Text of `bytes` bytes that no two offsets repeat alike, with what a JSON string must escape now
// and then: a page dropped or a buffer read at the wrong place shows as a difference.
std::string varied_text(std::size_t bytes) {
    static const char* const pieces[] = {"words ", "quote \" ", "back\\slash ", "line\n", "tab\t", "é ", "€ ", "\x01 "};
    std::string out;
    out.reserve(bytes);
    for (std::uint32_t i = 0; out.size() < bytes; ++i) {
        out += pieces[i % 8];
        out += std::to_string(i * 2654435761u);
    }
    out.resize(bytes);
    while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
    if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) out.pop_back();
    return out;
}

// What parse(view) gives: the value's compact text, or the error's.
std::string outcome_of(const std::function<json()>& parse) {
    try {
        return parse().dump();
    } catch (const json::exception& e) {
        return std::string("error: ") + e.what();
    }
}

TEST(JsonParse, ATextGivenUpReadsAsItsViewDoesAndIsLeftEmpty) {
    // parse(std::string&&) reads a text where it lies when its capacity leaves room for the parser
    // to read ahead; what that room holds (here the rest of a longer text) is never part of it.
    const std::string large = json(varied_text(std::size_t{3} << 20)).dump();
    const std::string texts[] = {
        R"({"a":[1,2,{"b":"c"}],"d":-0})", "[1,2,3]", R"("a string")", "42", "  true \n", "\xEF\xBB\xBF{\"bom\":1}",
        R"({"a":)", R"({"a":1}x)", "", "[1,2,", R"({"doc":)" + large + R"(,"n":[1,2]})", "[" + large + ",",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.substr(0, 40));
        const std::string expected = outcome_of([&] { return json::parse(std::string_view(text)); });
        // As it comes, with no room past its end; with room holding the start of more text; and
        // with room filled with bytes that would change the result if they were read as text.
        for (const std::string& after : {std::string(), std::string(R"("more":[1,2,3]}])"), std::string(200, ']')}) {
            std::string owned = text + after;
            owned.resize(text.size());
            if (after.empty()) owned.shrink_to_fit();
            EXPECT_EQ(outcome_of([&] { return json::parse(std::move(owned)); }), expected);
            EXPECT_TRUE(owned.empty());
        }
    }
}

TEST(JsonParse, ABracedPointerAndLengthIsAViewAndAStringTheCallerKeepsIsLeftAlone) {
    // {pointer, length} names those bytes only, whatever follows them.
    const char buffer[] = R"({"a":[1,2]}, and then words)";
    const char* p = buffer;
    std::size_t n = 11;
    EXPECT_EQ(json::parse({p, n}), json::object({{"a", json::array({1, 2})}}));
    // Only a std::string rvalue is given up: a named one, or a const one moved, is read and kept.
    std::string named = R"([1,"two"])";
    const std::string kept = named;
    EXPECT_EQ(json::parse(named), json::array({1, "two"}));
    EXPECT_EQ(json::parse(std::move(kept)), json::array({1, "two"}));
    EXPECT_EQ(named, R"([1,"two"])");
    EXPECT_EQ(kept, named);
}

TEST(JsonValue, LargeStringsSurviveCopiesMovesAndTheEndOfOtherValues) {
    // A value that holds a large string gives its pages back as it goes: no other value may lose
    // a byte by it.
    const std::string big = varied_text(std::size_t{3} << 20);
    json original = big;
    json copy = original;
    { json moved = std::move(original); }
    EXPECT_EQ(copy.as_string(), big);
    json list = json::array();
    for (int i = 0; i < 6; ++i) list.push_back(json(big + std::to_string(i)));  // moved as the array grows
    { json other = list; }
    for (int i = 0; i < 6; ++i) EXPECT_EQ(list[i].as_string(), big + std::to_string(i));
    json object = json::object();
    object["b"] = big;
    object["a"] = big + "a";  // inserted before "b", which moves
    object["b"] = "short now";
    EXPECT_EQ(object["a"].as_string(), big + "a");
    const json parsed = json::parse(list.dump());
    list = nullptr;
    EXPECT_EQ(parsed[5].as_string(), big + "5");

    // Arrays and objects whose storage is that large: their elements are destroyed (strings of
    // their own included) before the storage's pages go.
    json many = json::array();
    std::string wide_text = "{";
    for (int i = 0; i < 40000; ++i) {
        many.push_back(i % 1000 == 0 ? json(big.substr(0, 100000) + std::to_string(i)) : json(i));
        wide_text += (i ? ",\"k" : "\"k") + std::to_string(100000 + i) + "\":[" + std::to_string(i) + ",\"v" + std::to_string(i) + "\"]";
    }
    json wide = json::parse(wide_text + "}");
    const json many_copy = many;
    const json wide_copy = wide;
    many = nullptr;
    { json gone = std::move(wide); }
    EXPECT_EQ(many_copy.size(), 40000u);
    EXPECT_EQ(many_copy[39000].as_string(), big.substr(0, 100000) + "39000");
    EXPECT_EQ(many_copy[39999], json(39999));
    EXPECT_EQ(wide_copy["k139999"][1], json("v39999"));
}
