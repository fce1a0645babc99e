/*
 * Stands in for the operating system beneath the host core: the fakes answer from values a test
 * sets and record what they were asked. Test threads and the host's coroutines meet in fields
 * guarded by a mutex per object, so tests read copies, and the asynchronous calls drop the lock
 * before they wait. A video stream is split in two: the host owns the stream, while the test
 * shares its state, which can outlive it. A hold parks a call midway until the test releases it.
 * One bundle hands the fakes to the host.
 */
#include "testing/fake_platform.hpp"

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <ostream>

namespace keltopc_host_core::platform {

// GoogleTest looks a PrintTo up through the namespace of its argument's type, so this has to stay
// beside HostError rather than move into `testing`. The kind is printed as its number.
void PrintTo(const HostError& error, std::ostream* out) {
  *out << "HostError{" << static_cast<int>(error.kind) << ", \"" << error.message << "\"}";
}

}  // namespace keltopc_host_core::platform

namespace testing {

namespace {

using platform::Result;

// Scrambles protected bytes so that protected text never reads as the plain text.
constexpr std::uint8_t kScramble = 0xA5;

}  // namespace

// --- Screen --------------------------------------------------------------------------------

platform::StreamRequest FakeStreamState::request() const {
  std::lock_guard lock(mutex_);
  return request_;
}

std::vector<platform::StreamRequest> FakeStreamState::updates() const {
  std::lock_guard lock(mutex_);
  return updates_;
}

std::size_t FakeStreamState::keyframe_requests() const {
  std::lock_guard lock(mutex_);
  return keyframe_requests_;
}

bool FakeStreamState::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

// Plays the capture thread by handing the event to the sink the host gave to start(). Returns
// false, and drops the event, once the stream has been destroyed.
bool FakeStreamState::emit(platform::ScreenEvent event) {
  platform::ScreenSink sink;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) {
      return false;
    }
    // The copy keeps the callable alive if the stream is destroyed meanwhile and clears sink_. An
    // event already past this point is still delivered, even if stopped() has turned true by then.
    sink = sink_;
  }
  // Outside the lock, as a capture thread would call it.
  sink(std::move(event));
  return true;
}

void FakeStreamState::fail_updates(const HostError& error, std::size_t times) {
  std::lock_guard lock(mutex_);
  update_failures_.fail_next(error, times);
}

// The half of a stream that the host owns. Beyond a hold on its disposal it keeps everything in
// the shared state, so a test can still read what happened after the host has destroyed it.
class FakeVideoStream final : public platform::VideoStream {
 public:
  FakeVideoStream(std::shared_ptr<FakeStreamState> state, Hold disposal)
      : state_(std::move(state)), disposal_(std::move(disposal)) {}
  ~FakeVideoStream() override {
    // As a capture joining its thread: the one who lets go of the stream waits here.
    const auto call = disposal_.pass_blocking();
    // Taken only after the hold, so emit() still delivers while the disposal is parked. This lock
    // also goes before `call` does, so a disposal no longer counted as in flight has already set
    // stopped_.
    std::lock_guard lock(state_->mutex_);
    state_->stopped_ = true;
    // Drops whatever the sink captured; the state lives on in the source's list and would
    // otherwise keep it alive.
    state_->sink_ = nullptr;
  }
  FakeVideoStream(const FakeVideoStream&) = delete;
  FakeVideoStream& operator=(const FakeVideoStream&) = delete;

  void request_keyframe() override {
    std::lock_guard lock(state_->mutex_);
    ++state_->keyframe_requests_;
  }

  Result<void> update(const platform::StreamRequest& request) override {
    std::lock_guard lock(state_->mutex_);
    // A failing update returns before updates_ and request_ are touched, so request() still gives
    // the last one that was accepted.
    if (auto failure = state_->update_failures_.take()) {
      return std::unexpected(std::move(*failure));
    }
    state_->updates_.push_back(request);
    state_->request_ = request;
    return {};
  }

  platform::DisplayGeom geometry() const override {
    std::lock_guard lock(state_->mutex_);
    return state_->geometry_;
  }

  std::string encoder() const override {
    std::lock_guard lock(state_->mutex_);
    return state_->encoder_;
  }

