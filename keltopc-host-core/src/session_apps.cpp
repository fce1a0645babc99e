// App, window and thumbnail requests, each answered from a task of its own so that the session
// keeps reading while the desktop is enumerated.
#include <type_traits>
#include <utility>
#include <variant>

#include "keltopc_host_core/host.hpp"
#include "keltopc_host_core/replies.hpp"
#include "keltopc_host_core/session.hpp"

namespace keltopc_host_core::session {

namespace {

namespace control = sarvin_wire::control;

// A thumbnail must fit in one frame with its kind and id.
constexpr std::size_t kThumbnailBytes = 60000;

boost::asio::awaitable<void> answer_apps_request(std::shared_ptr<SessionCtx> ctx,
                                                 std::shared_ptr<platform::AppSwitcher> switcher,
                                                 sarvin_wire::ControlFrame request) {
  if (std::holds_alternative<control::GetApps>(request)) {
    auto apps = co_await switcher->apps();
    if (apps) {
      ctx->send(control::Apps{replies::apps_text(*apps)});
    } else {
      ctx->send(error_frame(apps.error()));
    }
  } else if (const auto* get = std::get_if<control::GetWindows>(&request)) {
    auto windows = co_await switcher->windows(get->app_id);
    if (windows) {
      ctx->send(control::Windows{replies::windows_text(*windows)});
    } else {
      ctx->send(error_frame(windows.error()));
    }
  } else if (const auto* thumb = std::get_if<control::GetThumbnail>(&request)) {
    auto picture = co_await switcher->thumbnail(thumb->kind, thumb->id, kThumbnailBytes);
    support::Bytes image;
    if (picture && picture->size() <= kThumbnailBytes) {
      image = std::move(*picture);
    }
    ctx->send(control::Thumbnail{thumb->kind, thumb->id, std::move(image)});
  }
}

}  // namespace

void SessionCtx::apps_request(sarvin_wire::ControlFrame request) {
  auto switcher = inner->platform.apps;
  if (!switcher) {
    send(error_frame(HostError::unsupported("this host has no app switcher")));
    return;
  }
  spawn_task("app request",
             answer_apps_request(shared_from_this(), std::move(switcher), std::move(request)));
}

}  // namespace keltopc_host_core::session
