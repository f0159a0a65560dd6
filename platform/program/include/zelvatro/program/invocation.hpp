#pragma once
// The request that starts one durable program run, as a plain value.
//
// validate() refuses (std::invalid_argument, texts beginning "RunInvocation "): a format version
// other than 1; an empty owner_scope, agent_id, run_id, idempotency_key or correlation_id; a
// program_version_id that is not a "sha256:" digest text; sequence 0; a wall-time budget of 0;
// an artifact reference with an empty identity, uri or media type.
// parse() reads serialize_canonical()'s text back to an equal value; it checks the shape of the
// text (std::invalid_argument, or the json parse error) but leaves validate() to the caller.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zelvatro/core/json.hpp"
#include "zelvatro/program/version.hpp"

namespace zelvatro::program {

struct InvocationArtifactReference {
    std::string identity;
    std::string uri;
    std::string media_type;
    std::uint64_t size_bytes = 0;

    friend bool operator==(const InvocationArtifactReference&, const InvocationArtifactReference&) = default;
};

struct RunInvocation {
    std::uint32_t format_version = 1;
    std::string owner_scope;
    std::string agent_id;
    std::string program_version_id;
    std::string run_id;
    std::string parent_run_id;  // a child run's parent; empty for a root run
    Budget budget;
    json input;
    std::uint64_t sequence = 0;
    std::string idempotency_key;
    std::string correlation_id;
    std::optional<InvocationArtifactReference> artifact;

    void validate() const;
    // {"format":"zelvatro-run-invocation","format_version",...every member...,"artifact":null|{...}}
    std::string serialize_canonical() const;
    json to_json() const;
    static RunInvocation parse(std::string_view text);
    static RunInvocation from_json(const json& value);

    friend bool operator==(const RunInvocation&, const RunInvocation&) = default;
};

// 1: the same request (equal values). 0: the same run identity (owner scope, run id and
// idempotency key) with other content, a conflicting request. -1: different requests.
int compare_invocations(const RunInvocation& stored, const RunInvocation& incoming);

}  // namespace zelvatro::program