 private:
  std::shared_ptr<FakeStreamState> state_;
  Hold disposal_;
};

// A request for display 0 finds this one until a test sets other displays.
FakeScreenSource::FakeScreenSource()
    : displays_{platform::DisplayInfo{.id = 0,
                                      .name = "Fake Display",
                                      .primary = true,
                                      .x = 0,
                                      .y = 0,
                                      .width = 1920,
                                      .height = 1080,
                                      .scale = 1.0F,
                                      .streaming = false}} {}

void FakeScreenSource::set_displays(std::vector<platform::DisplayInfo> displays) {
  std::lock_guard lock(mutex_);
  displays_ = std::move(displays);
}

void FakeScreenSource::set_encoder(std::string name) {
  std::lock_guard lock(mutex_);
  encoder_ = std::move(name);
}

void FakeScreenSource::fail_displays(const HostError& error, std::size_t times) {
  std::lock_guard lock(mutex_);
  displays_failures_.fail_next(error, times);
}

void FakeScreenSource::fail_start(const HostError& error, std::size_t times) {
  std::lock_guard lock(mutex_);
  start_failures_.fail_next(error, times);
}

std::vector<platform::StreamRequest> FakeScreenSource::start_requests() const {
  std::lock_guard lock(mutex_);
  return start_requests_;
}

std::vector<std::shared_ptr<FakeStreamState>> FakeScreenSource::streams() const {
  std::lock_guard lock(mutex_);
  return streams_;
}

std::shared_ptr<FakeStreamState> FakeScreenSource::latest_stream() const {
  std::lock_guard lock(mutex_);
  return streams_.empty() ? nullptr : streams_.back();
}

Result<std::vector<platform::DisplayInfo>> FakeScreenSource::displays() {
  std::lock_guard lock(mutex_);
  if (auto failure = displays_failures_.take()) {
    return std::unexpected(std::move(*failure));
  }
  return displays_;
}

Result<std::unique_ptr<platform::VideoStream>> FakeScreenSource::start(
    const platform::StreamRequest& request, platform::ScreenSink sink) {
  std::lock_guard lock(mutex_);
  // Recorded before anything can fail, so this list also holds starts refused by a planned failure
  // or an unknown display.
  start_requests_.push_back(request);
  if (auto failure = start_failures_.take()) {
    return std::unexpected(std::move(*failure));
  }
  // Like the real capture: 0 is the primary display, an unknown id is not found.
  const auto display = std::ranges::find_if(displays_, [&](const platform::DisplayInfo& d) {
    // With displays 1 and 2, of which 2 is primary, a request for 0 picks 2, one for 1 picks 1,
    // and one for 3 finds nothing. Since 0 looks only at the primary flag, it is not found in a
    // list without a primary display, even if some display there has the id 0.
    return request.display == 0 ? d.primary : d.id == request.display;
  });
  if (display == displays_.end()) {
    return std::unexpected(
        HostError::not_found("no display with id " + std::to_string(request.display)));
  }
  // The new state's own lock is not needed yet: until it is in streams_ and this source's lock is
  // released, no other thread can reach it.
  auto state = std::make_shared<FakeStreamState>();
  state->request_ = request;
  state->sink_ = std::move(sink);
  state->geometry_ = platform::DisplayGeom::of(*display);
  state->encoder_ = encoder_;
  // The list takes its share before the pointer is moved into the stream below; the other way
  // round it would store null.
  streams_.push_back(state);
  return std::make_unique<FakeVideoStream>(std::move(state), disposal);
}

// --- Input and clipboard -------------------------------------------------------------------

std::vector<InjectedInput> FakeInputSink::injected() const {
  std::lock_guard lock(mutex_);
  return injected_;
}

std::vector<std::uint64_t> FakeInputSink::released() const {
  std::lock_guard lock(mutex_);
  return released_;
}

void FakeInputSink::inject(std::uint64_t serial, const sarvin_wire::InputFrame& event,
                           const platform::DisplayGeom& geometry) {
  std::lock_guard lock(mutex_);
  injected_.push_back({serial, event, geometry});
}

