// Card collection against real servers (the official SDK agent, TLS with a throwaway CA, local
// httplib servers), the origin, provenance and card checks, candidate compilation, the harness and
// its graph node.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "a2a_test_support.hpp"
#include "zelvatro/a2a/agent_card_candidate.hpp"
#include "zelvatro/test/child_process.hpp"
#include "zelvatro/test/temp_dir.hpp"
#include "zelvatro/test/test_ca.hpp"

namespace zelvatro::a2a {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kPrefix = "Agent Card Copy Ninja PoC: ";
const std::string kTemplate = "copy-ninja.hello-world-echo.v1";

std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::invalid_argument& e) {
        return std::string("invalid_argument: ") + e.what();
    } catch (const std::logic_error& e) {
        return std::string("logic_error: ") + e.what();
    } catch (const std::exception& e) {
        return std::string("error: ") + e.what();
    }
    return "(no exception)";
}

std::string refused(const std::string& message) { return "invalid_argument: " + kPrefix + message; }
std::string malformed(const std::string& message) { return "logic_error: " + kPrefix + message; }

json valid_card() {
    return json::parse(R"({
        "name": "source agent", "description": "an agent", "version": "1.2.3",
        "url": "https://agent.example/rpc", "protocolVersion": "0.3.0",
        "capabilities": {"streaming": true},
        "defaultInputModes": ["text"], "defaultOutputModes": ["text/plain", "text"],
        "skills": [
            {"id": "b.skill", "name": "B", "description": "second", "tags": ["x"]},
            {"id": "a_skill-1", "name": "A", "description": "first", "tags": [], "examples": ["hi"],
             "inputModes": ["text"], "outputModes": ["text/plain"]}
        ]})");
}

std::string sha256_of(const std::string& text) {
    test::TempDir dir;
    std::string path = dir.file("card.json");
    std::ofstream(path, std::ios::binary) << text;
    std::FILE* pipe = ::popen(("sha256sum " + path).c_str(), "r");
    char buffer[128] = {};
    std::string out = std::fgets(buffer, sizeof buffer, pipe) ? buffer : "";
    ::pclose(pipe);
    return "sha256:" + out.substr(0, 64);
}

AgentCardSourceProvenance provenance(std::string discovery_url = {}) {
    return {std::move(discovery_url), "https://git.example/agent.git", "0123abcd", "Apache-2.0"};
}

CollectedAgentCard collected_from(const json& card, std::string discovery_url = "https://agent.example") {
    CollectedAgentCard collected;
    from_json(card, collected.card);
    collected.provenance = provenance(std::move(discovery_url));
    collected.card_json = card;
    collected.card_sha256 = sha256_of(card.dump(-1));
    return collected;
}

// A card server on 127.0.0.1 (plain or TLS) whose answer the test chooses.
class CardServer {
public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    explicit CardServer(Handler handler, const test::TestCa* ca = nullptr, bool wrong_name = false) {
        if (ca) {
            server_ = std::make_unique<httplib::SSLServer>(
                (wrong_name ? ca->wrong_name_cert() : ca->server_cert()).c_str(),
                (wrong_name ? ca->wrong_name_key() : ca->server_key()).c_str());
        } else {
            server_ = std::make_unique<httplib::Server>();
        }
        server_->Get("/.well-known/agent-card.json", [this, handler](const httplib::Request& req, httplib::Response& res) {
            ++gets_;
            handler(req, res);
        });
        port_ = server_->bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_->listen_after_bind(); });
    }
    ~CardServer() {
        server_->stop();
        thread_.join();
    }
    int port() const { return port_; }
    int gets() const { return gets_; }

private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    std::atomic<int> gets_{0};
};

CardServer::Handler serve(const json& card) {
    std::string body = card.dump(-1);
    return [body](const httplib::Request&, httplib::Response& res) { res.set_content(body, "application/json"); };
}

AgentCardCollectionPolicy loopback_policy(std::uint64_t max_bytes = 65536) {
    AgentCardCollectionPolicy policy;
    policy.max_card_bytes = max_bytes;
    policy.allow_loopback_http = true;
    return policy;
}

