// json parse and dump beside nlohmann::json's DOM on the same documents, in one run: each
// benchmark times both on the same text and reports their rates and "ratio" (how many times
// faster ours is).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "support/background_load.hpp"
#include "zelvatro/core/json.hpp"

namespace {

// A JSON-RPC answer carrying an A2A task, the shape that dominates the wire (about 1 KiB).
std::string task_response() {
    return R"({"jsonrpc":"2.0","id":17,"result":{"kind":"task","id":"6f1c2a9e-0001-0002-000000000003","contextId":"ctx-42",)"
           R"("status":{"state":"completed","timestamp":"2026-12-15T03:19:23.123Z","message":{"kind":"message","messageId":"m-1",)"
           R"("role":"agent","parts":[{"kind":"text","text":"The answer is 42, as computed by the remote agent."}]}},)"
           R"("artifacts":[{"artifactId":"a-1","name":"result","parts":[{"kind":"data","data":{"score":0.97,"labels":["x","y","z"],)"
           R"("count":12345678901,"nested":{"ok":true,"list":[1,2,3,4,5,6,7,8,9,10]}}}]}],)"
           R"("history":[{"kind":"message","messageId":"u-1","role":"user","parts":[{"kind":"text","text":"What is the answer?\n\"quoted\" \u00e9"}]}],)"
           R"("metadata":{"trace":"abc","attempt":1}}})";
}

// About 1 MiB of mixed records.
std::string records() {
    std::mt19937 rng(7);
    nlohmann::json arr = nlohmann::json::array();
    for (int i = 0; i < 4000; ++i) {
        arr.push_back({{"id", i},
                       {"name", "item-" + std::to_string(rng())},
                       {"price", static_cast<double>(rng() % 100000) / 100.0},
                       {"tags", {"alpha", "beta", "gamma"}},
                       {"active", (i % 3) == 0},
                       {"text", "line one\nline two \"quoted\" and a tab\t, unicode \xc3\xa9\xe4\xb8\xad"},
                       {"nested", {{"a", nullptr}, {"b", {1, 2, 3}}, {"c", -static_cast<long long>(rng())}}}});
    }
    return arr.dump();
}

// 16 MiB of numbers: integers of every size and doubles, in one flat array.
std::string numbers() {
    std::mt19937_64 rng(11);
    std::string out = "[";
    while (out.size() < (16u << 20)) {
        std::uint64_t r = rng();
        switch (r % 4) {
            case 0: out += std::to_string(r % 1000); break;
            case 1: out += std::to_string(-static_cast<std::int64_t>(r >> 2)); break;
            case 2: out += std::to_string(r); break;
            default: out += nlohmann::json(static_cast<double>(r % 1000000) / 997.0).dump(); break;
        }
        out += ',';
    }
    out += "0]";
    return out;
}

// 16 MiB of long strings (4 KiB each, mostly plain text with an escape now and then).
std::string long_strings() {
    std::mt19937 rng(13);
    nlohmann::json arr = nlohmann::json::array();
    std::size_t total = 0;
    while (total < (16u << 20)) {
        std::string s;
        while (s.size() < 4096) {
            s += "lorem ipsum dolor sit amet, consectetur adipiscing elit ";
            if (rng() % 8 == 0) s += "\"q\"\n\xc3\xa9 ";
        }
        total += s.size() + 3;
        arr.push_back(std::move(s));
    }
    return arr.dump();
}

// 16 MiB of records whose long strings are dense with what the writer cannot copy as it is: about
// every 100 bytes a sentence brings two '"', a tab, a line feed, a two-byte and two three-byte
// UTF-8 characters.
std::string escaped_strings() {
    std::mt19937 rng(17);
    const std::string sentence =
        "The \"caf\xc3\xa9\" on the corner\tserves \xe6\x9d\xb1\xe4\xba\xac green tea and small cakes every morning; order ";
    nlohmann::json arr = nlohmann::json::array();
    std::size_t total = 0;
    for (int i = 0; total < (16u << 20); ++i) {
        std::string text;
        while (text.size() < 2048) text += sentence + std::to_string(rng() % 1000) + ".\n";
        nlohmann::json record = {{"id", i}, {"title", "note \"" + std::to_string(i) + "\"\t\xe6\x97\xa5"}, {"text", std::move(text)}};
        total += record.dump().size() + 1;
        arr.push_back(std::move(record));
    }
    return arr.dump();
}

// At least `mib` MiB of small records, the shape of a task list or a stored run: objects of short
// strings and numbers, about 150 bytes each. No string holds a '-' before a '0' that ends it
// ("user-0"): such a text is read again the slow way to tell it from the integer -0.
std::string small_records(std::size_t mib) {
    std::mt19937 rng(19);
    const char* states[] = {"submitted", "working", "completed", "failed"};
    std::string out = "[";
    for (int i = 0; out.size() < (mib << 20); ++i) {
        if (i) out += ',';
        nlohmann::json record = {{"id", i},
                                 {"taskId", "task-" + std::to_string(rng())},
                                 {"state", states[rng() % 4]},
                                 {"score", static_cast<double>(rng() % 10000) / 100.0},
                                 {"attempts", rng() % 7},
                                 {"owner", "user-" + std::to_string(100 + rng() % 900)},
                                 {"done", (i % 2) == 0}};
        out += record.dump();
    }
    out += ']';
    return out;
}

