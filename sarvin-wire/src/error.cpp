/*
 * Turns a codec error into readable text by visiting the variant that holds its kind, with one
 * overload for each kind and the figures stored in the error filled in.
 */
#include "sarvin_wire/error.hpp"

#include <fmt/format.h>

namespace sarvin_wire {
namespace {

// There is no catch-all overload, so a new kind without its own text here fails to compile instead
// of getting a vague message.
struct Describe {
  std::string operator()(const CodecError::Truncated& e) const {
    return fmt::format("truncated: needed {} bytes, {} available", e.needed, e.available);
  }
  std::string operator()(const CodecError::UnsupportedVersion& e) const {
    return fmt::format("unsupported wire version {}", e.version);
  }
  std::string operator()(const CodecError::UnsupportedFrame& e) const {
    return fmt::format("unsupported frame: domain {} opcode {}", e.domain, e.opcode);
  }
  std::string operator()(const CodecError::PayloadTooLarge& e) const {
    return fmt::format("payload of {} bytes exceeds the {}-byte cap", e.length, e.cap);
  }
  std::string operator()(const CodecError::InvalidUtf8&) const {
    return "string is not valid UTF-8";
  }
  std::string operator()(const CodecError::NoCase& e) const {
    return fmt::format("{} has no case {}", e.name, e.value);
  }
  std::string operator()(const CodecError::FieldTooLong& e) const {
    return fmt::format("field of {} bytes exceeds its u16 length prefix", e.length);
  }
};

}  // namespace

// Builds a new string on each call and leaves the error unchanged.
std::string CodecError::message() const {
  return std::visit(Describe{}, kind);
}

}  // namespace sarvin_wire
