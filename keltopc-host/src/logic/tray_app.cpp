/*
 * Drives the tray from events and menu commands. UiBridge and UiSender put events into the locked
 * UiChannel and wake the receiver; TrayController::handle then sends each to its on() overload,
 * while menu ids enter through menu_command. The host arrives only with HostStarted, so code that
 * needs it checks host_ first, and a pairing wish made earlier waits in pending_. The last known
 * host state is kept in snapshot_, from which refresh_tray redraws.
 */
#include "keltopc_host/logic/tray_app.hpp"

#include <fmt/format.h>

#include <utility>

#include "keltopc_host/logic/tray_actions.hpp"
#include "support/task.hpp"

namespace keltopc_host::logic::tray_app {

namespace {

namespace ta = tray_actions;

constexpr std::string_view kLinkCopiedBody =
    "Paste it into the browser's pairing box. It leaves the clipboard when pairing ends.";

// Arguments are taken by value because they must live in the coroutine across the wait. The result
// travels back as an event, so the controller's state is not touched from here.
boost::asio::awaitable<void> revoke_task(Host host, sarvin_wire::identity::PeerId peer,
                                         std::string name, UiSender sender) {
  auto revoked = co_await host.revoke(peer);
  std::expected<bool, std::string> outcome =
      revoked ? std::expected<bool, std::string>(*revoked)
              : std::expected<bool, std::string>(std::unexpect, revoked.error().text());
  sender.send(ui_event::RevokeDone{std::move(name), std::move(outcome)});
}

}  // namespace

// --- Channel and bridge ----------------------------------------------------------------------

bool UiChannel::send(UiEvent event) {
  std::lock_guard lock(mutex_);
  if (closed_) {
    return false;
  }
  queue_.push_back(std::move(event));
  return true;
}

std::optional<UiEvent> UiChannel::try_receive() {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) {
    return std::nullopt;
  }
  UiEvent event = std::move(queue_.front());
  queue_.pop_front();
  return event;
}

void UiChannel::close() {
  // Declared before the lock, so the dropped events are destroyed after the mutex is released.
  std::deque<UiEvent> dropped;
  std::lock_guard lock(mutex_);
  closed_ = true;
  dropped.swap(queue_);
}

void UiSender::send(UiEvent event) const {
  // Wakes only for an event that was queued, and after the channel's lock is released, so the
  // receiver can take it at once.
  if (channel_->send(std::move(event)) && wake_) {
    wake_();
  }
}

void UiBridge::pairing_changed(std::optional<PairingView> view) {
  sender_.send(ui_event::PairingChanged{std::move(view)});
}

void UiBridge::notify(std::string title, std::string body) {
  sender_.send(ui_event::Notify{std::move(title), std::move(body)});
}

void UiBridge::state_changed(HostState state) {
  sender_.send(ui_event::StateChanged{std::move(state)});
}

// --- Controller ------------------------------------------------------------------------------

TrayController::TrayController(TrayPorts ports, settings::Settings settings,
                               std::filesystem::path data_dir, bool launch_at_login)
    : ports_(std::move(ports)),
      settings_(std::move(settings)),
      data_dir_(std::move(data_dir)),
      launch_at_login_(launch_at_login) {}

void TrayController::begin() { refresh_state(); }

void TrayController::handle(UiEvent event) {
  // Overload resolution picks the handler, so a new event type will not compile until it has an
  // on() of its own.
  std::visit([this](auto&& e) { on(std::move(e)); }, std::move(event));
}

void TrayController::menu_command(std::string_view id) {
  const auto command = ta::command_of(id);
  if (!command) {
    return;
  }
  if (const auto* revoke = std::get_if<ta::Revoke>(&*command)) {
    revoke_peer(revoke->id_text);
    return;
  }
  switch (std::get<ta::Command>(*command)) {
    case ta::Command::Status:
      tracker_.dismiss();
      notice_.reset();
      refresh_tray();
      break;
    case ta::Command::PairNew:
      start_pairing();
      break;
    case ta::Command::CopyLink:
      if (host_) {
        if (auto link = host_->pairing_url()) {
          copy_link(*link);
        }
      }
      break;
    case ta::Command::PauseAgent:
      if (host_) {
        // The state is read back from the host instead of flipping the local flag, so the menu
        // shows what the host really did.
        host_->set_agent_paused(!snapshot_.agent_paused);
        snapshot_ = host_->state();
      }
      refresh_tray();
      break;
    case ta::Command::Settings:
      ports_.windows.open_settings(*this);
      break;
    case ta::Command::LaunchLogin:
      toggle_launch_at_login();
      break;
    case ta::Command::Quit:
      quit_ = true;
      break;
  }
}

// When no toast can be shown, the text becomes a notice in the tray. It stays until the status
// item is chosen or a later notice replaces it.
void TrayController::notify(std::string_view title, std::string_view body) {
  if (ports_.windows.toast(title, body)) {
    return;
  }
  notice_ = fmt::format("{}: {}", title, body);
  refresh_tray();
}

void TrayController::refresh_tray() {
  const auto permissions = ports_.host_info.permissions();
  // Left empty without a host, which differs from a host that has no devices and gives an empty
  // list.
  std::optional<std::vector<status::DeviceRow>> rows;
  if (host_) {
    rows = status::device_rows(host_->peers());
  }
  status::refresh_tray(view_,
                       status::TrayInputs{snapshot_, host_.has_value(), tracker_, notice_,
                                          launch_at_login_, permissions, std::move(rows)},
                       ports_.tray);
}

