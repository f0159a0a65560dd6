#include <gtest/gtest.h>
#include "zelvatro/core/json.hpp"
using zelvatro::json;
TEST(Json, Smoke) { EXPECT_EQ(json::parse(R"({"b":1,"a":[true,null,1.5]})").dump(), R"({"a":[true,null,1.5],"b":1})"); }