TEST(AgentCardCollector, PolicyBoundsOnTheCardSize) {
    const std::string text = refused("max_card_bytes must be between one byte and 64 KiB");
    EXPECT_EQ(error_of([] { AgentCardCollector(AgentCardCollectionPolicy{0, false}); }), text);
    EXPECT_EQ(error_of([] { AgentCardCollector(AgentCardCollectionPolicy{65537, false}); }), text);
    EXPECT_EQ(error_of([] { AgentCardCollector(AgentCardCollectionPolicy{1, false}); }), "(no exception)");
    EXPECT_EQ(error_of([] { AgentCardCollector(AgentCardCollectionPolicy{65536, false}); }), "(no exception)");
}

// Each origin either is refused with its text before anything is fetched, or passes the checks and
// reaches the fetch (to a port nobody listens on).
TEST(AgentCardCollector, OriginChecks) {
    const std::string port = std::to_string(testing::closed_port());
    const std::string fetched = "error: A2A AgentCard discovery failed: ";
    struct Case {
        std::string url;
        bool allow_loopback;
        std::string expected;  // prefix of the outcome
    };
    const std::vector<Case> cases = {
        {"https://127.0.0.1:" + port, false, fetched},
        {"https://127.0.0.1:" + port + "/", false, fetched},
        {"https://localhost/x", false, refused("discovery_url must not contain a path")},
        {"https:///", false, refused("discovery_url must not contain a path")},
        {"https://127.0.0.1:" + port + "/a/b", false, refused("discovery_url must not contain a path")},
        {"https://user:pw@localhost", false, refused("discovery_url must be a credential-free origin")},
        {"https://localhost?x", false, refused("discovery_url must be a credential-free origin")},
        {"https://localhost#top", false, refused("discovery_url must be a credential-free origin")},
        {"https://", false, refused("discovery_url must be a credential-free origin")},
        {"HTTPS://localhost", false, refused("discovery_url must use https")},
        {"ftp://localhost", false, refused("discovery_url must use https")},
        {"", false, refused("discovery_url must not be empty")},
        {"https://" + std::string(2041, 'a'), false, refused("discovery_url exceeds 2048 bytes")},
        {"https://local\rhost", false, refused("discovery_url must not contain control characters")},
        {"http://localhost:" + port, true, fetched},
        {"http://[::1]:" + port, true, "error: A2A AgentCard discovery failed"},
        {"http://LOCALHOST:" + port, true, fetched},
        {"http://localhost:" + port, false,
         refused("plain HTTP is allowed only for an explicit loopback test endpoint")},
        {"http://[::1]:" + port, false, refused("plain HTTP is allowed only for an explicit loopback test endpoint")},
        {"http://10.0.0.1", true, refused("plain HTTP is allowed only for an explicit loopback test endpoint")},
        {"http://agent.example", true, refused("plain HTTP is allowed only for an explicit loopback test endpoint")},
        {"http://[::1", true, refused("plain HTTP is allowed only for an explicit loopback test endpoint")},
    };
    for (const auto& c : cases) {
        AgentCardCollector collector(AgentCardCollectionPolicy{65536, c.allow_loopback});
        EXPECT_THAT(error_of([&] { collector.collect(c.url, provenance()); }), StartsWith(c.expected)) << c.url;
    }
}

TEST(AgentCardCollector, ProvenanceChecks) {
    const std::string port = std::to_string(testing::closed_port());
    const std::string origin = "https://127.0.0.1:" + port;
    const std::string fetched = "error: A2A AgentCard discovery failed: ";
    AgentCardCollector collector(AgentCardCollectionPolicy{65536, false});
    auto with = [](std::string discovery, std::string source, std::string revision, std::string license) {
        return AgentCardSourceProvenance{std::move(discovery), std::move(source), std::move(revision),
                                         std::move(license)};
    };
    struct Case {
        AgentCardSourceProvenance provenance;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {with(origin + "/", "https://s", "r", "l"), fetched},
        {with("", "https://s", "r", "l"), fetched},
        {with("https://localhost:" + port, "https://s", "r", "l"),
         refused("provenance discovery_url must exactly match the fetched origin")},
        {with("https://127.0.0.1:" + port + "/p", "https://s", "r", "l"),
         refused("discovery_url must not contain a path")},
        {with(origin, "http://s", "r", "l"), refused("source_url must be an immutable HTTPS source location")},
        {with(origin, "", "r", "l"), refused("source_url must not be empty")},
        {with(origin, "https://s", std::string(129, 'r'), "l"), refused("source_revision exceeds 128 bytes")},
        {with(origin, "https://s", std::string(128, 'r'), "l"), fetched},
        {with(origin, "https://s", "r", "MIT\n"), refused("source_license must not contain control characters")},
        {with(origin, "https://s", "r\t", "l"), fetched},
    };
    for (const auto& c : cases)
        EXPECT_THAT(error_of([&] { collector.collect(origin, c.provenance); }), StartsWith(c.expected))
            << c.provenance.discovery_url << " " << c.provenance.source_url;
}

