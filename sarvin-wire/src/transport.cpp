/*
 * Turns transport errors into text, and builds the sending of a record in parts on top of the
 * plain send of one buffer.
 */
#include "sarvin_wire/transport.hpp"

#include <fmt/format.h>

namespace sarvin_wire {
namespace {

struct DescribeTransportError {
  std::string operator()(const TransportError::Closed&) const { return "connection closed"; }
  std::string operator()(const TransportError::TooLarge& e) const {
    return fmt::format("record of {} bytes exceeds the {}-byte limit", e.len, e.max);
  }
  std::string operator()(const TransportError::Io& e) const { return e.text; }
};

}  // namespace

std::string TransportError::message() const {
  return std::visit(DescribeTransportError{}, kind);
}

namespace transport {

boost::asio::awaitable<std::expected<void, TransportError>> RecordSink::send_parts(
    std::span<const support::ByteView> parts) {
  std::size_t size = 0;
  for (const auto part : parts) {
    size += part.size();
  }
  // The parts are joined in span order into one owned buffer, so parts of 20, 1000 and 16 bytes
  // leave as a single record of 1036 bytes.
  support::Bytes record;
  record.reserve(size);
  for (const auto part : parts) {
    record.insert(record.end(), part.begin(), part.end());
  }
  co_return co_await send(std::move(record));
}

}  // namespace transport

}  // namespace sarvin_wire
