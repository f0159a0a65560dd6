#pragma once
// A GoogleTest fixture whose tests share one throwaway CA (test_ca.hpp), made once per suite:
//   class TlsTest : public zelvatro::test::CaSuite<TlsTest> {};   ... ca_->ca_file() ...
// Each suite (the template argument) gets its own CA.

#include <gtest/gtest.h>

#include "zelvatro/test/test_ca.hpp"

namespace zelvatro::test {

template <class Suite>
class CaSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ca_ = new TestCa(); }
    static void TearDownTestSuite() {
        delete ca_;
        ca_ = nullptr;
    }
    static inline TestCa* ca_ = nullptr;
};

}  // namespace zelvatro::test