TEST(AgentCardCollector, CollectsTheOfficialSdkAgentCard) {
    test::NodePeer peer("a2a/echo_agent_v03.mjs");
    const std::string origin = "http://127.0.0.1:" + std::to_string(peer.port);
    AgentCardCollector collector(loopback_policy());
    CollectedAgentCard collected = collector.collect(origin + "/", provenance());
    EXPECT_EQ(collected.card.name, "echo agent");
    EXPECT_EQ(collected.provenance.discovery_url, origin);
    EXPECT_EQ(collected.provenance.source_url, "https://git.example/agent.git");
    EXPECT_EQ(collected.card_json["skills"][0]["id"], json("echo"));
    EXPECT_EQ(collected.card_sha256, sha256_of(collected.card_json.dump(-1)));
    // The same card twice gives the same digest.
    EXPECT_EQ(collector.collect(origin, provenance(origin)).card_sha256, collected.card_sha256);

    AgentCardCompatibilityCandidate candidate = AgentCardCandidateCompiler::compile(collected);
    EXPECT_EQ(candidate.candidate_id, "copy-ninja-" + collected.card_sha256.substr(7, 16));
    EXPECT_EQ(candidate.record["declared_contract"]["skill_ids"], json::array({"echo"}));
    EXPECT_EQ(candidate.record["declared_contract"]["streaming"], json(true));
    EXPECT_EQ(candidate.record["source"]["discovery_url"], json(origin));

    AgentCardCollector strict(AgentCardCollectionPolicy{65536, false});
    EXPECT_EQ(error_of([&] { strict.collect(origin, provenance()); }),
              refused("plain HTTP is allowed only for an explicit loopback test endpoint"));
}

TEST(AgentCardCollector, TlsWithAThrowawayCa) {
    test::TestCa ca;
    test::ScopedCertFile trust{ca.ca_file()};
    AgentCardCollector collector(AgentCardCollectionPolicy{65536, false});
    {
        CardServer server(serve(valid_card()), &ca);
        CollectedAgentCard collected =
            collector.collect("https://localhost:" + std::to_string(server.port()), provenance());
        EXPECT_EQ(collected.card_json, valid_card());
        EXPECT_EQ(collected.card_sha256, sha256_of(valid_card().dump(-1)));
    }
    {
        CardServer server(serve(valid_card()), &ca, true);
        EXPECT_THAT(error_of([&] { collector.collect("https://localhost:" + std::to_string(server.port()), provenance()); }),
                    StartsWith("error: A2A AgentCard discovery failed: "));
    }
}

TEST(AgentCardCollector, CardSizeLimitIsInclusive) {
    json card = valid_card();
    const std::uint64_t size = card.dump(-1).size();
    CardServer server(serve(card));
    const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
    EXPECT_NO_THROW(AgentCardCollector(loopback_policy(size)).collect(origin, provenance()));
    EXPECT_EQ(error_of([&] { AgentCardCollector(loopback_policy(size - 1)).collect(origin, provenance()); }),
              refused("Agent Card exceeds the configured durable-record limit"));
}

