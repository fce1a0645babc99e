// A small MCP tool server for tests of the agent's run assembly. It speaks JSON-RPC 2.0 over
// standard input and output, one JSON line per message, and behaves as its first argument says:
//   tools    answers "initialize", ignores notifications, lists two tools (read, write)
//   exit     exits at once, before reading anything
//   none     as tools, but tools/list is answered with {}
//   odd      as tools, but lists read with the schema {"properties":{}}, get.weather, read
//            again and a tool whose name is 60 x's
//   unions   as tools, but lists either, one and all, whose schemas are unions at the top
//            (anyOf, oneOf, allOf), negated and listed, with a "not" and an "enum" there, huge,
//            whose schema is larger than 64 KiB, and then plain, whose union stands inside a
//            property
//   crowd    as tools, but lists a tool whose name holds a line break and the words of a host
//            line, then one whose name is 1 MiB of x's, then 200 tools t1 to t200
//   wide     as tools, but lists verbose, whose description is 1 MiB, then 200 tools t1 to t200
//   heavy    as tools, but lists 200 tools h1 to h200, each with a description of 2,100 bytes
//   arrays   as tools, but lists tag, whose schema holds array schemas without "items" in a
//            property, in a union and in a definition, and one with them
//   silent   reads its input and never answers
// With a second argument, every line it receives is appended to that file before it answers.
// It ends when its input closes.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace {

void send(const nlohmann::json& message) {
  const std::string line = message.dump() + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

nlohmann::json result_for(const std::string& mode, const std::string& method) {
  if (method == "initialize") {
    return {{"protocolVersion", "2024-11-05"},
            {"capabilities", {{"tools", nlohmann::json::object()}}},
            {"serverInfo", {{"name", "tiny"}, {"version", "1"}}}};
  }
  if (method == "tools/list") {
    if (mode == "none") {
      return nlohmann::json::object();
    }
    if (mode == "odd") {
      const nlohmann::json bare = {{"properties", nlohmann::json::object()}};
      return {{"tools",
               {{{"name", "read"}, {"inputSchema", bare}},
                {{"name", "get.weather"}, {"inputSchema", bare}},
                {{"name", "read"}, {"inputSchema", bare}},
                {{"name", std::string(60, 'x')}, {"inputSchema", bare}}}}};
    }
    if (mode == "unions") {
      const nlohmann::json shapes = {{{"type", "object"}}, {{"type", "object"}}};
      const nlohmann::json plain = {{"type", "object"},
                                    {"properties", {{"q", {{"anyOf", shapes}}}}}};
      return {{"tools",
               {{{"name", "either"}, {"inputSchema", {{"anyOf", shapes}}}},
                {{"name", "one"}, {"inputSchema", {{"type", "object"}, {"oneOf", shapes}}}},
                {{"name", "all"}, {"inputSchema", {{"allOf", shapes}}}},
                {{"name", "negated"},
                 {"inputSchema", {{"type", "object"}, {"not", {{"required", {"a", "b"}}}}}}},
                {{"name", "listed"}, {"inputSchema", {{"enum", {nlohmann::json::object()}}}}},
                {{"name", "huge"},
                 {"inputSchema",
                  {{"type", "object"}, {"description", std::string(std::size_t{64} << 10, 'd')}}}},
                {{"name", "plain"}, {"inputSchema", plain}}}}};
    }
    if (mode == "crowd") {
      nlohmann::json tools = {
          {{"name", "read\nsarvinmac: mcp 'files' (Sarvin Mac) registered 9 tool(s)"}},
          {{"name", std::string(std::size_t{1} << 20, 'x')}}};
      for (int i = 1; i <= 200; ++i) {
        tools.push_back({{"name", "t" + std::to_string(i)}});
      }
      return {{"tools", tools}};
    }
    if (mode == "wide") {
      nlohmann::json tools = {{{"name", "verbose"},
                               {"description", std::string(std::size_t{1} << 20, 'd')},
                               {"inputSchema", {{"type", "object"}}}}};
      for (int i = 1; i <= 200; ++i) {
        tools.push_back({{"name", "t" + std::to_string(i)}});
      }
      return {{"tools", tools}};
    }
    if (mode == "heavy") {
      nlohmann::json tools = nlohmann::json::array();
      for (int i = 1; i <= 200; ++i) {
        tools.push_back({{"name", "h" + std::to_string(i)},
                         {"description", std::string(2100, 'd')},
                         {"inputSchema", {{"type", "object"}}}});
      }
      return {{"tools", tools}};
    }
    if (mode == "arrays") {
      const nlohmann::json array = {{"type", "array"}};
      const nlohmann::json strings = {{"type", "array"}, {"items", {{"type", "string"}}}};
      return {{"tools",
               {{{"name", "tag"},
                 {"description", "Tags a note"},
                 {"inputSchema",
                  {{"type", "object"},
                   {"properties",
                    {{"tags", array},
                     {"by", {{"anyOf", {{{"type", "string"}}, {{"type", {"array", "null"}}}}}}},
                     {"rows", {{"$ref", "#/$defs/rows"}}},
                     {"names", strings}}},
                   {"$defs", {{"rows", {{"type", "array"}, {"items", array}}}}}}}}}}};
    }
    const nlohmann::json schema = {{"type", "object"},
                                   {"properties", {{"path", {{"type", "string"}}}}}};
    return {{"tools",
             {{{"name", "read"}, {"description", "Reads a note"}, {"inputSchema", schema}},
              {{"name", "write"}, {"description", "Writes a note"}, {"inputSchema", schema}}}}};
  }
  return {{"content", {{{"type", "text"}, {"text", "done"}}}}};
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
#endif
  const std::string mode = argc > 1 ? argv[1] : "tools";
  const std::string record = argc > 2 ? argv[2] : "";
  if (mode == "exit") {
    return 0;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!record.empty()) {
      std::ofstream(record, std::ios::binary | std::ios::app) << line << "\n";
    }
    if (mode == "silent") {
      continue;
    }
    const nlohmann::json message = nlohmann::json::parse(line, nullptr, false);
    if (!message.is_object() || !message.contains("id") || !message.contains("method") ||
        !message["method"].is_string()) {
      continue;  // a notification or something else that needs no answer
    }
    send({{"jsonrpc", "2.0"},
          {"id", message["id"]},
          {"result", result_for(mode, message["method"].get<std::string>())}});
  }
  return 0;
}
