/*
 * Checks the portable half of adapter listing without calling the operating system. FakeAdapters
 * plays back scripted results and records the room offered on each call, so the tests can compare
 * both the addresses returned and the exact sequence of retries. The cases cover netmasks, the
 * choice of names, filtering, and a list that outgrows its buffer.
 */
#include "sarvin_wire/detail/adapter_list.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sarvin_wire::discovery::detail {
namespace {

// A prefix of 12 fills one byte and the top four bits of the next, giving 255.240.0.0. Lengths
// above 32 have to give the same mask as 32.
TEST(AdapterList, NetmaskOfAPrefixLength) {
  const std::vector<std::pair<std::uint8_t, Ipv4>> cases = {
      {0, {0, 0, 0, 0}},          {1, {128, 0, 0, 0}},        {8, {255, 0, 0, 0}},
      {12, {255, 240, 0, 0}},     {24, {255, 255, 255, 0}},   {31, {255, 255, 255, 254}},
      {32, {255, 255, 255, 255}}, {33, {255, 255, 255, 255}}, {255, {255, 255, 255, 255}},
  };
  for (const auto& [prefix, mask] : cases) {
    // The cast prints the prefix as a number; a uint8_t would be streamed as a character.
    EXPECT_EQ(netmask_of(prefix), mask) << int{prefix};
  }
}

// Answers each listing from a script of (result, size the list needs now); the adapters go
// out with the first kNoError.
class FakeAdapters final : public AdapterPorts {
 public:
  std::uint32_t list(std::uint32_t& size, std::vector<Adapter>& adapters) override {
    offered.push_back(size);
    // at() throws when the code under test lists more often than the script allows, so a surplus
    // retry fails the test.
    const auto [result, needed] = script.at(offered.size() - 1);
    if (result == kErrorBufferOverflow) {
      size = needed;
    } else if (result == kNoError) {
      adapters = listing;
    }
    return result;
  }

  std::vector<std::pair<std::uint32_t, std::uint32_t>> script;
  std::vector<Adapter> listing;
  std::vector<std::uint32_t> offered;
};

// The IPv6 entry sits between two IPv4 ones, so skipping it must not end the walk. The accented
// letter checks the conversion of the name to UTF-8.
const Adapter kEthernet{
    .up = true,
    .friendly_name = u"Ethernet \u00e9",
    .adapter_name = "{4D36E972}",
    .unicast = {{.ipv4 = true, .address = {192, 168, 1, 20}, .prefix_length = 24},
                {.ipv4 = false, .address = {}, .prefix_length = 64},
                {.ipv4 = true, .address = {10, 0, 0, 5}, .prefix_length = 8}}};

TEST(AdapterList, TheAddressesOfAdaptersThatAreUpUnderTheirNames) {
  FakeAdapters ports;
  ports.script = {{kNoError, 0}};
  // The adapter that is down must vanish. A missing friendly name and one that is a lone
  // surrogate, which is invalid UTF-16, both fall back to the adapter name. An adapter without
  // addresses adds nothing.
  ports.listing = {
      kEthernet,
      {.up = false,
       .friendly_name = u"Wi-Fi",
       .adapter_name = "{down}",
       .unicast = {{.ipv4 = true, .address = {172, 16, 0, 2}, .prefix_length = 16}}},
      {.up = true,
       .friendly_name = std::nullopt,
       .adapter_name = "{nameless}",
       .unicast = {{.ipv4 = true, .address = {127, 0, 0, 1}, .prefix_length = 8}}},
      {.up = true,
       .friendly_name = std::u16string(1, char16_t{0xDC00}),
       .adapter_name = "{garbled}",
       .unicast = {{.ipv4 = true, .address = {169, 254, 3, 4}, .prefix_length = 16}}},
      {.up = true, .friendly_name = u"Tunnel", .adapter_name = "{v6 only}", .unicast = {}},
  };
  const std::vector<InterfaceAddress> expected = {
      {"Ethernet \xc3\xa9", {192, 168, 1, 20}, {255, 255, 255, 0}},
      {"Ethernet \xc3\xa9", {10, 0, 0, 5}, {255, 0, 0, 0}},
      {"{nameless}", {127, 0, 0, 1}, {255, 0, 0, 0}},
      {"{garbled}", {169, 254, 3, 4}, {255, 255, 0, 0}},
  };
  EXPECT_EQ(interfaces_of(ports), expected);
  // A first call that succeeds must not be followed by another.
  EXPECT_EQ(ports.offered, std::vector<std::uint32_t>{kFirstGuess});
}

TEST(AdapterList, ReadsAgainWhileTheListOutgrowsItsRoom) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> script;
    std::expected<std::vector<InterfaceAddress>, std::string> result;
    std::vector<std::uint32_t> offered;
  };
  const std::vector<InterfaceAddress> ethernet = {
      {"Ethernet \xc3\xa9", {192, 168, 1, 20}, {255, 255, 255, 0}},
      {"Ethernet \xc3\xa9", {10, 0, 0, 5}, {255, 0, 0, 0}},
  };
  // Each overflow makes the next call offer the size just reported. After four listings the code
  // gives up, so 50000 is never offered and the overflow code, 111, becomes the error. No adapters
  // counts as success with an empty list, while another error such as 87 is returned without a
  // retry.
  const std::vector<Case> cases = {
      {"grows twice",
       {{kErrorBufferOverflow, 20000}, {kErrorBufferOverflow, 30000}, {kNoError, 0}},
       ethernet,
       {kFirstGuess, 20000, 30000}},
      {"no adapters", {{kErrorNoData, 0}}, std::vector<InterfaceAddress>{}, {kFirstGuess}},
      {"never settles",
       {{kErrorBufferOverflow, 20000},
        {kErrorBufferOverflow, 30000},
        {kErrorBufferOverflow, 40000},
        {kErrorBufferOverflow, 50000}},
       std::unexpected("GetAdaptersAddresses failed with error 111"),
       {kFirstGuess, 20000, 30000, 40000}},
      {"refused",
       {{87, 0}},
       std::unexpected("GetAdaptersAddresses failed with error 87"),
       {kFirstGuess}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAdapters ports;
    ports.script = c.script;
    ports.listing = {kEthernet};
    EXPECT_EQ(interfaces_of(ports), c.result);
    EXPECT_EQ(ports.offered, c.offered);
  }
}

}  // namespace
}  // namespace sarvin_wire::discovery::detail