TEST(AgentCardCollector, RedirectsAreNotFollowed) {
    CardServer target(serve(valid_card()));
    const std::string target_url = "http://127.0.0.1:" + std::to_string(target.port()) + "/.well-known/agent-card.json";
    CardServer server([target_url](const httplib::Request&, httplib::Response& res) {
        res.status = 301;
        res.set_header("Location", target_url);
        res.set_content("moved", "text/plain");
    });
    AgentCardCollector collector(loopback_policy());
    EXPECT_EQ(error_of([&] { collector.collect("http://127.0.0.1:" + std::to_string(server.port()), provenance()); }),
              "error: A2A AgentCard discovery error (HTTP 301): moved");
    EXPECT_EQ(target.gets(), 0);
}

TEST(AgentCardCollector, ADribblingServerIsCutAtTheDeadline) {
    std::atomic<bool> stop{false};
    CardServer server([&stop](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/json", [&stop](std::size_t, httplib::DataSink& sink) {
            for (int i = 0; i < 1000 && !stop; ++i) {  // fifty seconds, unless stopped
                if (!sink.write(" ", 1)) return false;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            sink.done();
            return true;
        });
    });
    AgentCardCollectionPolicy policy = loopback_policy();
    policy.collection_deadline = std::chrono::seconds(1);
    AgentCardCollector collector(policy);
    auto start = std::chrono::steady_clock::now();
    std::string error =
        error_of([&] { collector.collect("http://127.0.0.1:" + std::to_string(server.port()), provenance()); });
    auto elapsed = std::chrono::steady_clock::now() - start;
    stop = true;
    EXPECT_THAT(error, StartsWith("error: A2A AgentCard discovery failed: "));
    EXPECT_LT(elapsed, std::chrono::seconds(30));
}

// validate_card through compile(), whose checks come before the digest comparison.
TEST(AgentCardCandidateCompiler, CardChecks) {
    struct Case {
        std::string name;
        std::function<void(json&)> mutate;
        std::string expected;  // empty: valid
    };
    auto skill0 = [](json& c) -> json& { return c["skills"].as_array_mut()[0]; };
    const std::vector<Case> cases = {
        {"not an object", [](json& c) { c = json::array(); }, refused("Agent Card must be a JSON object")},
        {"no name", [](json& c) { c.erase("name"); }, refused("missing string field 'name'")},
        {"numeric version", [](json& c) { c["version"] = 1; }, refused("missing string field 'version'")},
        {"long version", [](json& c) { c["version"] = std::string(129, 'v'); }, refused("version exceeds 128 bytes")},
        {"no url", [](json& c) { c.erase("url"); }, refused("missing string field 'url'")},
        {"other transport", [](json& c) { c["preferredTransport"] = "GRPC"; },
         refused("Agent Card does not declare a JSONRPC interface")},
        {"null transport", [](json& c) { c["preferredTransport"] = nullptr; }, ""},
        {"nine interfaces",
         [](json& c) {
             c["supportedInterfaces"] = json::array();
             for (int i = 0; i < 9; ++i)
                 c["supportedInterfaces"].push_back(json::object({{"protocolBinding", "JSONRPC"}, {"url", "u"}}));
         },
         refused("supportedInterfaces must be a bounded non-empty array")},
        {"no JSONRPC interface",
         [](json& c) {
             c["supportedInterfaces"] = json::array({json::object({{"protocolBinding", "GRPC"}, {"url", "u"}})});
         },
         refused("Agent Card does not declare a JSONRPC interface")},
        {"interface not an object", [](json& c) { c["supportedInterfaces"] = json::array({"x"}); },
         refused("supportedInterfaces must contain objects")},
        {"interfaces replace url",
         [](json& c) {
             c.erase("url");
             c["supportedInterfaces"] = json::array({json::object({{"protocolBinding", "JSONRPC"}, {"url", "u"}})});
         },
         ""},
        {"json input mode", [](json& c) { c["defaultInputModes"] = json::array({"application/json"}); },
         refused("field 'defaultInputModes' contains an unsupported value")},
        {"no output modes", [](json& c) { c.erase("defaultOutputModes"); },
         refused("field 'defaultOutputModes' must be a non-empty array")},
        {"nine input modes",
         [](json& c) {
             c["defaultInputModes"] = json::array();
             for (int i = 0; i < 9; ++i) c["defaultInputModes"].push_back("text");
         },
         refused("field 'defaultInputModes' must be a bounded array")},
        {"Text mode", [](json& c) { c["defaultInputModes"] = json::array({"Text"}); },
         refused("field 'defaultInputModes' contains an unsupported value")},
        {"no skills", [](json& c) { c["skills"] = json::array(); }, refused("skills must be a bounded non-empty array")},
        {"skill not an object", [](json& c) { c["skills"] = json::array({1}); }, refused("skills must contain objects")},
        {"skill without tags", [&](json& c) { skill0(c).erase("tags"); }, refused("skill tags must be an array")},
        {"blank in skill id", [&](json& c) { skill0(c)["id"] = "a b"; }, refused("skill id must use [A-Za-z0-9._-]")},
        {"non-ASCII skill id", [&](json& c) { skill0(c)["id"] = "caf\xc3\xa9"; },
         refused("skill id must use [A-Za-z0-9._-]")},
        {"repeated skill id", [&](json& c) { skill0(c)["id"] = "a_skill-1"; }, refused("skill ids must be unique")},
        {"tag not a string", [&](json& c) { skill0(c)["tags"] = json::array({1}); },
         refused("field 'tags' must contain only strings")},
        {"skill output mode", [&](json& c) { skill0(c)["outputModes"] = json::array({"image/png"}); },
         refused("field 'outputModes' contains an unsupported value")},
        {"capabilities not an object", [](json& c) { c["capabilities"] = true; },
         refused("capabilities must be an object")},
        {"streaming not a boolean", [](json& c) { c["capabilities"]["streaming"] = "yes"; },
         refused("capabilities.streaming must be boolean")},
        {"no capabilities", [](json& c) { c.erase("capabilities"); }, ""},
        {"tab in description", [](json& c) { c["description"] = "a\tb"; }, ""},
        {"invalid UTF-8", [](json& c) { c["description"] = "\xff"; }, "card cannot be canonicalized: "},
    };
    for (const auto& c : cases) {
        json card = valid_card();
        c.mutate(card);
        CollectedAgentCard collected = collected_from(valid_card());
        collected.card_json = card;
        std::string error = error_of([&] { AgentCardCandidateCompiler::compile(collected); });
        if (c.expected.empty())
            EXPECT_EQ(error, refused("collected card digest does not match its raw bytes")) << c.name;
        else
            EXPECT_THAT(error, HasSubstr(c.expected)) << c.name;
    }
}

