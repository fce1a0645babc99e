// The notes vault: a read-only window onto one folder of the user's Markdown notes, and the three
// tools through which the model browses it. Every path must stay inside the folder once links
// are resolved, nothing hidden is reachable, and nothing whose name suggests credentials or keys
// is listed, read or searched. Text leaving the vault is wrapped in an envelope that marks it as
// information, not instruction. A Vault is immutable and safe to use from any thread at once;
// it holds no open handles and caches nothing (what a briefing run learns of where its excluded
// workspaces lie is kept in the run's Vault::Excluded).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "agent_core/tool.hpp"
#include "agent_core/types.hpp"

namespace agent_core::briefing {
class Redactor;
}

namespace agent_core::vault {

using types::AgentError;

// Bytes read from one file; one more is read to learn whether the file is longer.
inline constexpr std::size_t kMaxFileBytes = 131072;
// Entries shown by list.
inline constexpr std::size_t kMaxListEntries = 400;
// Hits collected by search.
inline constexpr std::size_t kMaxHits = 60;
// Folders this deep below the starting folder (depth 0) are not read by search.
inline constexpr int kMaxDepth = 7;
// Characters kept of a matching line, after trimming.
inline constexpr std::size_t kMaxHitChars = 300;

// The first bytes of a regular file, and whether the file holds more.
struct Capped {
  std::string bytes;  // at most kMaxFileBytes
  bool truncated = false;
};

// Reads at most kMaxFileBytes of the regular file at `path`. The open never follows a final
// link and never blocks; a link, a FIFO, a device or a folder is "not a regular file"
// (std::errc::invalid_argument); a path holding a NUL byte is no such file.
[[nodiscard]] std::expected<Capped, std::error_code> read_capped(const std::filesystem::path& path);

// The refusal for the last component of `path` by the deny list, the credential markers and
// the key-file extensions, or none.
[[nodiscard]] std::optional<std::string> denied_name(const std::filesystem::path& path);

// `name` reduced to its ASCII letters and digits, lower-cased.
[[nodiscard]] std::string flatten(std::string_view name);

// `text` with each percent escape read as its byte; a "%" that escapes nothing stays, and a "+"
// is itself (sync tools and exports escape a blank as "%20").
[[nodiscard]] std::string escapes_read_once(std::string_view text);

// `text` with its escapes read until none is left ("%2541" reads "%41", then "A"); the cost is
// the text's length.
[[nodiscard]] std::string escapes_read(std::string_view text);

// What `resolve` checks before it touches the file system: the cleaned text (trimmed, leading
// "./" removed) of a path that is relative, holds no "..", drive or device part and no hidden
// component, or the refusal.
[[nodiscard]] std::expected<std::string, AgentError> check_relative(std::string_view relative);

// The envelope around text that leaves the vault: envelope_head(label), the content, then a
// newline and the END line.
[[nodiscard]] std::string envelope(std::string_view label, std::string_view content);
// The BEGIN line, the sentence that marks the content as information and an empty line.
[[nodiscard]] std::string envelope_head(std::string_view label);

namespace detail {
struct FileId;
}

class Vault {
 public:
  class Excluded;

  // Opens a vault on the folder `root`.
  [[nodiscard]] static std::expected<Vault, AgentError> new_(std::string_view root);

  // The canonical root folder.
  [[nodiscard]] const std::filesystem::path& root() const { return root_; }

  // A path given by the model as a canonical path inside the vault that passed every guard.
  [[nodiscard]] std::expected<std::filesystem::path, AgentError> resolve(
      std::string_view relative) const;

  // The hidden and deny tests on every component of `path` below the root.
  [[nodiscard]] std::optional<std::string> denied_anywhere(const std::filesystem::path& path) const;

  // `path` relative to the root as UTF-8 text with "/" separators.
  [[nodiscard]] std::string display(const std::filesystem::path& path) const;

