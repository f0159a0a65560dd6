// Writes what each built-in schema sends and reads as TypeScript, one module per SDK, typed with
// the declarations in tests/peers/llm/sdk_types, so that `tsc --strict` checks our bodies, the
// recorded answers and the schema's reason maps against the SDKs' own types.
//
//   llm_schema_sdk_bodies OUT_DIR DECLARATIONS_DIR
//
// Beside each module it writes a "_tampered" copy with one unknown member in a request message,
// in a response's usage and in the stop-reason map; tsc must refuse each of them, which shows that
// the types are really checked (an unresolved type would let everything pass).
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "schema_answers.hpp"
#include "schema_cases.hpp"
#include "zelvatro/llm/schema_provider/json_path.hpp"

namespace {

using namespace zelvatro;

struct Sdk {
    const char* file;    // module name, also of the declarations
    const char* schema;  // built-in schema key
};

constexpr Sdk kSdks[] = {
    {"openai_chat", "openai"},
    {"openai_responses", "openai_responses"},
    {"anthropic", "claude"},
    {"google_genai", "gemini"},
};

json reason_map(const std::map<std::string, std::string>& map) {
    json out = json::object();
    for (const auto& [from, to] : map) out[from] = to;
    return out;
}

// Indents a pretty-printed value by two more columns, so the module reads as one object literal.
std::string literal(const json& value) {
    std::string text = value.dump(2);
    std::string out;
    for (char c : text) {
        out += c;
        if (c == '\n') out += "  ";
    }
    return out;
}

void write_entries(std::ostream& out, const char* name, const char* type,
                   const std::vector<std::pair<std::string, json>>& entries) {
    out << "export const " << name << ": { [name: string]: " << type << " } = {\n";
    for (const auto& [key, value] : entries) out << "  " << json(key).dump() << ": " << literal(value) << ",\n";
    out << "};\n\n";
}

bool write_module(const std::string& path, const std::string& declarations, const Sdk& sdk, bool tampered) {
    auto provider = test::builtin(sdk.schema);

    std::vector<std::pair<std::string, json>> requests;
    for (const test::SchemaCase& c : test::schema_cases()) {
        json body = provider->build_body(c.params);
        if (tampered && c.name == "tool_round") {
            json& first = body[provider->request().messages_field].as_array_mut().front();
            first["not_a_member"] = 1;
        }
        requests.emplace_back(c.name, std::move(body));
    }

    std::vector<std::pair<std::string, json>> responses;
    for (const test::SchemaAnswer& a : test::schema_answers()) {
        if (a.schema != std::string(sdk.schema) || !a.service_form) continue;
        json response = json::parse(a.response);
        if (tampered && responses.empty()) {
            json usage = *llm::json_path::at_path(response, provider->response().usage_path);
            usage["not_a_member"] = 1;
            llm::json_path::set_path(response, provider->response().usage_path, usage);
        }
        responses.emplace_back(a.what, std::move(response));
    }

    const llm::ResponseConfig& r = provider->response();
    json maps = json::object();
    maps["stop_reason_map"] = reason_map(r.stop_reason_map);
    if (tampered) maps["stop_reason_map"]["not_a_reason"] = "unknown";
    if (!r.stop_reason_status_map.empty()) maps["stop_reason_status_map"] = reason_map(r.stop_reason_status_map);
    if (!r.block_reason_map.empty()) maps["block_reason_map"] = reason_map(r.block_reason_map);

    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "// Written by llm_schema_sdk_bodies from the built-in \"" << sdk.schema << "\" schema.\n";
    out << "import type { Maps, Request, Response } from " << json(declarations + "/" + sdk.file).dump() << ";\n\n";
    write_entries(out, "requests", "Request", requests);
    write_entries(out, "responses", "Response", responses);
    out << "export const maps: Maps = " << maps.dump(2) << ";\n";
    out.close();
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: llm_schema_sdk_bodies OUT_DIR DECLARATIONS_DIR\n";
        return 2;
    }
    const std::string out_dir = argv[1];
    const std::string declarations = argv[2];
    try {
        std::filesystem::create_directories(out_dir);
        for (const Sdk& sdk : kSdks)
            for (bool tampered : {false, true}) {
                const std::string path = out_dir + "/" + sdk.file + (tampered ? "_tampered" : "") + ".ts";
                if (!write_module(path, declarations, sdk, tampered)) {
                    std::cerr << "cannot write " << path << "\n";
                    return 1;
                }
            }
    } catch (const std::exception& e) {
        std::cerr << "llm_schema_sdk_bodies: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