TEST(AgentCardCandidateCompiler, RecordOfAValidCard) {
    CollectedAgentCard collected = collected_from(valid_card());
    AgentCardCompatibilityCandidate candidate = AgentCardCandidateCompiler::compile(collected);
    EXPECT_EQ(candidate.candidate_id.size(), 27u);
    EXPECT_EQ(candidate.candidate_id, "copy-ninja-" + collected.card_sha256.substr(7, 16));
    EXPECT_EQ(candidate.card_sha256, collected.card_sha256);
    json expected = json::parse(R"({
        "schema": "zelvatro/a2a-agent-card-compatibility-candidate/v1",
        "state": "unadmitted",
        "source": {"discovery_url": "https://agent.example", "source_url": "https://git.example/agent.git",
                   "source_revision": "0123abcd", "source_license": "Apache-2.0"},
        "declared_contract": {"a2a_jsonrpc": true, "input_modes": ["text"], "output_modes": ["text/plain", "text"],
                              "streaming": true, "skill_ids": ["b.skill", "a_skill-1"],
                              "source_declares_authorization": false},
        "authority": {"inherits_credentials": false, "inherits_network_authority": false,
                      "inherits_provider_selection": false, "source_endpoint_is_never_dispatched": true,
                      "requires_new_admission": true},
        "behavioral_equivalence": "unproven",
        "execution": {"enabled": false, "source_card_text_is_executable": false,
                      "blocked_on_independent_behavioral_profile": true}})");
    expected["candidate_id"] = candidate.candidate_id;
    expected["source"]["card_sha256"] = collected.card_sha256;
    EXPECT_EQ(candidate.record, expected);
    EXPECT_EQ(AgentCardCandidateCompiler::compile(collected).record, candidate.record);
}

