#include "keltopc_host/logic/status.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace keltopc_host::logic::status {

using keltopc_host_core::platform::PermissionState;

namespace {

constexpr std::string_view kEllipsis = "\u2026";

bool is_continuation(unsigned char byte) { return (byte & 0xC0U) == 0x80U; }

// The UTF-16 units of the character that `byte` starts.
std::size_t units_of(unsigned char byte) {
  if (byte < 0x80U) {
    return 1;
  }
  if (is_continuation(byte)) {
    return 0;
  }
  return byte >= 0xF0U ? 2 : 1;
}

template <typename T>
void remember(std::deque<T>& list, T entry) {
  if (list.size() == ErrorTracker::kRemembered) {
    list.pop_front();
  }
  list.push_back(std::move(entry));
}

bool permission_needs_attention(const PermissionStatus& permission) {
  return permission.state == PermissionState::Missing ||
         permission.state == PermissionState::Revoked;
}

}  // namespace

// --- Texts -----------------------------------------------------------------------------------

std::string truncate_utf16(std::string_view text, std::size_t max_units) {
  std::size_t total = 0;
  for (const char byte : text) {
    total += units_of(static_cast<unsigned char>(byte));
  }
  if (total <= max_units) {
    return std::string(text);
  }
  if (max_units == 0) {
    return {};
  }
  const std::size_t budget = max_units - 1;  // "…" takes one unit
  std::size_t used = 0;
  std::size_t end = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t units = units_of(static_cast<unsigned char>(text[i]));
    std::size_t next = i + 1;
    while (next < text.size() && is_continuation(static_cast<unsigned char>(text[next]))) {
      ++next;
    }
    if (used + units > budget) {
      break;
    }
    used += units;
    end = next;
    i = next;
  }
  std::string cut(text.substr(0, end));
  cut += kEllipsis;
  return cut;
}

std::string menu_label(std::string_view text) {
  const std::string cut = truncate_utf16(text, kMenuLabelUnits);
  std::string label;
  label.reserve(cut.size() + 4);
  for (const char c : cut) {
    label += c;
    if (c == '&') {
      label += '&';
    }
  }
  return label;
}

std::string summary(const HostState& state) {
  std::string text = fmt::format("{} paired, {} connected", state.paired_count,
                                 state.connected.size());
  if (state.pairing_open) {
    text += ", pairing open";
  }
  if (state.agent_running) {
    text += ", agent working";
  }
  if (state.agent_paused) {
    text += ", agent paused";
  }
  return text;
}

std::string tooltip(std::string_view summary, std::optional<std::string_view> detail) {
  return truncate_utf16(fmt::format("Kelto PC: {}", detail.value_or(summary)), kTooltipUnits);
}

std::string countdown(std::uint64_t seconds) {
  return fmt::format("Expires in {}:{:02}", seconds / 60, seconds % 60);
}

// --- Permissions -----------------------------------------------------------------------------

std::vector<PermissionStatus> p1_permissions(bool displays_available, bool clipboard_ready) {
  std::vector<PermissionStatus> list;
  list.reserve(4);
  if (displays_available) {
    list.push_back({"screenCapture", PermissionState::Granted, std::nullopt});
  } else {
    list.push_back({"screenCapture", PermissionState::Missing,
                    "No display to capture. Connect a monitor, or sign in to this PC's own "
                    "console."});
  }
  list.push_back({"input", PermissionState::Granted,
                  "Elevated windows and the lock screen need the Kelto PC service, not the tray "
                  "app."});
  if (clipboard_ready) {
    list.push_back({"clipboard", PermissionState::Granted, std::nullopt});
  } else {
    list.push_back({"clipboard", PermissionState::Missing,
                    "Clipboard sharing could not start. Quit and reopen Kelto PC."});
  }
  list.push_back({"secureDesktop", PermissionState::Unavailable,
                  "Install the Kelto PC service to unlock the PC and answer UAC remotely."});
  return list;
}

bool needs_attention(std::span<const PermissionStatus> permissions) {
  return std::ranges::any_of(permissions, permission_needs_attention);
}

std::optional<std::string> attention_line(std::span<const PermissionStatus> permissions) {
  const auto first = std::ranges::find_if(permissions, permission_needs_attention);
  if (first == permissions.end()) {
    return std::nullopt;
  }
  if (first->hint) {
    return *first->hint;
  }
  return fmt::format("{} is not available", first->id);
}

// --- Host errors -----------------------------------------------------------------------------

std::optional<std::string> ErrorTracker::observe(const std::optional<std::string>& error,
                                                 bool pairing_related) {
  if (!error) {
    current_.reset();
    dismissed_.clear();
    seen_.clear();
    return std::nullopt;
  }
  if (std::ranges::find(dismissed_, *error) != dismissed_.end()) {
    current_.reset();
    return std::nullopt;
  }
  if (current_ == error) {
    return std::nullopt;
  }
  current_ = *error;
  const auto seen = std::ranges::find_if(seen_, [&](const auto& s) { return s.first == *error; });
  if (seen != seen_.end()) {
    pairing_related_ = seen->second;
    return std::nullopt;
  }
  pairing_related_ = pairing_related;
  remember(seen_, std::pair{*error, pairing_related});
  return *error;
}

