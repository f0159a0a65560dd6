// The collaboration SHA-256 routine on both block functions: the FIPS 180-4 examples, and every
// length from 0 to 300 bytes plus random 1 MiB inputs against OpenSSL's EVP SHA-256.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <random>
#include <string>

#include "collaboration_sha256.hpp"

namespace zelvatro::a2a {
namespace {

// Hashes with OpenSSL's one-shot EVP_Digest and formats the result like sha256_with does:
// "sha256:" followed by lowercase hex. The two outputs can then be compared as plain strings. A
// failed digest throws instead of returning a half-built text.
std::string openssl_digest(std::string_view bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), md, &length, EVP_sha256(), nullptr) != 1) throw std::runtime_error("EVP");
    std::string out = "sha256:";
    // Three chars hold two hex digits plus the terminator that snprintf writes.
    char hex[3];
    for (unsigned i = 0; i < length; ++i) {
        std::snprintf(hex, sizeof hex, "%02x", md[i]);
        out += hex;
    }
    return out;
}

// Each byte is the low 8 bits of one 64-bit draw. A fixed seed makes any failing length
// reproducible.
std::string random_bytes(std::mt19937_64& rng, std::size_t n) {
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(rng());
    return out;
}

// One block function under test, together with the name gtest shows for it.
struct Path {
    const char* name;
    Sha256Compress compress;
};

// Lets gtest print a parameter by its name instead of dumping raw struct bytes.
void PrintTo(const Path& path, std::ostream* out) { *out << path.name; }

class Sha256Path : public ::testing::TestWithParam<Path> {
protected:
    // The accelerated entry comes from sha256_accelerated_compress() and may be null. In that case
    // every test of that instance reports a skip rather than a failure.
    void SetUp() override {
        if (GetParam().compress == nullptr) GTEST_SKIP() << "this CPU has no SHA instructions";
    }
    // Every digest in the parameterized tests goes through the parameter's own block function.
    std::string digest(std::string_view bytes) const { return sha256_with(bytes, GetParam().compress); }
};

TEST_P(Sha256Path, FipsExamples) {
    EXPECT_EQ(digest(""), "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(digest("abc"), "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(digest("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "sha256:248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(digest("abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrs"
                     "mnopqrstnopqrstu"),
              "sha256:cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1");
    // One million bytes spans thousands of 64-byte blocks, so the length field and repeated
    // compression are both exercised.
    EXPECT_EQ(digest(std::string(1'000'000, 'a')),
              "sha256:cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// Lengths 55, 56, 63, 64, 119 and 120 sit at the padding boundaries; all of 0..300 are covered.
TEST_P(Sha256Path, EveryShortLengthMatchesOpenssl) {
    // Each length draws fresh bytes from one generator, so length n's input depends on all shorter
    // lengths before it.
    std::mt19937_64 rng(55);
    for (std::size_t n = 0; n <= 300; ++n) {
        const std::string bytes = random_bytes(rng, n);
        ASSERT_EQ(digest(bytes), openssl_digest(bytes)) << "length " << n;
    }
}

TEST_P(Sha256Path, RandomMebibyteInputsMatchOpenssl) {
    std::mt19937_64 rng(1);
    for (int round = 0; round < 4; ++round) {
        // Also off a block boundary and from an unaligned start.
        const std::string bytes = random_bytes(rng, (1u << 20) + static_cast<unsigned>(round) * 13 + 1);
        // Odd rounds drop the first byte, so the view starts one byte into the buffer. For round 1
        // the buffer is 1,048,590 bytes and the view is 1,048,589.
        const std::string_view view = std::string_view(bytes).substr(round % 2);
        ASSERT_EQ(digest(view), openssl_digest(view)) << "round " << round;
    }
}

// The name lambda yields test names such as FipsExamples/portable and FipsExamples/accelerated.
INSTANTIATE_TEST_SUITE_P(Collaboration, Sha256Path,
                         ::testing::Values(Path{"portable", &sha256_compress_portable},
                                           Path{"accelerated", sha256_accelerated_compress()}),
                         [](const auto& info) { return std::string(info.param.name); });

// sha256 uses whichever routine is selected at run time. Its text is the 7-character prefix plus
// 64 hex digits, 71 characters in all.
TEST(CollaborationSha256, SelectedRoutineWritesTheDigestText) {
    const std::string text = sha256("collaboration");
    EXPECT_EQ(text, openssl_digest("collaboration"));
    ASSERT_EQ(text.size(), 71u);
    // The search starts at index 7, past "sha256:", so only the digest characters are required to
    // be lowercase hex.
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef", 7), std::string::npos);
}

TEST(CollaborationSha256, ConstantTimeEqualsComparesWholeTexts) {
    const std::string a = sha256("a");
    std::string flipped_last = a;
    // The last hex digit is replaced by a different digit. The length stays 71 and exactly one
    // character differs.
    flipped_last.back() = flipped_last.back() == '0' ? '1' : '0';
    EXPECT_TRUE(constant_time_equals(a, sha256("a")));
    EXPECT_FALSE(constant_time_equals(a, flipped_last));
    // A 70-character prefix checks that a length mismatch alone makes the texts unequal.
    EXPECT_FALSE(constant_time_equals(a, a.substr(0, 70)));
    EXPECT_FALSE(constant_time_equals(a, ""));
    // Two empty texts compare equal.
    EXPECT_TRUE(constant_time_equals("", ""));
}

}  // namespace
}  // namespace zelvatro::a2a
