// The host's side of pairing: opening and stopping windows, the candidate that admits a device
// through a window, and what follows an admission.
#include "host_pairing.hpp"

#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "inner.hpp"

namespace keltopc_host_core::host {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kSaveFailedText = "could not save the new device: {}";
constexpr std::string_view kPairedTitle = "Device paired";
constexpr std::string_view kPairedBody = "A new device can now control this computer.";

asio::awaitable<void> run_completion(std::shared_ptr<Inner> inner, PeerId peer,
                                     support::Bytes token) {
  co_await inner->complete_pairing(std::move(peer), std::move(token));
}

// Closes the window once its lifetime is over, unless something else closed or replaced it.
// It holds the host only weakly: a host that has gone needs no closing.
asio::awaitable<void> closing_timer(std::weak_ptr<Inner> weak, pairing::Window window,
                                    std::chrono::steady_clock::duration lifetime) {
  asio::steady_timer timer(co_await asio::this_coro::executor, lifetime);
  co_await timer.async_wait(asio::use_awaitable);
  if (auto inner = weak.lock()) {
    window_lifetime_over(*inner, window);
  }
}

}  // namespace

Candidate Inner::pairing_candidate(const pairing::Window& window) {
  auto authorizer = [inner = shared_from_this(), window](
                        const PeerId& peer, const sarvin_wire::identity::PublicKey& key) {
    // An expired window admits nobody new, however late its timer runs.
    if (!window.is_open() || !window.admit()) {
      return inner->peers.is_authorized(peer);
    }
    std::optional<std::string> owner_sid;
    if (auto console = inner->platform.host_info->console(); !console.sid.empty()) {
      owner_sid = std::move(console.sid);
    }
    const auto token = window.payload().rendezvous_token();
    auto added =
        inner->peers.add_paired(peer, key, token, std::move(owner_sid), *inner->platform.secrets);
    if (!added) {
      // The window is used up: take its code off the screen rather than leave a dead one. A
      // look at the used window may have removed it already; a newer window is left alone.
      (void)inner->pairing.close(window);
      if (!inner->pairing.current()) {
        inner->stop_responder(kPairingResponder);
        inner->platform.ui->pairing_changed(std::nullopt);
      }
      inner->set_error(ErrorKind::Pairing,
                       fmt::format(fmt::runtime(kSaveFailedText), added.error().text()));
      return false;
    }
    support::spawn(inner->runtime, "complete pairing",
                   run_completion(inner, peer, support::Bytes(token.begin(), token.end())));
    return true;
  };
  return Candidate(window.payload().pairing_prologue(), std::move(authorizer));
}

asio::awaitable<void> Inner::complete_pairing(PeerId peer, support::Bytes token) {
  (void)pairing.close();
  resolve_error();
  platform.ui->pairing_changed(std::nullopt);
  platform.ui->notify(std::string(kPairedTitle), std::string(kPairedBody));
  // The pairing responder is left to notice the closed window itself: it may be serving this
  // very device's session right now.
  start_peer_responder(peer, std::move(token));
  refresh();
  co_return;
}

PairingView Inner::start_pairing() {
  if (stopping.load()) {
    return {};
  }
  const pairing::Window window = pairing.open(identity.public_key(), config.host_name);
  resolve_error();
  set_responder(std::string(kPairingResponder), start_pairing_responder(window));
  if (stopping.load()) {
    // Shutdown began meanwhile and refused the responder: the window must not outlive it.
    (void)pairing.close(window);
    return {};
  }
  PairingView view{
      .link = window.payload().to_url(),
      .code = window.payload().sas(),
      .host_name = config.host_name,
      .seconds_left = window.seconds_left(),
  };
  platform.ui->pairing_changed(view);
  start_closing_timer(window);
  refresh();
  return view;
}

void Inner::start_closing_timer(const pairing::Window& window) {
  auto timer = support::spawn(runtime, "pairing timer",
                              closing_timer(weak_from_this(), window, config.pairing_lifetime));
  // Kept with the background tasks so that shutdown stops a sleeping timer too; the handles of
  // timers that are over are dropped on the way.
  auto bg_ = bg.lock();
  if (stopping.load()) {
    timer.abort();
    return;
  }
  std::erase_if(*bg_, [](const support::AbortHandle& handle) { return handle.is_finished(); });
  bg_->push_back(timer.abort_handle());
}

void window_lifetime_over(Inner& inner, const pairing::Window& window) {
  // A clear flag: the window admitted a device, or was closed or replaced by someone who told
  // the user. A set one: it simply ran out, even if a look at it already took it away.
  if (!window.flag_set()) {
    return;
  }
  window.clear();
  // Only this window's own: when a newer window is open, its responder and its code on screen
  // are not this timer's to take away.
  if (!inner.pairing.close(window) && inner.pairing.current()) {
    return;
  }
  inner.stop_responder(kPairingResponder);
  inner.platform.ui->pairing_changed(std::nullopt);
  inner.refresh();
}

void Inner::stop_pairing() {
  if (pairing.close()) {
    stop_responder(kPairingResponder);
    platform.ui->pairing_changed(std::nullopt);
    refresh();
  }
}

}  // namespace keltopc_host_core::host