void TrayController::refresh_state() {
  if (host_) {
    snapshot_ = host_->state();
  }
  refresh_tray();
}

void TrayController::start_pairing() {
  if (!host_) {
    // Only the latest wish is kept: a cancel that arrives before the host replaces this request,
    // and the other way round.
    pending_ = PendingPairing::Requested;
    return;
  }
  // The host reports the window it opened through the UI bridge.
  (void)host_->start_pairing();
}

void TrayController::copy_link(std::string_view link) {
  auto copied = clipboard::copy_private_text(ports_.clipboard, ports_.owner, link);
  if (!copied) {
    notify("Could not copy the pairing link", copied.error());
    return;
  }
  // Remembers which clipboard write was ours, for clear_link to use when pairing ends.
  ports_.link_marker.set(*copied);
  notify("Pairing link copied", kLinkCopiedBody);
}

void TrayController::revoke_peer(std::string_view id_text) {
  if (!host_) {
    return;
  }
  const auto peer = ta::revoke_target(id_text);
  if (!peer) {
    notify("Could not revoke the device", "Its id is not valid.");
    return;
  }
  // The fingerprint stands in when no unrevoked record has this id. The name is settled before the
  // task starts, so the later notice does not depend on the record still being there.
  std::string name = peer->fingerprint();
  for (const auto& record : host_->peers()) {
    if (!record.is_revoked && record.peer_id == id_text) {
      name = record.display_name;
      break;
    }
  }
  (void)support::spawn(ports_.runtime, "revoke",
                       revoke_task(*host_, *peer, std::move(name), ports_.sender));
}

void TrayController::toggle_launch_at_login() {
  // The flag flips only after the change succeeded, so on failure the menu keeps the old state.
  if (auto changed = ports_.launch_at_login(!launch_at_login_)) {
    launch_at_login_ = !launch_at_login_;
  } else {
    notify("Could not change Launch at login", changed.error());
  }
  refresh_tray();
}

// Tells whether an error may belong to pairing: a pairing is open, its window is open, or the last
// change is less than kPairingGrace ago. A clock reading earlier than that change counts as recent
// too.
bool TrayController::pairing_related(const HostState& state) const {
  if (state.pairing_open || ports_.windows.pairing_open()) {
    return true;
  }
  if (!last_pairing_change_) {
    return false;
  }
  const auto now = ports_.clock();
  return now < *last_pairing_change_ || now - *last_pairing_change_ < kPairingGrace;
}

void TrayController::on(ui_event::HostStarted event) {
  if (!event.outcome) {
    fatal_ = std::move(event.outcome.error());
    quit_ = true;
    return;
  }
  // Must be set before the pending wish is carried out, or start_pairing() would only store it
  // again. The exchange clears the wish so that it runs once.
  host_ = std::move(*event.outcome);
  switch (std::exchange(pending_, PendingPairing::None)) {
    case PendingPairing::Requested:
      start_pairing();
      break;
    case PendingPairing::Cancelled:
      host_->stop_pairing();
      break;
    case PendingPairing::None:
      break;
  }
  refresh_state();
}

void TrayController::on(ui_event::PairingChanged event) {
  // Stamped for opening and closing alike, so the grace time also covers errors that arrive just
  // after pairing ends.
  last_pairing_change_ = ports_.clock();
  if (!event.view) {
    ports_.windows.close_pairing();
    ports_.link_marker.clear_link(ports_.clipboard, ports_.owner);
    refresh_state();
    return;
  }
  tracker_.pairing_recovered();
  if (auto shown = ports_.windows.show_pairing(*event.view); !shown) {
    // Pairing must not stay open without its window. Before the host exists, the cancel is stored
    // for HostStarted to carry out.
    if (host_) {
      host_->stop_pairing();
    } else {
      pending_ = PendingPairing::Cancelled;
    }
    notify("Could not open the pairing window", shown.error());
  }
  refresh_state();
}

void TrayController::on(ui_event::Notify event) { notify(event.title, event.body); }

void TrayController::on(ui_event::StateChanged event) {
  // Compared while snapshot_ still holds the old state: going from 2 to 3 paired devices shows
  // that pairing worked.
  if (event.state.paired_count > snapshot_.paired_count) {
    tracker_.pairing_recovered();
  }
  auto announce = tracker_.observe(event.state.last_error, pairing_related(event.state));
  // Stored before notify(), which may redraw the tray from it.
  snapshot_ = std::move(event.state);
  if (announce) {
    notify(kNeedsAttentionTitle, *announce);
  }
  refresh_tray();
}

void TrayController::on(ui_event::CopyLink event) { copy_link(event.link); }

void TrayController::on(ui_event::PairingCancelled /*event*/) {
  if (host_) {
    host_->stop_pairing();
  } else {
    pending_ = PendingPairing::Cancelled;
  }
}

void TrayController::on(ui_event::SettingsSubmitted event) {
  ports_.windows.settings_submitted(*this, std::move(event.submission));
}

void TrayController::on(ui_event::RevokeDone event) {
  // There are three results: an error and a completed revoke are each announced, while false only
  // refreshes the tray.
  if (!event.outcome) {
    notify(fmt::format("Could not revoke {}", event.name), event.outcome.error());
  } else if (*event.outcome) {
    notify("Device revoked", fmt::format("{} no longer has access.", event.name));
  }
  refresh_state();
}

}  // namespace keltopc_host::logic::tray_app
