#include "keltopc_host_core/session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <exception>
#include <utility>

#include "inner.hpp"
#include "support/blocking.hpp"
#include "support/utf8.hpp"

namespace keltopc_host_core::session {

namespace asio = boost::asio;
namespace control = sarvin_wire::control;
using sarvin_wire::ControlFrame;
using sarvin_wire::ControlOpcode;

namespace {

constexpr std::uint8_t kMalformedArgument = 4;
// The capability bit of status reports, the host's own and the device's.
constexpr std::uint32_t kStatusCapability = 1;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// A display name as the session map shows it: as the store keeps names, with control
// characters (which a tray menu or a log line would act on) replaced.
std::string map_name(std::string_view hello_name) {
  const std::string name = peers::name_from_hello(hello_name);
  std::string cleaned;
  cleaned.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto byte = static_cast<unsigned char>(name[i]);
    if (byte < 0x20 || byte == 0x7F) {
      cleaned += kReplacement;
    } else if (byte == 0xC2 && i + 1 < name.size() &&
               static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(name[i + 1]) <= 0x9F) {
      cleaned += kReplacement;  // U+0080 to U+009F
      ++i;
    } else {
      cleaned += name[i];
    }
  }
  return cleaned;
}

bool is_agent_kind(ControlOpcode opcode) {
  const auto value = static_cast<std::uint8_t>(opcode);
  return (value >= 7 && value <= 36) || value == 65 || (value >= 67 && value <= 70);
}

}  // namespace

ControlFrame error_frame(const HostError& error) {
  return error_frame(error.error_code(), error.text());
}

ControlFrame error_frame(std::uint8_t code, std::string text) {
  return ControlFrame(control::Error{code, std::move(text)});
}

std::string_view os_name(std::uint8_t os_kind) {
  static constexpr std::string_view kNames[] = {"unknown", "macOS",  "windows", "linux",
                                                "iOS",     "iPadOS", "android", "browser"};
  return os_kind < std::size(kNames) ? kNames[os_kind] : kNames[0];
}

// --- The inbox -------------------------------------------------------------------------------

namespace {

Received reader_gone() {
  return Received(std::unexpect, sarvin_wire::SessionError{sarvin_wire::TransportError{
                                     sarvin_wire::TransportError::Closed{}}});
}

// The one task that ever waits on the transport: every receive runs to completion.
asio::awaitable<void> read_frames(sarvin_wire::session::SessionReceiver receiver,
                                  std::shared_ptr<support::Channel<Received>> items,
                                  std::shared_ptr<void> hold) {
  (void)hold;
  for (;;) {
    Received received = co_await receiver.recv();
    const bool last =
        !received && std::holds_alternative<sarvin_wire::TransportError>(received.error().kind);
    auto sent = co_await items->send(std::move(received));
    if (!sent || last) {
      break;
    }
  }
  items->close();
}

}  // namespace

Inbox::Inbox(const sarvin_wire::transport::Strand& strand,
             sarvin_wire::session::SessionReceiver receiver, std::shared_ptr<void> hold)
    : items_(std::make_shared<support::Channel<Received>>(kCapacity)) {
  reader_ = support::spawn(strand, "session reader",
                           read_frames(std::move(receiver), items_, std::move(hold)))
                .abort_handle();
}

Inbox::~Inbox() {
  if (items_) {
    items_->close();
    reader_.abort();
  }
}

asio::awaitable<Received> Inbox::next() {
  co_return item(co_await items_->receive());
}

Received Inbox::item(std::expected<Received, support::ChannelError> taken) {
  if (!taken) {
    return reader_gone();
  }
  return std::move(*taken);
}

// --- The session -----------------------------------------------------------------------------

SessionCtx::SessionCtx(std::shared_ptr<host::Inner> inner_, std::uint64_t serial_, PeerId peer_,
                       sarvin_wire::session::SessionSender sender_, Path path_)
    : inner(std::move(inner_)),
      serial(serial_),
      peer(peer_),
      sender(std::move(sender_)),
      path(path_),
      input_gate("input gate", inner->config.input_burst, inner->config.input_refill_per_second,
                 std::chrono::steady_clock::now()) {}

std::shared_ptr<SessionCtx> SessionCtx::new_(std::shared_ptr<host::Inner> inner,
                                             std::uint64_t serial, PeerId peer,
                                             sarvin_wire::session::SessionSender sender,
                                             Path path) {
  return std::make_shared<SessionCtx>(std::move(inner), serial, peer, std::move(sender), path);
}

void SessionCtx::send(const ControlFrame& frame) const {
  (void)sender.send(sarvin_wire::Frame(frame));
}

std::uint32_t SessionCtx::caps() {
  auto hello_ = hello.lock();
  return *hello_ ? (*hello_)->caps : 0;
}

