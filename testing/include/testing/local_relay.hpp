// The local WebSocket relay that tests talk to: the Python relay script run as a child process
// on loopback, with a plain ws:// port, a wss:// port whose certificate (from a test authority
// made at start) names "localhost", and two wss:// ports that must be refused (a certificate
// for another name, one from an unknown authority). None where Python cannot run (Windows
// under Wine): tests then skip.
#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "testing/temp_folder.hpp"

namespace testing {

class LocalRelay {
 public:
  // False where the system's Python cannot be run at all.
  [[nodiscard]] static bool python_runs();
  // Starts the relay script at `script`; nullptr where Python cannot run. Check running().
  [[nodiscard]] static std::unique_ptr<LocalRelay> start(const std::filesystem::path& script);

  LocalRelay(const LocalRelay&) = delete;
  LocalRelay& operator=(const LocalRelay&) = delete;
  // Asks the relay to quit and removes its certificates.
  ~LocalRelay();

  [[nodiscard]] bool running() const { return unknown_ca_ != 0; }
  [[nodiscard]] std::string ws_url() const;
  [[nodiscard]] std::string wss_url(const char* scheme = "wss") const;
  [[nodiscard]] std::string wrong_name_url() const;
  [[nodiscard]] std::string unknown_ca_url() const;
  // The test authority's certificate, to trust it for wss_url().
  [[nodiscard]] std::string authority_pem() const;

 private:
  LocalRelay() = default;

  // Test processes may run side by side, each with a relay of its own.
  const TempFolder certs_{"kelto-relay-"};
  FILE* pipe_ = nullptr;
  int ws_ = 0;
  int wss_ = 0;
  int wrong_name_ = 0;
  int unknown_ca_ = 0;
};

}  // namespace testing
