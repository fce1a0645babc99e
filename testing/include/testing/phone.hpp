// The phone's side of the opening handshake, as tests drive it against the host: the IK
// initiator (message 1 out, message 2 in, then the session keys) and a helper that runs it over
// a record transport. Built on the same symmetric state and key split as the host's responder,
// so a test phone and the host agree exactly when the wire format does. One per connection.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <optional>

#include "sarvin_wire/noise.hpp"
#include "sarvin_wire/session_error.hpp"
#include "sarvin_wire/transport.hpp"
#include "support/bytes.hpp"

namespace testing {

class PhoneHandshake {
 public:
  // `ephemeral` fixes the phone's ephemeral secret (test vectors); otherwise one is drawn.
  [[nodiscard]] static PhoneHandshake create(
      const sarvin_wire::noise::Key& phone_static, const sarvin_wire::noise::PublicKey& host_public,
      support::ByteView prologue, std::optional<sarvin_wire::noise::Key> ephemeral = std::nullopt);

  PhoneHandshake(PhoneHandshake&&) noexcept = default;
  PhoneHandshake& operator=(PhoneHandshake&&) noexcept = default;

  [[nodiscard]] std::expected<support::Bytes, sarvin_wire::CryptoError> write_message1(
      support::ByteView payload);
  // The payload of the host's answer.
  [[nodiscard]] std::expected<support::Bytes, sarvin_wire::CryptoError> read_message2(
      support::ByteView message);
  // Only after message 2 has been read.
  [[nodiscard]] std::expected<sarvin_wire::noise::SessionKeys, sarvin_wire::CryptoError>
  session_keys() const;

 private:
  enum class Stage { Start, Message1Written, Finished, Failed };

  PhoneHandshake() = default;

  sarvin_wire::noise::Key static_secret_;
  sarvin_wire::noise::PublicKey static_public_{};
  sarvin_wire::noise::PublicKey host_public_{};
  sarvin_wire::noise::SymmetricState symmetric_;
  std::optional<sarvin_wire::noise::Key> ephemeral_;
  Stage stage_ = Stage::Start;
};

// Sends message 1 (empty payload) on `sink`, reads message 2 from `stream` and derives the keys.
[[nodiscard]] boost::asio::awaitable<
    std::expected<sarvin_wire::noise::SessionKeys, sarvin_wire::SessionError>>
phone_handshake(sarvin_wire::transport::RecordSink& sink,
                sarvin_wire::transport::RecordStream& stream,
                const sarvin_wire::noise::Key& phone_static,
                const sarvin_wire::noise::PublicKey& host_public, support::ByteView prologue);

}  // namespace testing
