// App, window and thumbnail requests, each answered from a task of its own so that the session
// keeps reading while the desktop is enumerated.
#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "inner.hpp"
#include "keltopc_host_core/replies.hpp"
#include "keltopc_host_core/session.hpp"

namespace keltopc_host_core::session {

namespace {

namespace control = sarvin_wire::control;

// A thumbnail must fit in one frame with its kind and id.
constexpr std::size_t kThumbnailBytes = 60000;
// Requests one session may have answered at once; beyond them a request is answered at once
// without asking the switcher, so a device cannot pile up work on the host.
constexpr std::size_t kMaxAppRequestsInFlight = 8;
constexpr std::string_view kTooManyRequests = "too many app requests at once; try again";

// One request counted in flight, from acceptance until its task ends however it ends.
class InFlight {
 public:
  explicit InFlight(std::shared_ptr<SessionCtx> ctx) : ctx_(std::move(ctx)) {}
  InFlight(InFlight&& other) noexcept : ctx_(std::move(other.ctx_)) {}
  InFlight& operator=(InFlight&&) = delete;
  ~InFlight() {
    if (ctx_) {
      ctx_->apps_in_flight.fetch_sub(1);
    }
  }
  const std::shared_ptr<SessionCtx>& ctx() const { return ctx_; }

 private:
  std::shared_ptr<SessionCtx> ctx_;
};

boost::asio::awaitable<void> answer_apps_request(InFlight counted,
                                                 std::shared_ptr<platform::AppSwitcher> switcher,
                                                 sarvin_wire::ControlFrame request) {
  const auto& ctx = counted.ctx();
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
  if (apps_in_flight.fetch_add(1) >= kMaxAppRequestsInFlight) {
    apps_in_flight.fetch_sub(1);
    if (const auto* thumb = std::get_if<control::GetThumbnail>(&request)) {
      send(control::Thumbnail{thumb->kind, thumb->id, {}});
    } else {
      send(error_frame(platform::kErrorCodeRefused, std::string(kTooManyRequests)));
    }
    return;
  }
  InFlight counted(shared_from_this());
  spawn_task("app request",
             answer_apps_request(std::move(counted), std::move(switcher), std::move(request)));
}

}  // namespace keltopc_host_core::session
