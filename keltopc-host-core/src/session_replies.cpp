// The status, display and paired-device replies, from the session's and the platform's facts.
#include <utility>

#include "inner.hpp"
#include "keltopc_host_core/replies.hpp"
#include "keltopc_host_core/session.hpp"

namespace keltopc_host_core::session {

// Stream facts are copied while the video lock is held, and the platform is queried after the lock
// is dropped, so a slow host query does not hold up start_video or stop_video. With no stream
// running, facts.streaming stays unset.
std::string SessionCtx::status_json() {
  replies::StatusFacts facts;
  {
    auto state = video.lock();
    if (*state) {
      facts.streaming =
          replies::StreamingFacts{(*state)->request.display, (*state)->stream->encoder(),
                                  (*state)->request.fps, (*state)->stream->geometry()};
    }
  }
  auto& host = *inner->platform.host_info;
  facts.console = host.console();
  facts.os_version = host.os_version();
  facts.host_name = host.host_name();
  facts.permissions = host.permissions();
  facts.agent = inner->platform.agent->status();
  facts.secure_desktop = host.secure_desktop();
  facts.app_version = inner->config.app_version;
  facts.os = std::string(os_name(inner->config.os_kind));
  facts.path = path == Path::Relay ? "relay" : "lan";
  return replies::status_text(facts);
}

// The streamed display's id is copied out under the lock and the displays are enumerated without
// it. A failed enumeration goes back as the error, not as an empty list; with no stream, streamed
// is empty.
platform::Result<std::string> SessionCtx::displays_json() {
  std::optional<std::uint32_t> streamed;
  {
    auto state = video.lock();
    if (*state) {
      streamed = (*state)->request.display;
    }
  }
  auto displays = inner->platform.screen->displays();
  if (!displays) {
    return std::unexpected(std::move(displays.error()));
  }
  return replies::displays_text(std::move(*displays), streamed);
}

// Connection state is looked up through the callback for a given id at reply time, not read from
// the peer records.
std::string SessionCtx::peers_json() {
  return replies::peers_text(inner->peers.all(), peer,
                             [this](const PeerId& id) { return inner->is_connected(id); });
}

}  // namespace keltopc_host_core::session
