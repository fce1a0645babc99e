// A misbehaving MCP server for the client's tests. It appends every byte it receives to the
// file named by its second argument (before answering), answers "initialize" like any server,
// ignores notifications, and answers tools/list and tools/call as its first argument says:
//   plain         tools/list: one tool; tools/call: the arguments' "text" back as one text item
//   banner        log lines and a notification on standard output before each answer
//   foreign-ids   replies whose id is a string, a fraction, negative or another number first
//   no-result     a request of its own that reuses the id: neither result nor error
//   error-null    "error": null
//   error-object  "error": an object with its members out of order
//   crlf          CR LF line ends, empty and white-space lines in between
//   exit          exits instead of answering
//   list-empty    tools/list answered with {}
//   list-string   tools/list answered with {"tools": "x"}
//   list-mixed    elements with only a name, only a description, a null schema, not objects
//   content-mixed text a, an image, text b
//   content-blank one text item with empty text
//   content-none  an empty content array
//   not-utf8      the first answer holds bytes that are not UTF-8; later ones are fine
//   endless       the first tools/call gets a 17 MiB line, then its real answer; later ones are
//   fine slow          the first tools/call is answered only when the next request arrives silence
//   never answers anything, not even "initialize" ignore-eof    starts a grandchild when
//   initialised (its id goes to the record file as
//                 "grandchild <id>"), answers, and keeps running at the end of its input
//   stop-reading  answers "initialize", then never reads its input again
//   flood         after the first tools/call's answer, lines of 15 MiB that are not JSON without
//                 end, each recorded as "flooded <n>" once it is written, from a thread of its
//                 own while it goes on answering
//   flood-<n>     the same, but <n> lines written before it reads on (flood-40 measures the
//                 client; flood-4 fills the client's queue and the pipe, and leaves the server
//                 waiting to write while it reads nothing)
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {

std::string g_mode;
std::string g_record;

void record(const std::string& bytes) {
  std::ofstream out(g_record, std::ios::binary | std::ios::app);
  out << bytes;
}

// Writers of standard output take turns line by line; the answering thread asks for its turn
// through `g_answer_waits`, which the flooding thread lets pass between two lines.
std::mutex g_output;
std::atomic<bool> g_answer_waits{false};

void send(const std::string& bytes) {
  g_answer_waits = true;
  std::lock_guard lock(g_output);
  g_answer_waits = false;
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  std::fflush(stdout);
}

// Lines of 15 MiB that are not JSON: `count` of them, or without end when it is negative.
void flood(int count) {
  const std::string line = std::string(std::size_t{15} << 20, 'x') + "\n";
  for (int i = 0; count < 0 || i < count; ++i) {
    {
      std::lock_guard lock(g_output);
      if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() ||
          std::fflush(stdout) != 0) {
        return;
      }
    }
    record("flooded " + std::to_string(i + 1) + "\n");
    while (g_answer_waits) {
      std::this_thread::yield();
    }
  }
}

std::string reply(const nlohmann::json& id, const nlohmann::json& result) {
  return nlohmann::json{{"id", id}, {"jsonrpc", "2.0"}, {"result", result}}.dump() + "\n";
}

[[noreturn]] void sleep_forever() {
  while (true) {
    std::this_thread::sleep_for(std::chrono::hours(1));
  }
}

long start_grandchild() {
#ifdef _WIN32
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring line = L"\"" + std::wstring(path) + L"\" sleep";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(path, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &info)) {
    return -1;
  }
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return static_cast<long>(info.dwProcessId);
#else
  const pid_t pid = fork();
  if (pid == 0) {
    sleep_forever();
  }
  return pid;
#endif
}

nlohmann::json list_result() {
  if (g_mode == "list-empty") {
    return nlohmann::json::object();
  }
  if (g_mode == "list-string") {
    return {{"tools", "x"}};
  }
  if (g_mode == "list-mixed") {
    return nlohmann::json::parse(
        R"({"tools":[{"name":"read"},{"description":"nameless"},7,)"
        R"({"name":"nil","description":3,"inputSchema":null},)"
        R"({"name":"read","description":"again","inputSchema":{"type":"object","required":["p"]}}],)"
        R"("nextCursor":"more"})");
  }
  return nlohmann::json::parse(
      R"({"tools":[{"name":"echo","description":"Says it back","inputSchema":)"
      R"({"type":"object","properties":{"text":{"type":"string"}}}}]})");
}

std::optional<nlohmann::json> pending_slow;
int calls = 0;