void FakeInputSink::release_all(std::uint64_t serial) {
  std::lock_guard lock(mutex_);
  released_.push_back(serial);
}

// Acts as a copy made on the host: watchers are told, while texts_set() stays unchanged. The
// number returned is the one the broadcast's send gives.
std::size_t FakeClipboard::copy(const std::string& text) {
  std::lock_guard lock(mutex_);
  return changes_.send(text);
}

std::vector<std::string> FakeClipboard::texts_set() const {
  std::lock_guard lock(mutex_);
  return texts_set_;
}

void FakeClipboard::fail_set_text(const HostError& error, std::size_t times) {
  std::lock_guard lock(mutex_);
  set_text_failures_.fail_next(error, times);
}

support::BroadcastReceiver<std::string> FakeClipboard::watch() {
  std::lock_guard lock(mutex_);
  return changes_.subscribe();
}

// Text set by the host is not sent to watch() receivers, so this fake does not echo a write back
// as a change. A planned failure returns before the text is recorded.
Result<void> FakeClipboard::set_text(std::string_view text) {
  std::lock_guard lock(mutex_);
  if (auto failure = set_text_failures_.take()) {
    return std::unexpected(std::move(*failure));
  }
  texts_set_.emplace_back(text);
  return {};
}

// --- App switcher and system actions -------------------------------------------------------

void FakeAppSwitcher::set_apps(Result<std::vector<platform::AppInfo>> apps) {
  std::lock_guard lock(mutex_);
  apps_ = std::move(apps);
}

void FakeAppSwitcher::set_windows(Result<std::vector<platform::WindowInfo>> windows) {
  std::lock_guard lock(mutex_);
  windows_ = std::move(windows);
}

void FakeAppSwitcher::set_thumbnail(Result<support::Bytes> picture) {
  std::lock_guard lock(mutex_);
  thumbnail_ = std::move(picture);
}

std::size_t FakeAppSwitcher::apps_calls() const {
  std::lock_guard lock(mutex_);
  return apps_calls_;
}

std::vector<std::string> FakeAppSwitcher::windows_calls() const {
  std::lock_guard lock(mutex_);
  return windows_calls_;
}

std::vector<ThumbnailCall> FakeAppSwitcher::thumbnail_calls() const {
  std::lock_guard lock(mutex_);
  return thumbnail_calls_;
}

// An asio coroutine runs only once awaited, so a call counts from then on, not from when the
// awaitable is made. The count and the answer are settled before the hold: a test that parks the
// call already sees it in apps_calls(), and a set_apps() made meanwhile reaches only later calls.
boost::asio::awaitable<Result<std::vector<platform::AppInfo>>> FakeAppSwitcher::apps() {
  Result<std::vector<platform::AppInfo>> answer;
  {
    // The block ends before the wait below. Held across it, the lock would keep the test from
    // reading the count, and the coroutine might resume on a thread other than the one that locked
    // it.
    std::lock_guard lock(mutex_);
    ++apps_calls_;
    answer = apps_;
  }
  // Named so that the call stays in flight until the coroutine ends; a discarded result would end
  // it right here.
  const auto call = co_await hold.pass();
  co_return answer;
}

boost::asio::awaitable<Result<std::vector<platform::WindowInfo>>> FakeAppSwitcher::windows(
    std::string app_id) {
  Result<std::vector<platform::WindowInfo>> answer;
  {
    std::lock_guard lock(mutex_);
    windows_calls_.push_back(std::move(app_id));
    answer = windows_;
  }
  const auto call = co_await hold.pass();
  co_return answer;
}

// Parks like apps() but records its arguments instead of a count. They do not shape the answer:
// the picture set by the test comes back whole, even if it is larger than max_bytes.
boost::asio::awaitable<Result<support::Bytes>> FakeAppSwitcher::thumbnail(
    sarvin_wire::ThumbnailKind kind, std::string id, std::size_t max_bytes) {
  Result<support::Bytes> answer;
  {
    std::lock_guard lock(mutex_);
    thumbnail_calls_.push_back({kind, std::move(id), max_bytes});
    answer = thumbnail_;
  }
  const auto call = co_await hold.pass();
  co_return answer;
}