const std::string& doc(int which) {
    static const std::string docs[] = {task_response(), records(), numbers(), long_strings(), escaped_strings()};
    return docs[which];
}

template <class F>
double seconds_for(F&& f, int rounds) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void report(benchmark::State& state, std::size_t bytes, int rounds, double ours_s, double peer_s) {
    double mib = static_cast<double>(bytes) * rounds / 1048576.0;
    state.counters["ours_MiB_per_s"] = mib / ours_s;
    state.counters["nlohmann_MiB_per_s"] = mib / peer_s;
    state.counters["ratio"] = peer_s / ours_s;
}

int rounds_for(std::size_t bytes) { return bytes < 4096 ? 20000 : bytes < (2u << 20) ? 40 : 4; }

void BM_Parse(benchmark::State& state) {
    const std::string& text = doc(static_cast<int>(state.range(0)));
    int rounds = rounds_for(text.size());
    double ours = 0, peer = 0;
    for (auto _ : state) {
        ours = seconds_for([&] { benchmark::DoNotOptimize(zelvatro::json::parse(text)); }, rounds);
        peer = seconds_for([&] { benchmark::DoNotOptimize(nlohmann::json::parse(text)); }, rounds);
    }
    report(state, text.size(), rounds, ours, peer);
}

// Texts of 1, 4 and 16 MiB (just over, so past the per-thread parser) of small records, parsed
// one after another as a server reads its large requests; each value is destroyed before the next.
void BM_ParseRecords(benchmark::State& state) {
    static std::map<std::size_t, std::string> texts;
    const auto mib = static_cast<std::size_t>(state.range(0));
    std::string& text = texts[mib];
    if (text.empty()) text = small_records(mib);
    const int rounds = static_cast<int>(64 / mib);
    double ours = 0, peer = 0;
    for (auto _ : state) {
        ours = seconds_for([&] { benchmark::DoNotOptimize(zelvatro::json::parse(text)); }, rounds);
        peer = seconds_for([&] { benchmark::DoNotOptimize(nlohmann::json::parse(text)); }, rounds);
    }
    report(state, text.size(), rounds, ours, peer);
    state.counters["ours_ns_per_byte"] = ours * 1e9 / (static_cast<double>(text.size()) * rounds);
}

void BM_Dump(benchmark::State& state) {
    const std::string& text = doc(static_cast<int>(state.range(0)));
    int rounds = rounds_for(text.size());
    zelvatro::json ours_tree = zelvatro::json::parse(text);
    nlohmann::json peer_tree = nlohmann::json::parse(text);
    double ours = 0, peer = 0;
    for (auto _ : state) {
        ours = seconds_for([&] { benchmark::DoNotOptimize(ours_tree.dump()); }, rounds);
        peer = seconds_for([&] { benchmark::DoNotOptimize(peer_tree.dump()); }, rounds);
    }
    report(state, text.size(), rounds, ours, peer);
}

// The object representation: building and reading back records of 7 members in a std::map (what
// objects were) beside json::object_t, a sorted vector of members; "ratio" above 1 means
// object_t is faster.
void BM_ObjectMapVsFlat(benchmark::State& state) {
    using Map = std::map<std::string, zelvatro::json, std::less<>>;
    const char* keys[] = {"id", "name", "price", "tags", "active", "text", "nested"};
    constexpr int kObjects = 200000;
    double map_s = 0, flat_s = 0;
    for (auto _ : state) {
        map_s = seconds_for(
            [&] {
                std::vector<Map> all(kObjects);
                for (auto& o : all)
                    for (const char* k : keys) o.try_emplace(k, zelvatro::json(1));
                std::size_t found = 0;
                for (const auto& o : all) found += o.count("price");
                benchmark::DoNotOptimize(found);
            },
            1);
        flat_s = seconds_for(
            [&] {
                std::vector<zelvatro::json::object_t> all(kObjects);
                for (auto& o : all)
                    for (const char* k : keys) o.emplace(k, zelvatro::json(1));
                std::size_t found = 0;
                for (const auto& o : all) found += o.count("price");
                benchmark::DoNotOptimize(found);
            },
            1);
    }
    state.counters["map_ms"] = map_s * 1000;
    state.counters["flat_ms"] = flat_s * 1000;
    state.counters["ratio"] = map_s / flat_s;
}

}  // namespace

BENCHMARK(BM_ObjectMapVsFlat)->Iterations(3)->Unit(benchmark::kMillisecond);
// Argument 0: a 1 KiB task response; 1: 1 MiB of records; 2: 16 MiB of numbers; 3: 16 MiB of long
// strings; 4: 16 MiB of records with long strings dense in escapes and multi-byte characters.
BENCHMARK(BM_Parse)->DenseRange(0, 4)->Iterations(3)->Unit(benchmark::kMillisecond);
// Argument: MiB of small records.
BENCHMARK(BM_ParseRecords)->Arg(1)->Arg(4)->Arg(16)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Dump)->DenseRange(0, 4)->Iterations(3)->Unit(benchmark::kMillisecond);
int main(int argc, char** argv) { return zelvatro::bench::run_quiet_and_loaded(argc, argv); }