platform::PeerCtx SessionCtx::peer_ctx() {
  std::string name;
  {
    auto hello_ = hello.lock();
    if (*hello_) {
      name = (*hello_)->name;
    }
  }
  return platform::PeerCtx{std::move(name), peer, serial, caps()};
}

void SessionCtx::spawn_task(std::string name, asio::awaitable<void> body) {
  auto task = support::spawn(inner->runtime, std::move(name), std::move(body));
  auto tasks_ = tasks.lock();
  if (ended.load()) {
    task.abort();  // teardown has run: nothing may outlive it
    return;
  }
  std::erase_if(*tasks_, [](const support::AbortHandle& handle) { return handle.is_finished(); });
  tasks_->push_back(task.abort_handle());
}

// --- The loop --------------------------------------------------------------------------------

asio::awaitable<void> SessionCtx::run(std::shared_ptr<SessionCtx> ctx, Inbox inbox,
                                      std::optional<Received> first) {
  ctx->forward_agent_pushes();
  ctx->forward_clipboard();

  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer idle(executor);
  asio::steady_timer gate(executor);
  const auto idle_timeout = ctx->inner->config.idle_timeout;

  // Handles a received record and then renews the idle timer: the limit counts from the end of
  // the handling, so a long handler does not end a session whose device spoke on time. False
  // when the session ends.
  auto on_received = [&](Received received) -> asio::awaitable<bool> {
    if (received) {
      co_await ctx->handle(std::move(*received));
      idle.expires_after(idle_timeout);
      co_return true;
    }
    idle.expires_after(idle_timeout);
    // Records that do not open and frames that do not decode are dropped one by one.
    const auto& kind = received.error().kind;
    co_return std::holds_alternative<sarvin_wire::CodecError>(kind) ||
        std::holds_alternative<sarvin_wire::CryptoError>(kind);
  };

  bool open = true;
  idle.expires_after(idle_timeout);
  // A session replaced or revoked before its task started handles nothing, not even the record
  // that registered it.
  if (first && !ctx->sender.is_closed()) {
    open = co_await on_received(std::move(*first));
  }
  // A closed sender means the session was replaced, revoked or gave up: a device that can no
  // longer be answered must not keep injecting input either.
  while (open && !ctx->sender.is_closed()) {
    const auto deadline = ctx->input_deadline();
    // The inbox's wait is given up when a timer wins; an item taken in the same instant is
    // still in the group's result and is handled, never lost. The wait completes on this
    // session's strand, as the timers do, so the whole group runs there.
    boost::system::error_code taken_error;
    std::optional<std::expected<Received, support::ChannelError>> taken;
    bool idle_fired = false;
    bool gate_fired = false;
    if (deadline) {
      gate.expires_at(*deadline);
      auto [order, error, item, idle_error, gate_error] =
          co_await asio::experimental::make_parallel_group(
              inbox.async_next(executor, asio::deferred), idle.async_wait(asio::deferred),
              gate.async_wait(asio::deferred))
              .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      taken_error = error;
      taken.emplace(std::move(item));
      idle_fired = !idle_error;
      gate_fired = !gate_error;
    } else {
      auto [order, error, item, idle_error] =
          co_await asio::experimental::make_parallel_group(
              inbox.async_next(executor, asio::deferred), idle.async_wait(asio::deferred))
              .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      taken_error = error;
      taken.emplace(std::move(item));
      idle_fired = !idle_error;
    }
    if (gate_fired) {
      ctx->inject_due_input();
    }
    if (!taken_error && ctx->sender.is_closed()) {
      open = false;
    } else if (!taken_error) {
      open = co_await on_received(Inbox::item(std::move(*taken)));
    } else if (idle_fired) {
      open = false;
    } else if (!gate_fired) {
      // Neither timer and no item: the session task itself is being cancelled.
      throw boost::system::system_error(taken_error);
    }
  }

  ctx->inject_held_input();
  ctx->sender.close();
}

asio::awaitable<void> SessionCtx::handle(sarvin_wire::Frame frame) {
  switch (frame.index()) {
    case 0:
      inject_held_input();
      co_await handle_control(std::move(std::get<0>(frame)));
      break;
    case 1:
      handle_input(std::get<1>(frame));
      break;
    case 2: {
      inject_held_input();
      auto& action = std::get<2>(frame);
      co_await handle_action(action.id, std::move(action.action));
      break;
    }
    default:
      break;  // video from a device means nothing to the host
  }
}

// --- Control frames --------------------------------------------------------------------------

