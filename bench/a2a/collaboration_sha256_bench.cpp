// The collaboration SHA-256 routine beside OpenSSL's EVP SHA-256 on the same bytes (64 B, 1 KiB,
// 1 MiB). BM_Sha256Ratio times both in alternating rounds of one run and reports each one's MB/s
// and "ratio" = ours / OpenSSL (1.0 is parity; the goal on 1 MiB is at least 0.8).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "collaboration_sha256.hpp"

namespace {

// Returns the same bytes for a given size on every call, so both hashes see identical input;
// seeding the generator with the size makes runs repeat.
const std::string& input(std::size_t size) {
    static std::vector<std::string> cache;
    for (const auto& s : cache)
        if (s.size() == size) return s;
    std::mt19937_64 rng(size);
    std::string bytes(size, '\0');
    // Each char takes the low byte of a 64-bit draw.
    for (auto& c : bytes) c = static_cast<char>(rng());
    cache.push_back(std::move(bytes));
    return cache.back();
}

void openssl_digest(const std::string& bytes, unsigned char* md) {
    unsigned int length = 0;
    // md must have room for the digest; callers pass an EVP_MAX_MD_SIZE buffer.
    EVP_Digest(bytes.data(), bytes.size(), md, &length, EVP_sha256(), nullptr);
}

void BM_Sha256Ours(benchmark::State& state) {
    const std::string& bytes = input(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(zelvatro::a2a::sha256(bytes));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void BM_Sha256OpenSsl(benchmark::State& state) {
    const std::string& bytes = input(static_cast<std::size_t>(state.range(0)));
    unsigned char md[EVP_MAX_MD_SIZE];
    for (auto _ : state) {
        openssl_digest(bytes, md);
        benchmark::DoNotOptimize(md);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

template <class F>
double seconds_for(int calls, F&& f) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_Sha256Ratio(benchmark::State& state) {
    const std::string& bytes = input(static_cast<std::size_t>(state.range(0)));
    // Calls per round total about 64 MiB of input: 64 for 1 MiB inputs, 1,048,576 for 64 B; max
    // keeps at least one call.
    const int calls = std::max(1, static_cast<int>((64u << 20) / bytes.size()));  // about 64 MiB per round
    unsigned char md[EVP_MAX_MD_SIZE];
    std::vector<double> ours, theirs;
    for (auto _ : state) {
        // The seven rounds alternate ours and OpenSSL, so both see the same machine conditions.
        for (int round = 0; round < 7; ++round) {
            ours.push_back(seconds_for(calls, [&] { benchmark::DoNotOptimize(zelvatro::a2a::sha256(bytes)); }));
            theirs.push_back(seconds_for(calls, [&] {
                openssl_digest(bytes, md);
                benchmark::DoNotOptimize(md);
            }));
        }
    }
    std::sort(ours.begin(), ours.end());
    std::sort(theirs.begin(), theirs.end());
    const double megabytes = static_cast<double>(calls) * static_cast<double>(bytes.size()) / 1e6;
    // After sorting, index size/2 is the median, the fourth of seven times, so a single slow round
    // does not move the figure.
    const double ours_mbps = megabytes / ours[ours.size() / 2];
    const double openssl_mbps = megabytes / theirs[theirs.size() / 2];
    state.counters["ours_MBps"] = ours_mbps;
    state.counters["openssl_MBps"] = openssl_mbps;
    state.counters["ratio"] = ours_mbps / openssl_mbps;
    // 1 when sha256_accelerated_compress returns a non-null pointer, else 0.
    state.counters["accelerated"] = zelvatro::a2a::sha256_accelerated_compress() != nullptr ? 1 : 0;
}

}  // namespace

BENCHMARK(BM_Sha256Ours)->Arg(64)->Arg(1024)->Arg(1 << 20);
BENCHMARK(BM_Sha256OpenSsl)->Arg(64)->Arg(1024)->Arg(1 << 20);
// Iterations(1) because the rounds inside do their own timing; the framework's time for it covers
// all 14 timed rounds.
BENCHMARK(BM_Sha256Ratio)->Arg(64)->Arg(1024)->Arg(1 << 20)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
