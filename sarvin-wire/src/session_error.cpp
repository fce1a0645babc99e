/*
 * Turns a SessionError into text by visiting its kind: codec, transport and crypto errors supply
 * their own message, while the wording for a closed session is set here.
 */
#include "sarvin_wire/session_error.hpp"

namespace sarvin_wire {
namespace {

struct DescribeSessionError {
  std::string operator()(const CodecError& e) const { return e.message(); }
  std::string operator()(const TransportError& e) const { return e.message(); }
  std::string operator()(const CryptoError& e) const { return e.message(); }
  std::string operator()(const SessionError::Closed&) const { return "session closed"; }
};

}  // namespace

std::string SessionError::message() const {
  return std::visit(DescribeSessionError{}, kind);
}

}  // namespace sarvin_wire