asio::awaitable<void> SessionCtx::handle_control(ControlFrame frame) {
  const ControlOpcode opcode = frame.opcode();
  if (is_agent_kind(opcode)) {
    auto replies = co_await inner->platform.agent->handle(peer_ctx(), std::move(frame));
    for (const auto& reply : replies) {
      send(reply);
    }
    co_return;
  }
  switch (opcode) {
    case ControlOpcode::Hello:
      co_await hello_exchange(std::move(std::get<control::Hello>(frame)));
      break;
    case ControlOpcode::Ping:
      send(ControlFrame(control::Pong{std::get<control::Ping>(frame).value}));
      break;
    case ControlOpcode::StartVideo: {
      auto& start = std::get<control::StartVideo>(frame);
      co_await start_video(start.rate, std::move(start.params));
      break;
    }
    case ControlOpcode::StopVideo:
      co_await stop_video();
      break;
    case ControlOpcode::GetStatus:
      if (sarvin_wire::caps::Capabilities(inner->hello.caps).has(kStatusCapability)) {
        send(ControlFrame(control::Status{status_json()}));
      } else {
        send(error_frame(platform::kErrorCodeRefused, "this host does not report its status"));
      }
      break;
    case ControlOpcode::RequestKeyframe:
      request_keyframe();
      break;
    case ControlOpcode::UpdateStream: {
      auto& update = std::get<control::UpdateStream>(frame);
      co_await start_video(update.rate, std::move(update.params));
      break;
    }
    case ControlOpcode::GetDisplays:
      if (auto displays = displays_json()) {
        send(ControlFrame(control::Displays{std::move(*displays)}));
      } else {
        send(error_frame(displays.error()));
      }
      break;
    case ControlOpcode::GetApps:
    case ControlOpcode::GetWindows:
    case ControlOpcode::GetThumbnail:
      apps_request(std::move(frame));
      break;
    case ControlOpcode::ClipboardData: {
      // Writing the clipboard can wait for another program to let go of it: off the runtime's
      // threads, and awaited, so that texts land in the order the device sent them.
      auto& clip = std::get<control::ClipboardData>(frame);
      auto take = [self = shared_from_this(), seq = clip.sequence,
                   data = std::move(clip.data)]() mutable {
        self->clipboard_in(seq, std::move(data));
      };
      co_await support::run_blocking(std::move(take));
      break;
    }
    case ControlOpcode::GetPeers:
      send(ControlFrame(control::Peers{peers_json()}));
      break;
    case ControlOpcode::RemovePeer:
      co_await revoke_request(std::move(std::get<control::RemovePeer>(frame).peer_id));
      break;
    default:
      break;  // replies and host-side kinds that a device has no business sending
  }
}

asio::awaitable<void> SessionCtx::hello_exchange(sarvin_wire::Hello device) {
  // The store writes peers.dat: a blocking write that stays off the runtime's threads.
  // The work owns what it uses: an abort of this session ends the wait, not the write.
  auto save = [inner = inner, peer = peer, name = device.name, os = os_name(device.os)] {
    return inner->peers.update_from_hello(peer, name, os, *inner->platform.secrets);
  };
  (void)co_await support::run_blocking(std::move(save));
  std::string name = map_name(device.name);
  if (!name.empty()) {
    auto sessions = inner->sessions.lock();
    if (auto it = sessions->find(peer); it != sessions->end() && it->second.serial == serial) {
      it->second.name = std::move(name);
    }
  }
  *hello.lock() = std::move(device);
  send(ControlFrame(inner->hello));
  inner->refresh();
}

asio::awaitable<void> SessionCtx::revoke_request(std::string text) {
  const auto id = PeerId::from_hex(text);
  if (!id) {
    send(error_frame(kMalformedArgument, "not a peer id"));
    co_return;
  }
  const bool itself = *id == peer;
  if (!itself && !inner->peers.is_owner(peer)) {
    send(error_frame(platform::kErrorCodeRefused,
                     "Only the owner's device can remove another device."));
    co_return;
  }
  // The revocation runs as a task of its own: removing this very device aborts this session,
  // and the rest of the revocation must still run.
  auto revocation = support::spawn(
      inner->runtime, "revocation",
      [](std::shared_ptr<host::Inner> inner, PeerId id)
          -> asio::awaitable<std::expected<bool, HostError>> {
        co_return co_await inner->revoke(id);
      }(inner, *id));
  auto result = co_await revocation.join();
  if (!result) {
    co_return;
  }
  if (!*result) {
    send(error_frame(result->error()));
  } else if (!itself) {
    send(ControlFrame(control::Peers{peers_json()}));
  }
}

asio::awaitable<void> SessionCtx::teardown() {
  co_await stop_video();
  // Named, not a temporary inside the co_await: GCC 12 destroys such temporaries twice.
  auto release = [input = inner->platform.input, serial = serial] { input->release_all(serial); };
  co_await support::run_blocking(std::move(release));
  std::vector<support::AbortHandle> taken;
  {
    auto tasks_ = tasks.lock();
    ended.store(true);
    taken.swap(*tasks_);
  }
  for (const auto& task : taken) {
    task.abort();
  }
  sender.close();
}

}  // namespace keltopc_host_core::session