TEST(AgentCardCandidateCompiler, RefusesAlteredOrIncompleteCollections) {
    CollectedAgentCard collected = collected_from(valid_card());
    CollectedAgentCard altered = collected;
    altered.card_json["extra"] = 1;
    EXPECT_EQ(error_of([&] { AgentCardCandidateCompiler::compile(altered); }),
              refused("collected card digest does not match its raw bytes"));

    CollectedAgentCard no_digest = collected;
    no_digest.card_sha256.clear();
    no_digest.card_json = json();  // not looked at
    EXPECT_EQ(error_of([&] { AgentCardCandidateCompiler::compile(no_digest); }),
              refused("collected card digest is required"));

    CollectedAgentCard bad_source = collected;
    bad_source.provenance.source_url = "http://git.example";
    EXPECT_EQ(error_of([&] { AgentCardCandidateCompiler::compile(bad_source); }),
              refused("source_url must be an immutable HTTPS source location"));

    // The record carries the discovery URL: it must still be a bare origin without credentials.
    struct Case {
        std::string url;
        std::string expected;
    };
    const std::vector<Case> origins = {
        {"https://user:secret@agent.example", refused("discovery_url must be a credential-free origin")},
        {"https://agent.example/path", refused("discovery_url must not contain a path")},
        {"https://agent.example?key=1", refused("discovery_url must be a credential-free origin")},
        {"https://agent.example#f", refused("discovery_url must be a credential-free origin")},
        {"ftp://agent.example", refused("discovery_url must use https")},
        {"", refused("discovery_url must not be empty")},
        {"http://127.0.0.1:8080", "(no exception)"},
        {"https://agent.example:8443", "(no exception)"},
    };
    for (const auto& c : origins) {
        CollectedAgentCard changed = collected;
        changed.provenance.discovery_url = c.url;
        EXPECT_EQ(error_of([&] { AgentCardCandidateCompiler::compile(changed); }), c.expected) << c.url;
    }
}

TEST(AgentCardCandidateCompiler, SizeLimitAndAuthorizationFlag) {
    json big = valid_card();
    big["description"] = std::string(4000, 'd');
    for (int i = 0; i < 15; ++i) big["extra" + std::to_string(i)] = std::string(4000, 'x');
    ASSERT_GT(big.dump(-1).size(), 60000u);
    ASSERT_LT(big.dump(-1).size(), 65536u);
    EXPECT_NO_THROW(AgentCardCandidateCompiler::compile(collected_from(big)));
    big["extra15"] = std::string(6000, 'x');
    EXPECT_EQ(error_of([&] { AgentCardCandidateCompiler::compile(collected_from(big)); }),
              refused("Agent Card exceeds the configured durable-record limit"));

    struct Case {
        std::string name;
        std::function<void(json&)> mutate;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"none", [](json&) {}, false},
        {"schemes object", [](json& c) { c["securitySchemes"] = json::object({{"k", json::object()}}); }, true},
        {"empty schemes, skill requirement",
         [](json& c) {
             c["securitySchemes"] = json::object();
             c["skills"].as_array_mut()[1]["securityRequirements"] = json::array({json::object()});
         },
         true},
        {"schemes string", [](json& c) { c["securitySchemes"] = "oauth"; }, false},
        {"requirements array", [](json& c) { c["securityRequirements"] = json::array({1}); }, true},
        {"empty requirements", [](json& c) { c["securityRequirements"] = json::array(); }, false},
    };
    for (const auto& c : cases) {
        json card = valid_card();
        c.mutate(card);
        EXPECT_EQ(AgentCardCandidateCompiler::compile(collected_from(card))
                      .record["declared_contract"]["source_declares_authorization"],
                  json(c.expected))
            << c.name;
    }
}

CopyNinjaBehavioralProfile profile_for(const AgentCardCompatibilityCandidate& candidate,
                                       std::vector<CopyNinjaProbe> probes) {
    return {candidate.card_sha256, kTemplate, std::move(probes)};
}

