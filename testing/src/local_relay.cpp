/*
 * Runs a Python relay script as a child process and builds the URLs used to reach it. start()
 * passes the script a directory through --certs, then reads one line of its output holding a tag
 * and four port numbers, which the URL methods insert. The pipe stays open for the object's life,
 * and the destructor sends a quit request before it waits for the child.
 */
#include "testing/local_relay.hpp"

#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "sarvin_wire/relay.hpp"
#include "testing/runtime.hpp"

namespace testing {

bool LocalRelay::python_runs() {
  FILE* probe = popen("/usr/bin/python3 -c \"print('ok')\"", "r");
  if (probe == nullptr) {
    return false;
  }
  char line[16] = {};
  const bool ok = std::fgets(line, sizeof line, probe) != nullptr && std::string(line) == "ok\n";
  pclose(probe);
  return ok;
}

std::unique_ptr<LocalRelay> LocalRelay::start(const std::filesystem::path& script) {
  // A null result means Python itself did not run; a failed popen below still returns an object.
  if (!python_runs()) {
    return nullptr;
  }
  auto relay = std::unique_ptr<LocalRelay>(new LocalRelay());
  const std::string command = "/usr/bin/python3 '" + script.string() + "' --certs '" +
                              relay->certs_.path().string() + "'";
  relay->pipe_ = popen(command.c_str(), "r");
  if (relay->pipe_ == nullptr) {
    return relay;
  }
  char line[256] = {};
  if (std::fgets(line, sizeof line, relay->pipe_) != nullptr) {
    std::istringstream words(line);
    std::string tag;
    words >> tag >> relay->ws_ >> relay->wss_ >> relay->wrong_name_ >> relay->unknown_ca_;
  }
  return relay;
}

LocalRelay::~LocalRelay() {
  if (pipe_ != nullptr) {
    if (ws_ != 0) {
      // The quit request goes out before pclose, because pclose blocks until the child has exited.
      Runtime runtime(1);
      (void)runtime.run(sarvin_wire::relay::connect(ws_url() + "quit", {}));
    }
    pclose(pipe_);
  }
}

std::string LocalRelay::ws_url() const {
  return "ws://127.0.0.1:" + std::to_string(ws_) + "/";
}

std::string LocalRelay::wss_url(const char* scheme) const {
  return std::string(scheme) + "://localhost:" + std::to_string(wss_) + "/relay";
}

std::string LocalRelay::wrong_name_url() const {
  return "wss://localhost:" + std::to_string(wrong_name_) + "/";
}

std::string LocalRelay::unknown_ca_url() const {
  return "wss://localhost:" + std::to_string(unknown_ca_) + "/";
}

std::string LocalRelay::authority_pem() const {
  std::ifstream in(certs_ / "ca.pem");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace testing
