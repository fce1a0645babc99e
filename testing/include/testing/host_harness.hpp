// A real host on the fake platform for end-to-end tests, and phones that reach it the way a
// device does: over loopback TCP (or any record transport), through the responder handshake,
// into a secure session. Every limit is short and every address is loopback: the relay
// endpoints point at a closed local port, mDNS is off unless a test turns it on.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "keltopc_host_core/config.hpp"
#include "keltopc_host_core/host.hpp"
#include "keltopc_host_core/peers.hpp"
#include "sarvin_wire/frame.hpp"
#include "sarvin_wire/identity.hpp"
#include "sarvin_wire/session.hpp"
#include "sarvin_wire/session_error.hpp"
#include "sarvin_wire/transport.hpp"
#include "support/bytes.hpp"
#include "testing/fake_platform.hpp"
#include "testing/runtime.hpp"
#include "testing/temp_folder.hpp"
#include "testing/tls/refused_port.hpp"

namespace testing {

// A phone's long-term identity.
struct PhoneKeys {
  sarvin_wire::identity::Identity identity;
  sarvin_wire::identity::PeerId id;

  [[nodiscard]] static PhoneKeys generate();
};

// One phone's side of an established session.
class PhoneSession {
 public:
  // Runs the handshake over `halves` with `prologue` (empty for a paired device) and starts the
  // phone's session.
  [[nodiscard]] static boost::asio::awaitable<std::expected<PhoneSession, sarvin_wire::SessionError>>
  over(sarvin_wire::transport::Halves halves, const PhoneKeys& phone,
       const sarvin_wire::identity::PublicKey& host_public, support::ByteView prologue = {});
  // The same over a new loopback TCP connection to `port`.
  [[nodiscard]] static boost::asio::awaitable<std::expected<PhoneSession, sarvin_wire::SessionError>>
  connect(std::uint16_t port, const PhoneKeys& phone,
          const sarvin_wire::identity::PublicKey& host_public, support::ByteView prologue = {});
  // The same over a new TCP connection to `address` (where the host said it listens).
  [[nodiscard]] static boost::asio::awaitable<std::expected<PhoneSession, sarvin_wire::SessionError>>
  connect(boost::asio::ip::address address, std::uint16_t port, const PhoneKeys& phone,
          const sarvin_wire::identity::PublicKey& host_public, support::ByteView prologue = {});

  // Queues a frame; false when the session has closed.
  bool send(const sarvin_wire::Frame& frame);
  // Hands `record` to the transport as it stands, unsealed (junk that does not open, say),
  // between two of the session's own records; false when the transport refused it.
  [[nodiscard]] boost::asio::awaitable<bool> send_raw(support::Bytes record);
  // The next frame of any kind, or the error; none when `limit` passed first.
  [[nodiscard]] boost::asio::awaitable<std::optional<std::expected<sarvin_wire::Frame, sarvin_wire::SessionError>>>
  recv(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // The next control frame, skipping video; none when the limit passes or the session ends.
  [[nodiscard]] boost::asio::awaitable<std::optional<sarvin_wire::ControlFrame>> next_control(
      std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Sends `request` and returns the next control frame.
  [[nodiscard]] boost::asio::awaitable<std::optional<sarvin_wire::ControlFrame>> ask(
      sarvin_wire::ControlFrame request, std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Sends the phone's Hello and waits for the host's.
  [[nodiscard]] boost::asio::awaitable<std::optional<sarvin_wire::Hello>> greet(
      std::string name, std::uint32_t caps = 0, std::uint8_t os = 4);
  // True when the host ends the session within `limit` (the transport reports it gone).
  [[nodiscard]] boost::asio::awaitable<bool> closed_within(std::chrono::milliseconds limit);
  void close() { sender_.close(); }

  // The transport's sink, shared by the session's writer and send_raw.
  class SharedSink;

 private:
  PhoneSession(sarvin_wire::session::SessionSender sender,
               sarvin_wire::session::SessionReceiver receiver, std::shared_ptr<SharedSink> sink)
      : sender_(std::move(sender)), receiver_(std::move(receiver)), sink_(std::move(sink)) {}

  sarvin_wire::session::SessionSender sender_;
  sarvin_wire::session::SessionReceiver receiver_;
  std::shared_ptr<SharedSink> sink_;
};

// A host on the fake platform in a temporary data folder.
class HostFixture {
 public:
  // `adjust` changes the configuration before the host starts.
  explicit HostFixture(std::function<void(keltopc_host_core::config::HostConfig&)> adjust = {});
  ~HostFixture();
  HostFixture(const HostFixture&) = delete;
  HostFixture& operator=(const HostFixture&) = delete;

  // Adds a paired device to peers.dat before the host starts (the first becomes the owner).
  // A token gives it a relay responder.
  PhoneKeys pair_phone(std::string name = "Phone", bool with_token = false);

  // Starts the host; fails the test when it does not start.
  keltopc_host_core::host::Host& start();
  [[nodiscard]] keltopc_host_core::host::Host& host() { return *host_; }
  [[nodiscard]] std::uint16_t lan_port();
  [[nodiscard]] sarvin_wire::identity::PublicKey host_public();

  // A phone session over LAN; fails the test when it cannot be made.
  [[nodiscard]] PhoneSession connect(const PhoneKeys& phone);
  // The relay the host is given: a loopback port of the fixture's own that refuses every
  // connection.
  [[nodiscard]] std::string closed_relay() const {
    return "ws://127.0.0.1:" + std::to_string(closed_relay_port_.port()) + "/ws";
  }
  template <typename T>
  T run(boost::asio::awaitable<T> body,
        std::chrono::milliseconds limit = Runtime::kDefaultLimit) {
    return runtime.run(std::move(body), limit);
  }
  // Shuts the host down (once) and waits for its sessions' pipelines to let go.
  void shutdown();
  // Waits (polling) until `condition` holds or `limit` passes; returns the last answer.
  static bool eventually(const std::function<bool()>& condition,
                         std::chrono::milliseconds limit = std::chrono::seconds(5));

  FakePlatform fake;
  keltopc_host_core::config::HostConfig config;
  Runtime runtime;
  // The agent host the host gets in place of the fake one, when a test sets it before start()
  // (a real agent host made on `runtime`).
  std::shared_ptr<keltopc_host_core::platform::AgentHost> agent;

 private:
  RefusedPort closed_relay_port_;
  TempFolder dir_{"keltopc-host-test-"};
  std::optional<keltopc_host_core::host::Host> host_;
  bool shut_down_ = false;
};

}  // namespace testing