  // One folder's visible entries, folders ending in "/".
  [[nodiscard]] std::expected<std::string, AgentError> list(std::string_view relative) const;
  // One file, in the envelope.
  [[nodiscard]] std::expected<std::string, AgentError> read(std::string_view relative) const;

  // What read puts in the envelope: the file's display path and its text, read past one leading
  // UTF-8 byte order mark.
  struct Page {
    std::string label;
    std::string content;
  };
  // Why a page gave no text: read's error; for a file that was read but is not UTF-8 text
  // (saved in UTF-16 or UTF-32, or holding NUL bytes), which is never passed on as text, the
  // words that say so; and whether the page is there but was kept out, as it lies where an
  // excluded workspace's pages do.
  struct PageError {
    AgentError error;
    std::optional<std::string> not_text;
    bool kept_out = false;
  };
  [[nodiscard]] std::expected<Page, PageError> read_page(std::string_view relative) const;
  // The same, refusing the pages of the excluded workspaces as read does (the text is not
  // redacted). A null `excluded` refuses nothing.
  [[nodiscard]] std::expected<Page, PageError> read_page(std::string_view relative,
                                                         const Excluded* excluded) const;
  // Case-insensitive search below a folder, in the envelope.
  [[nodiscard]] std::expected<std::string, AgentError> search(std::string_view query,
                                                              std::string_view relative) const;

  // Visits, in walk order, the canonical path of every file below the canonical `folder` that
  // search may read, down to kMaxDepth. A folder reached a second time through links is not
  // walked again. The visitor returns false to stop the walk.
  void walk(const std::filesystem::path& folder, int depth,
            const std::function<bool(const std::filesystem::path& file)>& visitor) const;

  // The three tools over this vault: list, read, search. With a redactor they refuse, pass over
  // and leave out what lies in its excluded workspaces (by one rule, below, whose knowledge of
  // the vault the three share for the run) and pass the text they return through it.
  [[nodiscard]] static std::vector<std::shared_ptr<tool::Tool>> tools(
      Vault vault, std::shared_ptr<const briefing::Redactor> redactor = nullptr);

  // The same operations with the redaction of the tools: page text is redacted, the envelope
  // is kept whole. A null `excluded` changes nothing.
  [[nodiscard]] std::expected<std::string, AgentError> list(std::string_view relative,
                                                            const Excluded* excluded) const;
  [[nodiscard]] std::expected<std::string, AgentError> read(std::string_view relative,
                                                            const Excluded* excluded) const;
  [[nodiscard]] std::expected<std::string, AgentError> search(std::string_view query,
                                                              std::string_view relative,
                                                              const Excluded* excluded) const;

  // Where the excluded workspaces of a redactor lie in this vault, by the one rule that read,
  // search, list and the briefing's collection share. A file or folder belongs to an excluded
  // workspace when
  // - the path it was reached by, or its canonical path, names the workspace below the root as
  //   a line would, read as it is and with its percent escapes read, as sync tools and exports
  //   write names ("Acme%20Web.md"; any extension, any case; a component equal to the slug,
  //   whatever follows its first ".", for a slug too short to be a term);
  // - it is, or lies in, what projects/{slug}.md or projects/{slug}/ leads to;
  // - or it is the same file as one that belongs by these rules anywhere in the vault, hidden
  //   folders included (a hard link, or a link that the folder's listing does not mark).
  // Made once for a run and shared by its operations: within a run the vault does not change,
  // so the identities of the files that belong are learned by one walk of the whole vault, the
  // first time a file that may have another name is judged, and kept. Safe to use from several
  // threads at once. With a null redactor, or one that excludes nothing, nothing belongs.
  class Excluded {
   public:
    Excluded(const Vault& vault, std::shared_ptr<const briefing::Redactor> redactor);
    Excluded(const Excluded&) = delete;
    Excluded& operator=(const Excluded&) = delete;

    // The redactor whose workspaces these are; null when there is none.
    [[nodiscard]] const briefing::Redactor* redactor() const { return redactor_.get(); }
    // Whether any workspace is excluded.
    [[nodiscard]] bool active() const;