std::vector<sarvin_wire::TileAction> FakeSystemActions::executed() const {
  std::lock_guard lock(mutex_);
  return executed_;
}

void FakeSystemActions::fail_execute(const HostError& error, std::size_t times) {
  std::lock_guard lock(mutex_);
  failures_.fail_next(error, times);
}

boost::asio::awaitable<Result<void>> FakeSystemActions::execute(sarvin_wire::TileAction action) {
  Result<void> answer;
  {
    std::lock_guard lock(mutex_);
    // Recorded before a failure is taken, so executed() tells what was asked for, not what
    // succeeded.
    executed_.push_back(std::move(action));
    if (auto failure = failures_.take()) {
      answer = std::unexpected(std::move(*failure));
    }
  }
  const auto call = co_await hold.pass();
  co_return answer;
}

// --- Keep-awake, host facts, user interface ------------------------------------------------

std::vector<std::optional<std::string>> FakePowerAssertion::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// Gives nothing both when set() was never called and when the last call had no reason; calls()
// tells the two apart.
std::optional<std::string> FakePowerAssertion::current() const {
  std::lock_guard lock(mutex_);
  return calls_.empty() ? std::nullopt : calls_.back();
}

void FakePowerAssertion::set(std::optional<std::string_view> reason) {
  std::lock_guard lock(mutex_);
  calls_.push_back(reason ? std::optional<std::string>(*reason) : std::nullopt);
}

FakeHostInfo::FakeHostInfo()
    : host_name_("fake-host"),
      os_version_("FakeOS 1.0"),
      console_{.user = "tester", .sid = "S-1-5-21-0-0-0-1001", .signed_in = true, .locked = false} {
}

void FakeHostInfo::set_host_name(std::string name) {
  std::lock_guard lock(mutex_);
  host_name_ = std::move(name);
}

void FakeHostInfo::set_os_version(std::string version) {
  std::lock_guard lock(mutex_);
  os_version_ = std::move(version);
}

void FakeHostInfo::set_permissions(std::vector<platform::PermissionStatus> permissions) {
  std::lock_guard lock(mutex_);
  permissions_ = std::move(permissions);
}

void FakeHostInfo::set_console(platform::ConsoleSession console) {
  std::lock_guard lock(mutex_);
  console_ = std::move(console);
}

void FakeHostInfo::set_secure_desktop(bool secure) {
  std::lock_guard lock(mutex_);
  secure_desktop_ = secure;
}

std::size_t FakeHostInfo::secure_desktop_calls() const {
  std::lock_guard lock(mutex_);
  return secure_desktop_calls_;
}

std::string FakeHostInfo::host_name() {
  std::lock_guard lock(mutex_);
  return host_name_;
}

std::string FakeHostInfo::os_version() {
  std::lock_guard lock(mutex_);
  return os_version_;
}

std::vector<platform::PermissionStatus> FakeHostInfo::permissions() {
  std::lock_guard lock(mutex_);
  return permissions_;
}

platform::ConsoleSession FakeHostInfo::console() {
  std::lock_guard lock(mutex_);
  return console_;
}

bool FakeHostInfo::secure_desktop() {
  std::lock_guard lock(mutex_);
  ++secure_desktop_calls_;
  return secure_desktop_;
}

std::vector<std::optional<platform::PairingView>> FakeHostUi::pairing_changes() const {
  std::lock_guard lock(mutex_);
  return pairing_changes_;
}

std::vector<Notification> FakeHostUi::notifications() const {
  std::lock_guard lock(mutex_);
  return notifications_;
}

std::vector<platform::HostState> FakeHostUi::states() const {
  std::lock_guard lock(mutex_);
  return states_;
}

std::optional<platform::HostState> FakeHostUi::last_state() const {
  std::lock_guard lock(mutex_);
  if (states_.empty()) {
    return std::nullopt;
  }
  return states_.back();
}

void FakeHostUi::pairing_changed(std::optional<platform::PairingView> view) {
  std::lock_guard lock(mutex_);
  pairing_changes_.push_back(std::move(view));
}