TEST(CopyNinja, MaterializeChecksTheProfile) {
    AgentCardCompatibilityCandidate candidate = AgentCardCandidateCompiler::compile(collected_from(valid_card()));
    const CopyNinjaProbe ping{"ping", "Hello, World! I have received your request (ping)"};
    std::vector<CopyNinjaProbe> many(33, ping);
    struct Case {
        std::string name;
        CopyNinjaBehavioralProfile profile;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"match", profile_for(candidate, {ping, {"a\tb", "Hello, World! I have received your request (a\tb)"}}),
         "(no exception)"},
        {"32 probes", profile_for(candidate, std::vector<CopyNinjaProbe>(32, ping)), "(no exception)"},
        {"33 probes", profile_for(candidate, many),
         refused("behavioral profile must contain a bounded non-empty development probe set")},
        {"no probes", profile_for(candidate, {}),
         refused("behavioral profile must contain a bounded non-empty development probe set")},
        {"one byte off", profile_for(candidate, {{"ping", "Hello, World! I have received your request (ping)."}}),
         refused("behavioral profile does not match the selected local template")},
        {"wrong digest", {"sha256:" + std::string(64, '0'), "other", {ping}},
         refused("behavioral profile is not pinned to this collected card")},
        {"unknown template", {candidate.card_sha256, "copy-ninja.other.v1", {ping}},
         refused("behavioral profile selects an unsupported PoC template")},
        {"empty probe input", profile_for(candidate, {{"", "x"}}),
         refused("development probe input must not be empty")},
        {"probe output with CR", profile_for(candidate, {{"ping", "x\r"}}),
         refused("development probe expected output must not contain control characters")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of([&] { materialize_copy_ninja(candidate, c.profile); }), c.expected) << c.name;

    AgentCardCompatibilityCandidate anonymous("", candidate.card_sha256, candidate.record);
    EXPECT_EQ(error_of([&] { materialize_copy_ninja(anonymous, profile_for(candidate, {ping})); }),
              refused("candidate identity and source digest are required"));
}

TEST(CopyNinja, HarnessAnswersAndRefuses) {
    AgentCardCompatibilityCandidate candidate = AgentCardCandidateCompiler::compile(collected_from(valid_card()));
    CopyNinjaHarness harness = materialize_copy_ninja(
        candidate, profile_for(candidate, {{"ping", "Hello, World! I have received your request (ping)"}}));
    EXPECT_EQ(harness.respond(""), "Hello, World! I have received your request ()");
    EXPECT_EQ(harness.respond("a\tb"), "Hello, World! I have received your request (a\tb)");
    EXPECT_EQ(harness.respond(std::string(8192, 'x')).size(), 8192u + 45u);
    const std::string bound = refused("harness input exceeds the PoC text bound or contains a control character");
    EXPECT_EQ(error_of([&] { harness.respond(std::string(8193, 'x')); }), bound);
    EXPECT_EQ(error_of([&] { harness.respond("a\nb"); }), bound);
    EXPECT_EQ(error_of([&] { harness.respond(std::string("a\0b", 3)); }), bound);

    CopyNinjaHarness unchecked(candidate, {candidate.card_sha256, "other", {}});
    EXPECT_EQ(error_of([&] { unchecked.respond("x"); }), malformed("materialized an unsupported template"));
}

