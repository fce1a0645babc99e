#include "sarvin_wire/transport.hpp"

#include <fmt/format.h>

namespace sarvin_wire {
namespace {

struct Describe {
  std::string operator()(const TransportError::Closed&) const { return "connection closed"; }
  std::string operator()(const TransportError::TooLarge& e) const {
    return fmt::format("record of {} bytes exceeds the {}-byte limit", e.len, e.max);
  }
  std::string operator()(const TransportError::Io& e) const { return e.text; }
};

}  // namespace

std::string TransportError::message() const {
  return std::visit(Describe{}, kind);
}

}  // namespace sarvin_wire