void FakeHostUi::notify(std::string title, std::string body) {
  std::lock_guard lock(mutex_);
  notifications_.push_back({std::move(title), std::move(body)});
}

void FakeHostUi::state_changed(platform::HostState state) {
  std::lock_guard lock(mutex_);
  states_.push_back(std::move(state));
}

// --- Secrets -------------------------------------------------------------------------------

std::optional<support::Bytes> MemorySecretStore::stored(std::string_view name) const {
  // Goes past the failures planned for get(), so a test that checks the store does not use one up.
  std::lock_guard lock(mutex_);
  const auto it = secrets_.find(name);
  if (it == secrets_.end()) {
    return std::nullopt;
  }
  return it->second;
}

// Plants a value without counting as a put() or using up a failure planned for one.
void MemorySecretStore::set_stored(std::string_view name, support::ByteView value) {
  std::lock_guard lock(mutex_);
  secrets_.insert_or_assign(std::string(name), support::Bytes(value.begin(), value.end()));
}

std::size_t MemorySecretStore::put_calls() const {
  std::lock_guard lock(mutex_);
  return put_calls_;
}

std::size_t MemorySecretStore::protect_calls() const {
  std::lock_guard lock(mutex_);
  return protect_calls_;
}

void MemorySecretStore::fail_get(const HostError& error, std::size_t times) {
  std::lock_guard lock(mutex_);
  get_failures_.fail_next(error, times);
}

void MemorySecretStore::fail_put(const HostError& error, std::size_t times) {
  std::lock_guard lock(mutex_);
  put_failures_.fail_next(error, times);
}

void MemorySecretStore::fail_delete(const HostError& error, std::size_t times) {
  std::lock_guard lock(mutex_);
  delete_failures_.fail_next(error, times);
}

void MemorySecretStore::fail_protect(const HostError& error, std::size_t times) {
  std::lock_guard lock(mutex_);
  protect_failures_.fail_next(error, times);
}

void MemorySecretStore::fail_unprotect(const HostError& error, std::size_t times) {
  std::lock_guard lock(mutex_);
  unprotect_failures_.fail_next(error, times);
}

// A missing name is a success holding an empty optional; only a planned failure gives an error.
Result<std::optional<support::SecretBytes>> MemorySecretStore::get(std::string_view name) {
  std::lock_guard lock(mutex_);
  if (auto failure = get_failures_.take()) {
    return std::unexpected(std::move(*failure));
  }
  const auto it = secrets_.find(name);
  if (it == secrets_.end()) {
    return std::optional<support::SecretBytes>();
  }
  return std::optional<support::SecretBytes>(support::SecretBytes(it->second));
}

Result<void> MemorySecretStore::put(std::string_view name, support::ByteView value) {
  std::lock_guard lock(mutex_);
  // Counted before a failure can return, so put_calls() includes attempts that stored nothing.
  ++put_calls_;
  if (auto failure = put_failures_.take()) {
    return std::unexpected(std::move(*failure));
  }
  secrets_.insert_or_assign(std::string(name), support::Bytes(value.begin(), value.end()));
  return {};
}

// Deleting a name that is not there succeeds too, so deleting twice does no harm.
Result<void> MemorySecretStore::delete_(std::string_view name) {
  std::lock_guard lock(mutex_);
  if (auto failure = delete_failures_.take()) {
    return std::unexpected(std::move(*failure));
  }
  if (const auto it = secrets_.find(name); it != secrets_.end()) {
    secrets_.erase(it);
  }
  return {};
}

// Puts the marker in front and flips each byte with kScramble: 0x41 becomes 0x41 ^ 0xA5 = 0xE4,
// and unprotect() turns 0xE4 back into 0x41 by the same step. Empty data gives the marker alone.
Result<support::Bytes> MemorySecretStore::protect(support::ByteView data) {
  std::lock_guard lock(mutex_);
  ++protect_calls_;
  if (auto failure = protect_failures_.take()) {
    return std::unexpected(std::move(*failure));
  }
  support::Bytes out(kMarker.begin(), kMarker.end());
  for (const std::uint8_t b : data) {
    out.push_back(b ^ kScramble);
  }
  return out;
}