   private:
    friend class Vault;

    // Whether what was reached by `named` (a path below the root, not resolved) and leads to
    // `canonical` belongs to an excluded workspace. `id` is what `canonical` is, where known; a
    // file whose names it does not count as one (0), or counts as several, is looked up among
    // the identities that belong.
    [[nodiscard]] bool hold(const std::filesystem::path& named,
                            const std::filesystem::path& canonical,
                            const detail::FileId* id) const;
    [[nodiscard]] bool by_path(const std::filesystem::path& path) const;
    [[nodiscard]] bool by_text(std::string_view shown) const;
    [[nodiscard]] bool in_places(const std::filesystem::path& canonical) const;
    [[nodiscard]] bool same_file(const detail::FileId& id) const;
    // The identities of the files that belong, found by one walk of the whole vault the first
    // time they are asked for.
    [[nodiscard]] const std::set<std::pair<std::uint64_t, std::uint64_t>>& belonging() const;

    std::filesystem::path root_;
    std::shared_ptr<const briefing::Redactor> redactor_;
    std::vector<std::filesystem::path> pages_;
    std::vector<std::filesystem::path> folders_;
    // Each excluded slug flattened, and lower-cased as it is.
    std::vector<std::pair<std::string, std::string>> slugs_;
    mutable std::once_flag walked_;
    mutable std::set<std::pair<std::uint64_t, std::uint64_t>> belonging_;
  };

 private:
  explicit Vault(std::filesystem::path root) : root_(std::move(root)) {}

  // A path resolved as resolve does, with what it leads to.
  struct Found;
  [[nodiscard]] std::expected<Found, AgentError> find(std::string_view relative) const;

  // The path that `relative` names below the root, as given, links not followed; the root for
  // the root's own texts and for a text that resolve refuses.
  [[nodiscard]] std::filesystem::path named(std::string_view relative) const;

  // Walks `folder`, passing over what `excluded` (when given) holds.
  bool walk_folder(const std::filesystem::path& folder, int depth,
                   std::set<std::filesystem::path::string_type>& walked, const Excluded* excluded,
                   const std::function<bool(const std::filesystem::path&)>& visitor) const;

  std::filesystem::path root_;
};

// What the three tools share: the vault and, in a briefing run, where its excluded workspaces
// lie.
class VaultTool : public tool::Tool {
 public:
  VaultTool(std::shared_ptr<const Vault> vault, std::shared_ptr<const Vault::Excluded> excluded)
      : vault_(std::move(vault)), excluded_(std::move(excluded)) {}

 protected:
  std::shared_ptr<const Vault> vault_;
  std::shared_ptr<const Vault::Excluded> excluded_;
};

class VaultList final : public VaultTool {
 public:
  using VaultTool::VaultTool;
  [[nodiscard]] std::string_view name() const override;
  [[nodiscard]] nlohmann::json schema() const override;
  [[nodiscard]] boost::asio::awaitable<std::expected<std::vector<llm::ContentBlock>, AgentError>>
  call(const nlohmann::json& input) override;
};

class VaultRead final : public VaultTool {
 public:
  using VaultTool::VaultTool;
  [[nodiscard]] std::string_view name() const override;
  [[nodiscard]] nlohmann::json schema() const override;
  [[nodiscard]] boost::asio::awaitable<std::expected<std::vector<llm::ContentBlock>, AgentError>>
  call(const nlohmann::json& input) override;
};

class VaultSearch final : public VaultTool {
 public:
  using VaultTool::VaultTool;
  [[nodiscard]] std::string_view name() const override;
  [[nodiscard]] nlohmann::json schema() const override;
  [[nodiscard]] boost::asio::awaitable<std::expected<std::vector<llm::ContentBlock>, AgentError>>
  call(const nlohmann::json& input) override;
};

}  // namespace agent_core::vault
