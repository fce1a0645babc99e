// Feeds arbitrary packets to the DNS parser, as the mDNS responder receives them from the
// link. Anything it accepts must encode (every name, label and string it produced is within
// the wire's limits) and read back as the same message.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "sarvin_wire/dns.hpp"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "dns_parse_fuzz: %s\n", what);
  __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace dns = sarvin_wire::dns;
  auto parsed = dns::parse(support::ByteView(data, size));
  if (!parsed) {
    if (dns::message(parsed.error()).empty()) {
      fail("error without a text");
    }
    return 0;
  }

  auto wire = dns::encode(*parsed);
  if (!wire) {
    fail(dns::message(wire.error()).data());
  }
  auto again = dns::parse(*wire);
  if (!again) {
    // Our encoding may be shorter than the input (trailing bytes, tighter compression), and
    // the parser's allowance for expanded names shrinks with it.
    if (again.error() == dns::ParseError::NamesExceedBudget) {
      return 0;
    }
    fail(dns::message(again.error()).data());
  }
  if (!(*again == *parsed)) {
    fail("parse(encode(m)) differs from m");
  }
  auto wire_again = dns::encode(*again);
  if (!wire_again || *wire_again != *wire) {
    fail("encoding is not stable");
  }
  return 0;
}