void answer_call(const nlohmann::json& id, const nlohmann::json& params) {
  ++calls;
  const std::string idt = id.dump();
  if (g_mode == "banner") {
    send(
        "server ready\n{\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\",\"params\":{}}\n");
  } else if (g_mode == "foreign-ids") {
    send("{\"id\":\"" + idt + "\",\"result\":\"string id\"}\n{\"id\":" + idt +
         ".0,\"result\":\"fraction\"}\n{\"id\":-" + idt + ",\"result\":\"negative\"}\n{\"id\":" +
         std::to_string(id.get<int>() + 100) + ",\"result\":\"other\"}\n[1]\n\"text\"\n");
  } else if (g_mode == "no-result") {
    send("{\"id\":" + idt + ",\"jsonrpc\":\"2.0\",\"method\":\"sampling/createMessage\"}\n");
    return;
  } else if (g_mode == "error-null") {
    send("{\"error\":null,\"id\":" + idt + ",\"jsonrpc\":\"2.0\"}\n");
    return;
  } else if (g_mode == "error-object") {
    send("{\"id\":" + idt + ",\"error\":{\"message\":\"bad\",\"code\":-32602},\"result\":{}}\n");
    return;
  } else if (g_mode == "crlf") {
    std::string answer = reply(id, {{"content", {{{"type", "text"}, {"text", "crlf"}}}}});
    answer.insert(answer.size() - 1, "\r");
    send("\r\n  \t \r\n\n" + answer);
    return;
  } else if (g_mode == "exit") {
    std::exit(0);
  } else if (g_mode == "content-mixed") {
    send(reply(id, nlohmann::json::parse(
                       R"({"content":[{"type":"text","text":"a"},{"type":"image","data":"AA==",)"
                       R"("mimeType":"image/png"},{"type":"text","text":"b"}],"isError":true})")));
    return;
  } else if (g_mode == "content-blank") {
    send(reply(id, nlohmann::json::parse(R"({"content":[{"type":"text","text":""}]})")));
    return;
  } else if (g_mode == "content-none") {
    send(reply(id, nlohmann::json::parse(R"({"content":[]})")));
    return;
  } else if (g_mode == "not-utf8" && calls == 1) {
    send("{\"id\":" + idt + ",\"result\":{\"content\":[{\"text\":\"\xff\xfe\"}]}}\n");
    return;
  } else if (g_mode == "endless" && calls == 1) {
    const std::string chunk(1 << 20, 'x');
    for (int i = 0; i < 17; ++i) {
      send(chunk);
    }
    send("\n");
  } else if (g_mode == "slow" && calls == 1) {
    pending_slow = id;
    return;
  }
  if (pending_slow) {
    send(reply(*pending_slow, {{"content", {{{"type", "text"}, {"text", "late"}}}}}));
    pending_slow.reset();
  }
  std::string text = "ok";
  if (params.contains("arguments") && params["arguments"].is_object() &&
      params["arguments"].contains("text")) {
    text = params["arguments"]["text"].get<std::string>();
  }
  send(reply(id, {{"content", {{{"type", "text"}, {"text", text}}}}}));
  if (g_mode.starts_with("flood-") && calls == 1) {
    flood(std::stoi(g_mode.substr(6)));
  } else if (g_mode == "flood" && calls == 1) {
    std::thread(flood, -1).detach();
  }
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
#endif
  g_mode = argc > 1 ? argv[1] : "plain";
  g_record = argc > 2 ? argv[2] : "";
  if (g_mode == "sleep") {
    sleep_forever();
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    record(line + "\n");
    if (g_mode == "silence") {
      continue;
    }
    auto message = nlohmann::json::parse(line, nullptr, false);
    if (!message.is_object() || !message.contains("id")) {
      continue;
    }
    const auto& id = message["id"];
    const std::string method = message.value("method", "");
    const auto params = message.value("params", nlohmann::json::object());
    if (method == "initialize") {
      if (g_mode == "ignore-eof") {
        record("grandchild " + std::to_string(start_grandchild()) + "\n");
      }
      send(reply(id, {{"capabilities", {{"tools", nlohmann::json::object()}}},
                      {"protocolVersion", "2024-11-05"},
                      {"serverInfo", {{"name", "fake"}, {"version", "1"}}}}));
    } else if (method == "tools/list") {
      if (g_mode == "banner") {
        send("listing tools\n");
      }
      send(reply(id, list_result()));
    } else if (method == "tools/call") {
      answer_call(id, params);
    } else {
      send("{\"error\":{\"code\":-32601,\"message\":\"no such method\"},\"id\":" + id.dump() +
           "}\n");
    }
    if (g_mode == "stop-reading" && method == "initialize") {
      sleep_forever();
    }
  }
  if (g_mode == "ignore-eof") {
    sleep_forever();
  }
  if (g_mode == "flood") {
    std::_Exit(0);  // the flooding thread may hold standard output for good
  }
  return 0;
}