TEST(CopyNinja, HarnessCard) {
    AgentCardCompatibilityCandidate candidate = AgentCardCandidateCompiler::compile(collected_from(valid_card()));
    CopyNinjaHarness harness(candidate, profile_for(candidate, {}));
    AgentCard card = harness.agent_card("http://127.0.0.1:9/");
    json expected = json::parse(R"({
        "description": "Independent Copy Ninja PoC candidate; not affiliated with the observed source agent.",
        "version": "0.0.0-copy-ninja-poc", "url": "http://127.0.0.1:9/", "protocolVersion": "1.0",
        "preferredTransport": "JSONRPC",
        "supportedInterfaces": [{"protocolBinding": "JSONRPC", "protocolVersion": "1.0", "url": "http://127.0.0.1:9/"}],
        "capabilities": {"streaming": true, "pushNotifications": false},
        "supportsAuthenticatedExtendedCard": false,
        "defaultInputModes": ["text"], "defaultOutputModes": ["text/plain", "text"],
        "securitySchemes": {}, "securityRequirements": [],
        "skills": [
            {"id": "b.skill", "name": "Candidate capability: b.skill",
             "description": "Independent compatibility candidate; behavior is limited to a separately verified local profile.",
             "tags": ["copy-ninja-poc"], "inputModes": ["text"], "outputModes": ["text/plain", "text"]},
            {"id": "a_skill-1", "name": "Candidate capability: a_skill-1",
             "description": "Independent compatibility candidate; behavior is limited to a separately verified local profile.",
             "tags": ["copy-ninja-poc"], "inputModes": ["text"], "outputModes": ["text/plain", "text"]}]})");
    expected["name"] = candidate.candidate_id;
    EXPECT_EQ(card.raw, expected);
    json written;
    to_json(written, card);
    EXPECT_EQ(written, expected);
    EXPECT_EQ(card.name, candidate.candidate_id);
    EXPECT_EQ(card.skills, (std::vector<std::string>{"b.skill", "a_skill-1"}));

    EXPECT_EQ(error_of([&] { harness.agent_card("https://h/?k=1"); }),
              refused("candidate endpoint must be a credential-free origin"));
    EXPECT_EQ(error_of([&] { harness.agent_card(""); }), refused("candidate endpoint must not be empty"));

    struct Case {
        std::string name;
        std::function<void(json&)> mutate;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"no contract", [](json& r) { r.erase("declared_contract"); }, malformed("malformed candidate: ")},
        {"streaming string", [](json& r) { r["declared_contract"]["streaming"] = "true"; },
         malformed("malformed candidate streaming contract")},
        {"empty input modes", [](json& r) { r["declared_contract"]["input_modes"] = json::array(); },
         malformed("malformed candidate input_modes")},
        {"json output mode", [](json& r) { r["declared_contract"]["output_modes"] = json::array({"application/json"}); },
         malformed("malformed candidate output_modes")},
        {"bad skill id", [](json& r) { r["declared_contract"]["skill_ids"] = json::array({"a b"}); },
         malformed("malformed candidate skill contract")},
        {"no skill ids", [](json& r) { r["declared_contract"]["skill_ids"] = json::array(); },
         malformed("malformed candidate skill contract")},
    };
    for (const auto& c : cases) {
        AgentCardCompatibilityCandidate changed = candidate;
        c.mutate(changed.record);
        CopyNinjaHarness broken(changed, profile_for(candidate, {}));
        EXPECT_THAT(error_of([&] { broken.agent_card("https://h"); }), StartsWith(c.expected)) << c.name;
    }
}

TEST(CopyNinja, NodeRunsInAGraph) {
    AgentCardCompatibilityCandidate candidate = AgentCardCandidateCompiler::compile(collected_from(valid_card()));
    auto harness = std::make_shared<const CopyNinjaHarness>(materialize_copy_ninja(
        candidate, profile_for(candidate, {{"ping", "Hello, World! I have received your request (ping)"}})));
    EXPECT_EQ(error_of([] { CopyNinjaNode("n", nullptr); }),
              refused("CopyNinjaNode requires a materialized local harness"));

    auto engine = std::make_shared<graph::GraphEngine>();
    auto node = std::make_shared<CopyNinjaNode>("ninja", harness);
    EXPECT_EQ(node->get_name(), "ninja");
    engine->add_node(node);
    engine->set_entry("ninja");
    struct Case {
        json input;
        std::string between;
    };
    const std::vector<Case> cases = {
        {json::object({{"prompt", "hello"}}), "hello"},
        {json::object({{"prompt", 5}}), "5"},
        {json::object({{"prompt", json::object({{"a", 1}})}}), R"({"a":1})"},
        {json::object(), "null"},
    };
    for (const auto& c : cases) {
        graph::RunInvocationRequest request;
        request.config.input = c.input;
        graph::InvocationResult result = graph::RunInvocation(engine, request).run();
        ASSERT_EQ(result.status, graph::InvocationResult::completed) << result.error;
        EXPECT_EQ(result.result->final_state["channels"]["response"]["value"],
                  json("Hello, World! I have received your request (" + c.between + ")"));
    }
    graph::RunInvocationRequest request;
    request.config.input = json::object({{"prompt", "line\nfeed"}});
    EXPECT_EQ(graph::RunInvocation(engine, request).run().status, graph::InvocationResult::failed);
}

}  // namespace
}  // namespace zelvatro::a2a
