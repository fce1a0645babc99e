// Control frames (domain 0): the greeting, errors, pings, video start and stop, the host's
// requests and replies, clipboard text and the agent kinds. `ControlFrame` holds one value per
// kind, each owning its texts and bytes; decoding follows the lenient and strict value rules of
// the protocol and never reads past the payload it is given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "sarvin_wire/binary.hpp"
#include "sarvin_wire/error.hpp"
#include "sarvin_wire/video.hpp"
#include "support/bytes.hpp"

namespace sarvin_wire {

// The opcode byte of a control frame; the values are the opcodes themselves.
enum class ControlOpcode : std::uint8_t {
  Hello = 0,
  ActionResult = 1,
  Error = 2,
  Ping = 3,
  Pong = 4,
  StartVideo = 5,
  StopVideo = 6,
  RunTask = 7,
  TaskEvent = 8,
  StopTasks = 9,
  AnswerTask = 10,
  SetProvider = 11,
  GetProviders = 12,
  Providers = 13,
  GetMemory = 14,
  Memory = 15,
  Forget = 16,
  GetHistory = 17,
  History = 18,
  GetSchedules = 19,
  Schedules = 20,
  UpsertSchedule = 21,
  RemoveSchedule = 22,
  Remember = 23,
  GetWorkspaces = 24,
  Workspaces = 25,
  GetBriefings = 26,
  Briefings = 27,
  GetSnapshot = 28,
  Snapshot = 29,
  GetFollowups = 30,
  Followups = 31,
  UpsertFollowup = 32,
  RemoveFollowup = 33,
  GetPolicy = 34,
  Policy = 35,
  UpdatePolicy = 36,
  GetStatus = 37,
  Status = 38,
  RequestKeyframe = 39,
  UpdateStream = 40,
  GetDisplays = 41,
  Displays = 42,
  GetApps = 43,
  Apps = 44,
  GetWindows = 45,
  Windows = 46,
  GetThumbnail = 47,
  Thumbnail = 48,
  ClipboardData = 49,
  GetPeers = 51,
  Peers = 52,
  RemovePeer = 53,
  AgentText65 = 65,
  HostText66 = 66,
  AgentValue67 = 67,
  AgentValueText68 = 68,
  AgentPair69 = 69,
  AgentValue70 = 70,
};

namespace control_opcode {
// The opcode for a known byte, nothing for any other.
[[nodiscard]] std::optional<ControlOpcode> from_u8(std::uint8_t byte);
}  // namespace control_opcode

// What a thumbnail request asks for: an app's icon (the text names the app) or a window's
// picture (the text holds the window handle in decimal).
enum class ThumbnailKind : std::uint8_t { AppIcon = 0, Window = 1 };

// Clipboard contents; only UTF-8 text exists.
enum class ClipboardKind : std::uint8_t { Text = 0 };

namespace control {

// Kinds with no payload.
template <ControlOpcode Op>
struct NoFields {
  static constexpr ControlOpcode kOpcode = Op;
  bool operator==(const NoFields&) const = default;
};

// Kinds whose payload is one JSON document as text.
template <ControlOpcode Op>
struct JsonText {
  static constexpr ControlOpcode kOpcode = Op;
  std::string json;
  bool operator==(const JsonText&) const = default;
};

// Kinds whose payload is one plain text.
template <ControlOpcode Op>
struct OneText {
  static constexpr ControlOpcode kOpcode = Op;
  std::string text;
  bool operator==(const OneText&) const = default;
};

// Kinds whose payload is one u32.
template <ControlOpcode Op>
struct OneValue {
  static constexpr ControlOpcode kOpcode = Op;
  std::uint32_t value = 0;
  bool operator==(const OneValue&) const = default;
};

struct Hello {
  static constexpr ControlOpcode kOpcode = ControlOpcode::Hello;
  std::string name;
  std::string app_version;
  std::uint32_t caps = 0;
  // The trailing group; a peer that leaves it out is read as 1, 1, 0.
  std::uint8_t byte_a = 1;
  std::uint8_t byte_b = 1;
  // 0 unknown, 1 macOS, 2 windows, 3 linux, 4 iOS, 5 iPadOS, 6 android, 7 browser.
  std::uint8_t os = 0;
  bool operator==(const Hello&) const = default;
};

struct ActionResult {
  static constexpr ControlOpcode kOpcode = ControlOpcode::ActionResult;
  std::uint32_t status = 0;
  bool operator==(const ActionResult&) const = default;
};

struct Error {
  static constexpr ControlOpcode kOpcode = ControlOpcode::Error;
  std::uint8_t code = 0;  // 0 to 9
  std::string message;
  bool operator==(const Error&) const = default;
};

using Ping = OneValue<ControlOpcode::Ping>;
using Pong = OneValue<ControlOpcode::Pong>;

struct StartVideo {
  static constexpr ControlOpcode kOpcode = ControlOpcode::StartVideo;
  std::uint8_t rate = 0;
  std::optional<StreamParams> params;
  bool operator==(const StartVideo&) const = default;
};

using StopVideo = NoFields<ControlOpcode::StopVideo>;

struct RunTask {
  static constexpr ControlOpcode kOpcode = ControlOpcode::RunTask;
  std::string prompt;
  bool flag = false;
  std::string workspace;
  std::uint8_t level = 0;  // 0 to 2
  bool operator==(const RunTask&) const = default;
};

struct TaskEvent {
  static constexpr ControlOpcode kOpcode = ControlOpcode::TaskEvent;
  std::uint8_t kind = 0;  // a TaskEventKind, 0 to 5
  std::string text;
  bool operator==(const TaskEvent&) const = default;
};

using StopTasks = NoFields<ControlOpcode::StopTasks>;

struct AnswerTask {
  static constexpr ControlOpcode kOpcode = ControlOpcode::AnswerTask;
  std::string answer;
  std::string card_id;
  bool remember = false;
  bool operator==(const AnswerTask&) const = default;
};

struct SetProvider {
  static constexpr ControlOpcode kOpcode = ControlOpcode::SetProvider;
  std::string provider;
  std::string model;
  bool operator==(const SetProvider&) const = default;
};

using GetProviders = NoFields<ControlOpcode::GetProviders>;

struct Providers {
  static constexpr ControlOpcode kOpcode = ControlOpcode::Providers;
  std::string active;
  std::string json;
  bool operator==(const Providers&) const = default;
};

using GetMemory = NoFields<ControlOpcode::GetMemory>;
using Memory = JsonText<ControlOpcode::Memory>;
using Forget = OneText<ControlOpcode::Forget>;
using GetHistory = NoFields<ControlOpcode::GetHistory>;
using History = JsonText<ControlOpcode::History>;
using GetSchedules = NoFields<ControlOpcode::GetSchedules>;
using Schedules = JsonText<ControlOpcode::Schedules>;
using UpsertSchedule = JsonText<ControlOpcode::UpsertSchedule>;
using RemoveSchedule = OneText<ControlOpcode::RemoveSchedule>;

struct Remember {
  static constexpr ControlOpcode kOpcode = ControlOpcode::Remember;
  std::string key;
  std::string value;
  bool operator==(const Remember&) const = default;
};

using GetWorkspaces = NoFields<ControlOpcode::GetWorkspaces>;
using Workspaces = JsonText<ControlOpcode::Workspaces>;
using GetBriefings = NoFields<ControlOpcode::GetBriefings>;
using Briefings = JsonText<ControlOpcode::Briefings>;
using GetSnapshot = NoFields<ControlOpcode::GetSnapshot>;
using Snapshot = JsonText<ControlOpcode::Snapshot>;
using GetFollowups = NoFields<ControlOpcode::GetFollowups>;
using Followups = JsonText<ControlOpcode::Followups>;

struct UpsertFollowup {
  static constexpr ControlOpcode kOpcode = ControlOpcode::UpsertFollowup;
  std::string id;
  std::string text;
  bool done = false;
  bool operator==(const UpsertFollowup&) const = default;
};

using RemoveFollowup = OneText<ControlOpcode::RemoveFollowup>;
using GetPolicy = NoFields<ControlOpcode::GetPolicy>;
using Policy = JsonText<ControlOpcode::Policy>;
using UpdatePolicy = JsonText<ControlOpcode::UpdatePolicy>;
using GetStatus = NoFields<ControlOpcode::GetStatus>;
using Status = JsonText<ControlOpcode::Status>;
using RequestKeyframe = NoFields<ControlOpcode::RequestKeyframe>;

struct UpdateStream {
  static constexpr ControlOpcode kOpcode = ControlOpcode::UpdateStream;
  StreamParams params;
  std::uint8_t rate = 0;
  bool operator==(const UpdateStream&) const = default;
};

using GetDisplays = NoFields<ControlOpcode::GetDisplays>;
using Displays = JsonText<ControlOpcode::Displays>;
using GetApps = NoFields<ControlOpcode::GetApps>;
using Apps = JsonText<ControlOpcode::Apps>;

struct GetWindows {
  static constexpr ControlOpcode kOpcode = ControlOpcode::GetWindows;
  std::string app_id;
  bool operator==(const GetWindows&) const = default;
};

using Windows = JsonText<ControlOpcode::Windows>;

struct GetThumbnail {
  static constexpr ControlOpcode kOpcode = ControlOpcode::GetThumbnail;
  ThumbnailKind kind = ThumbnailKind::AppIcon;
  std::string id;
  bool operator==(const GetThumbnail&) const = default;
};

struct Thumbnail {
  static constexpr ControlOpcode kOpcode = ControlOpcode::Thumbnail;
  ThumbnailKind kind = ThumbnailKind::AppIcon;
  std::string id;
  support::Bytes image;
  bool operator==(const Thumbnail&) const = default;
};

struct ClipboardData {
  static constexpr ControlOpcode kOpcode = ControlOpcode::ClipboardData;
  ClipboardKind kind = ClipboardKind::Text;
  std::uint32_t sequence = 0;
  support::Bytes data;
  bool operator==(const ClipboardData&) const = default;
};

using GetPeers = NoFields<ControlOpcode::GetPeers>;
using Peers = JsonText<ControlOpcode::Peers>;

struct RemovePeer {
  static constexpr ControlOpcode kOpcode = ControlOpcode::RemovePeer;
  std::string peer_id;  // lower-case hex
  bool operator==(const RemovePeer&) const = default;
};

using AgentText65 = OneText<ControlOpcode::AgentText65>;
using HostText66 = OneText<ControlOpcode::HostText66>;
using AgentValue67 = OneValue<ControlOpcode::AgentValue67>;

struct AgentValueText68 {
  static constexpr ControlOpcode kOpcode = ControlOpcode::AgentValueText68;
  std::uint32_t value = 0;
  std::string text;
  bool operator==(const AgentValueText68&) const = default;
};

struct AgentPair69 {
  static constexpr ControlOpcode kOpcode = ControlOpcode::AgentPair69;
  std::uint32_t first = 0;
  std::uint32_t second = 0;
  bool operator==(const AgentPair69&) const = default;
};

using AgentValue70 = OneValue<ControlOpcode::AgentValue70>;

// Every kind, in opcode order.
using Kinds =
    std::variant<Hello, ActionResult, Error, Ping, Pong, StartVideo, StopVideo, RunTask, TaskEvent,
                 StopTasks, AnswerTask, SetProvider, GetProviders, Providers, GetMemory, Memory,
                 Forget, GetHistory, History, GetSchedules, Schedules, UpsertSchedule,
                 RemoveSchedule, Remember, GetWorkspaces, Workspaces, GetBriefings, Briefings,
                 GetSnapshot, Snapshot, GetFollowups, Followups, UpsertFollowup, RemoveFollowup,
                 GetPolicy, Policy, UpdatePolicy, GetStatus, Status, RequestKeyframe, UpdateStream,
                 GetDisplays, Displays, GetApps, Apps, GetWindows, Windows, GetThumbnail, Thumbnail,
                 ClipboardData, GetPeers, Peers, RemovePeer, AgentText65, HostText66, AgentValue67,
                 AgentValueText68, AgentPair69, AgentValue70>;

}  // namespace control

using Hello = control::Hello;

// One control frame: exactly one of the kinds above.
struct ControlFrame : control::Kinds {
  using control::Kinds::Kinds;
  using control::Kinds::operator=;

  [[nodiscard]] ControlOpcode opcode() const;

  bool operator==(const ControlFrame&) const = default;
};

namespace frame {

// Reads a control payload of the given opcode; bytes after the kind's last field are ignored.
[[nodiscard]] CodecResult<ControlFrame> decode_control(std::uint8_t opcode, binary::Reader& reader);
// Appends the payload; fails only on a text or byte field too long for its length prefix.
[[nodiscard]] CodecResult<void> write_control(const ControlFrame& frame, binary::Writer& writer);

}  // namespace frame
}  // namespace sarvin_wire
