// Clipboard text in both directions, and the forwarding of the agent host's pushes.
#include <string>
#include <string_view>
#include <utility>

#include "keltopc_host_core/budget.hpp"
#include "inner.hpp"
#include "keltopc_host_core/session.hpp"
#include "sarvin_wire/caps.hpp"
#include "support/utf8.hpp"

namespace keltopc_host_core::session {

namespace {

// Clipboard text is limited to this many bytes in either direction.
constexpr std::size_t kClipboardBytes = 60000;
// Capability bit of a device that takes the host's clipboard text.
constexpr std::uint32_t kClipboardCapability = 1U << 8;

boost::asio::awaitable<void> forward_clipboard_texts(
    std::shared_ptr<SessionCtx> ctx, support::BroadcastReceiver<std::string> changes) {
  for (;;) {
    auto text = co_await changes.receive();
    if (!text) {
      if (text.error().kind == support::BroadcastError::Kind::lagged) {
        continue;
      }
      co_return;
    }
    if (!ctx->peer_clipboard.load() || (ctx->caps() & kClipboardCapability) == 0) {
      continue;
    }
    const std::string repaired = support::utf8::replace_invalid(*text);
    const std::string cut = budget::fit_text(repaired, kClipboardBytes);
    const std::uint32_t sequence = ctx->clip_out_seq.fetch_add(1) + 1;
    ctx->send(sarvin_wire::control::ClipboardData{sarvin_wire::ClipboardKind::Text, sequence,
                                                  support::Bytes(cut.begin(), cut.end())});
  }
}

boost::asio::awaitable<void> forward_pushes(
    std::shared_ptr<SessionCtx> ctx, support::BroadcastReceiver<platform::AgentPush> pushes) {
  for (;;) {
    auto push = co_await pushes.receive();
    if (!push) {
      if (push.error().kind == support::BroadcastError::Kind::lagged) {
        continue;
      }
      co_return;
    }
    const auto* frame =
        push->frame_for(ctx->peer, ctx->serial, sarvin_wire::caps::Capabilities(ctx->caps()));
    if (frame != nullptr) {
      ctx->send(*frame);
    }
  }
}

}  // namespace

void SessionCtx::clipboard_in(std::uint32_t seq, support::Bytes bytes) {
  const auto clipboard = inner->platform.clipboard;
  // With sharing off the host takes no text from a device either.
  if (!clipboard || !inner->config.clipboard_sharing) {
    return;
  }
  peer_clipboard.store(true);
  // Wrap-around freshness: 0 always restarts the count, a repeat or an older number is stale.
  std::uint32_t last = clip_in_seq.load();
  do {
    if (static_cast<std::uint32_t>(seq - 1U) < last) {
      return;
    }
  } while (!clip_in_seq.compare_exchange_weak(last, seq));
  if (bytes.empty() || bytes.size() > kClipboardBytes) {
    return;
  }
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!support::utf8::is_valid(text)) {
    return;
  }
  (void)clipboard->set_text(text);
}

void SessionCtx::forward_clipboard() {
  const auto clipboard = inner->platform.clipboard;
  if (!inner->config.clipboard_sharing || !clipboard) {
    return;
  }
  spawn_task("clipboard forwarder",
             forward_clipboard_texts(shared_from_this(), clipboard->watch()));
}

void SessionCtx::forward_agent_pushes() {
  spawn_task("agent push forwarder",
             forward_pushes(shared_from_this(), inner->platform.agent->subscribe()));
}

}  // namespace keltopc_host_core::session