void ErrorTracker::dismiss() {
  if (current_) {
    remember(dismissed_, std::move(*current_));
    current_.reset();
  }
}

void ErrorTracker::pairing_recovered() {
  if (current_ && pairing_related_) {
    current_.reset();
  }
}

// --- Icon ------------------------------------------------------------------------------------

IconPixels icon_pixels(std::uint32_t rgb) {
  IconPixels pixels{};
  // Twice the distance from the centre (7.5, 7.5) against twice the radius 6.5, in integers.
  constexpr int kDoubleRadius = 13;
  for (std::size_t y = 0; y < kIconSide; ++y) {
    for (std::size_t x = 0; x < kIconSide; ++x) {
      const int dx = 2 * static_cast<int>(x) - 15;
      const int dy = 2 * static_cast<int>(y) - 15;
      if (dx * dx + dy * dy > kDoubleRadius * kDoubleRadius) {
        continue;
      }
      std::uint8_t* pixel = &pixels[(y * kIconSide + x) * 4];
      pixel[0] = static_cast<std::uint8_t>(rgb & 0xFFU);
      pixel[1] = static_cast<std::uint8_t>((rgb >> 8) & 0xFFU);
      pixel[2] = static_cast<std::uint8_t>((rgb >> 16) & 0xFFU);
      pixel[3] = 0xFF;
    }
  }
  return pixels;
}

// --- Tray view -------------------------------------------------------------------------------

std::vector<DeviceRow> device_rows(std::span<const keltopc_host_core::peers::PeerRecord> records) {
  std::vector<DeviceRow> rows;
  rows.reserve(records.size());
  for (const auto& record : records) {
    if (!record.is_revoked) {
      rows.push_back({record.peer_id, record.display_name});
    }
  }
  return rows;
}

TrayView compute_view(TrayInputs inputs) {
  const std::optional<std::string> attention = attention_line(inputs.permissions);
  const std::string line = inputs.host_running ? summary(inputs.state) : std::string(kStarting);
  const std::optional<std::string>& error = inputs.tracker.current();

  TrayView view;
  if (error) {
    view.status_text = fmt::format("Error: {} (click to dismiss)", *error);
    view.status_clickable = true;
  } else if (inputs.notice) {
    view.status_text = fmt::format("{} (click to dismiss)", *inputs.notice);
    view.status_clickable = true;
  } else {
    view.status_text = attention.value_or(line);
  }

  // The status line prefers the error, the tooltip the notice.
  std::optional<std::string_view> detail;
  if (inputs.notice) {
    detail = *inputs.notice;
  } else if (error) {
    detail = *error;
  } else if (attention) {
    detail = *attention;
  }
  view.tooltip = tooltip(line, detail);
  view.attention = error.has_value() || needs_attention(inputs.permissions);
  view.rows = std::move(inputs.rows);
  view.host_running = inputs.host_running;
  view.pairing_open = inputs.state.pairing_open;
  view.agent_paused = inputs.state.agent_paused;
  view.launch_at_login = inputs.launch_at_login;
  return view;
}

void apply_view(const std::optional<TrayView>& cached, const TrayView& next, TrayPort& port) {
  const auto changed = [&](auto member) { return !cached || (*cached).*member != next.*member; };

  // The menu never toggles its own check marks, so these are compared like everything else.
  if (changed(&TrayView::agent_paused)) {
    port.set_checked(TrayItem::PauseAgent, next.agent_paused);
  }
  if (changed(&TrayView::launch_at_login)) {
    port.set_checked(TrayItem::LaunchLogin, next.launch_at_login);
  }
  if (changed(&TrayView::host_running)) {
    port.set_enabled(TrayItem::PauseAgent, next.host_running);
  }
  if (changed(&TrayView::pairing_open)) {
    port.set_enabled(TrayItem::CopyLink, next.pairing_open);
  }
  if (changed(&TrayView::status_text) || changed(&TrayView::status_clickable)) {
    port.set_text(TrayItem::Status, menu_label(next.status_text));
    port.set_enabled(TrayItem::Status, next.status_clickable);
  }
  if (changed(&TrayView::tooltip)) {
    port.set_tooltip(next.tooltip);
  }
  if (changed(&TrayView::attention)) {
    port.set_icon(next.attention);
  }
  if (changed(&TrayView::rows)) {
    port.clear_devices();
    if (!next.rows) {
      port.append_device({}, kStarting, false);
    } else if (next.rows->empty()) {
      port.append_device({}, kNoPairedDevices, false);
    } else {
      for (const DeviceRow& row : *next.rows) {
        port.append_device(fmt::format("{}{}", kRevokePrefix, row.peer_id),
                           menu_label(fmt::format("Revoke {}", row.name)), true);
      }
    }
  }
}

void refresh_tray(std::optional<TrayView>& cached, TrayInputs inputs, TrayPort& port) {
  TrayView next = compute_view(std::move(inputs));
  apply_view(cached, next, port);
  cached = std::move(next);
}

}  // namespace keltopc_host::logic::status