Result<support::SecretBytes> MemorySecretStore::unprotect(support::ByteView data) {
  std::lock_guard lock(mutex_);
  if (auto failure = unprotect_failures_.take()) {
    return std::unexpected(std::move(*failure));
  }
  const support::ByteView marker = support::as_bytes(kMarker);
  // The length is compared first, because first() must not ask for more bytes than the view has.
  // Data that is just the marker passes and gives an empty secret.
  if (data.size() < marker.size() || !std::ranges::equal(data.first(marker.size()), marker)) {
    return std::unexpected(HostError::failed("unprotect: the data was not protected here"));
  }
  const support::ByteView body = data.subspan(marker.size());
  support::SecretBytes out(body.size());
  for (std::size_t i = 0; i < body.size(); ++i) {
    out.data()[i] = body[i] ^ kScramble;
  }
  return out;
}

// --- Agent ---------------------------------------------------------------------------------

void FakeAgentHost::set_handler(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

void FakeAgentHost::set_status(platform::AgentStatus status) {
  std::lock_guard lock(mutex_);
  status_ = std::move(status);
}

std::size_t FakeAgentHost::push(const platform::AgentPush& push) {
  std::lock_guard lock(mutex_);
  return pushes_.send(push);
}

std::vector<HandledFrame> FakeAgentHost::handled() const {
  std::lock_guard lock(mutex_);
  return handled_;
}

std::vector<platform::PeerId> FakeAgentHost::revoked() const {
  std::lock_guard lock(mutex_);
  return revoked_;
}

std::vector<bool> FakeAgentHost::paused_calls() const {
  std::lock_guard lock(mutex_);
  return paused_calls_;
}

std::size_t FakeAgentHost::shutdown_calls() const {
  std::lock_guard lock(mutex_);
  return shutdown_calls_;
}

// Records the frame, waits at the hold, then lets the handler answer. The handler is picked up on
// arrival, so a set_handler() during the hold counts for later frames only; with none set, the
// answer is an empty list.
boost::asio::awaitable<std::vector<sarvin_wire::ControlFrame>> FakeAgentHost::handle(
    platform::PeerCtx peer, sarvin_wire::ControlFrame frame) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    handled_.push_back({peer, frame});
    handler = handler_;
  }
  const auto call = co_await hold.pass();
  // Outside the lock, so that a handler may call back into this fake.
  if (!handler) {
    co_return std::vector<sarvin_wire::ControlFrame>{};
  }
  co_return handler(peer, frame);
}

support::BroadcastReceiver<platform::AgentPush> FakeAgentHost::subscribe() {
  std::lock_guard lock(mutex_);
  return pushes_.subscribe();
}

boost::asio::awaitable<void> FakeAgentHost::peer_revoked(platform::PeerId peer) {
  {
    std::lock_guard lock(mutex_);
    revoked_.push_back(peer);
  }
  co_return;
}

platform::AgentStatus FakeAgentHost::status() {
  std::lock_guard lock(mutex_);
  return status_;
}

void FakeAgentHost::set_paused(bool paused) {
  std::lock_guard lock(mutex_);
  paused_calls_.push_back(paused);
  status_.paused = paused;
}

boost::asio::awaitable<void> FakeAgentHost::shutdown() {
  {
    std::lock_guard lock(mutex_);
    ++shutdown_calls_;
  }
  // A hold of its own, so a test can park the shutdown while handle() goes on freely. The count is
  // already raised by the time the call waits here.
  const auto call = co_await shutdown_hold.pass();
}

// --- The bundle ----------------------------------------------------------------------------

platform::Platform FakePlatform::bundle(FakePlatformOptions options) const {
  // The bundle points to the same fakes the test holds, so what the test sets or reads after
  // handing it over still concerns the host. An option that is off leaves a null pointer in place
  // of the app switcher or clipboard.
  return platform::Platform{
      .host_info = host_info,
      .screen = screen,
      .input = input,
      .actions = actions,
      .apps = options.app_switcher ? apps : nullptr,
      .clipboard = options.clipboard ? clipboard : nullptr,
      .secrets = secrets,
      .ui = ui,
      .power = power,
      .agent = agent,
  };
}

}  // namespace testing
