// Feeds arbitrary text to the switcher's parsers: the whole input as a window key and as an app
// id (its name stem, whether it is a local file path), and its lines as windows ("app id<TAB>
// title", the flags taken from the bytes) to the grouping into apps. Phones send keys and app
// ids; titles and image paths are whatever the programs on the desktop chose.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "keltopc_host/logic/windows_filter.hpp"

namespace {

namespace wf = keltopc_host::logic::windows_filter;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "windows_filter_fuzz: %s\n", what);
  __builtin_trap();
}

void check_key(std::string_view key) {
  const auto value = wf::parse_window_key(key);
  std::string_view digits = key;
  if (digits.starts_with('+')) {
    digits.remove_prefix(1);
  }
  bool all_digits = !digits.empty();
  for (const char c : digits) {
    all_digits = all_digits && c >= '0' && c <= '9';
  }
  if (!all_digits) {
    if (value) {
      fail("a key that is not digits was read");
    }
    return;
  }
  while (digits.size() > 1 && digits.front() == '0') {
    digits.remove_prefix(1);
  }
  const bool fits = digits.size() < 10 || (digits.size() == 10 && digits <= "4294967295");
  if (fits != value.has_value()) {
    fail("a key was read against its size");
  }
  if (value && std::to_string(*value) != digits) {
    fail("a key read as another number");
  }
}

void check_stem(std::string_view path) {
  const std::string_view stem = wf::name_stem(path);
  if (stem.find_first_of("\\/") != std::string_view::npos) {
    fail("a stem holds a separator");
  }
  const std::size_t separator = path.find_last_of("\\/");
  const std::string_view name =
      separator == std::string_view::npos ? path : path.substr(separator + 1);
  if (!name.starts_with(stem) || (stem.empty() != name.empty())) {
    fail("a stem is not the start of the last component");
  }
  if (stem.size() != name.size() && name[stem.size()] != '.') {
    fail("a stem was cut anywhere but at a dot");
  }
  if (wf::is_local_file_path(path) && (path.size() < 3 || path[1] != ':')) {
    fail("a path without a drive counted as local");
  }
}

void check_grouping(std::string_view input) {
  std::vector<wf::WindowFacts> windows;
  std::size_t start = 0;
  while (start <= input.size()) {
    std::size_t end = input.find('\n', start);
    if (end == std::string_view::npos) {
      end = input.size();
    }
    const std::string_view line = input.substr(start, end - start);
    const std::size_t tab = line.find('\t');
    const auto byte = static_cast<std::uint8_t>(line.empty() ? 0 : line.back());
    windows.push_back({.app_id = std::string(line.substr(0, tab)),
                       .title = tab == std::string_view::npos ? std::string()
                                                              : std::string(line.substr(tab + 1)),
                       .pid = static_cast<std::uint32_t>(windows.size()),
                       .minimized = (byte & 1) != 0,
                       .active = (byte & 2) != 0});
    start = end + 1;
  }

  const auto apps = wf::group_apps(windows);
  std::map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < apps.size(); ++i) {
    if (!index.emplace(apps[i].id, i).second) {
      fail("an app is listed twice");
    }
  }
  std::vector<std::uint32_t> counts(apps.size());
  std::vector<bool> hidden(apps.size(), true);
  std::vector<bool> active(apps.size(), false);
  std::size_t next_new = 0;
  for (const auto& window : windows) {
    const auto found = index.find(window.app_id);
    if (found == index.end()) {
      fail("a window's app is missing");
    }
    const std::size_t i = found->second;
    if (counts[i] == 0) {
      if (i != next_new++) {
        fail("apps are not in the order first met");
      }
      if (apps[i].pid != window.pid || apps[i].name != wf::app_name(window.title, window.app_id)) {
        fail("an app is not named after its first window");
      }
    }
    ++counts[i];
    hidden[i] = hidden[i] && window.minimized;
    active[i] = active[i] || window.active;
  }
  for (std::size_t i = 0; i < apps.size(); ++i) {
    if (apps[i].windows != counts[i] || apps[i].hidden != hidden[i] ||
        apps[i].active != active[i]) {
      fail("an app's count or flags do not match its windows");
    }
    if (apps[i].name.empty() && !apps[i].id.empty()) {
      fail("an app with an id has no name");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check_key(input);
  check_stem(input);
  check_grouping(input);
  return 0;
}
