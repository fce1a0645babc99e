#include "keltopc_host_core/agent/followups.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent_folder.hpp"
#include "keltopc_host_core/agent/briefing.hpp"
#include "support/files.hpp"
#include "testing/wide_text.hpp"

namespace agent_test {
namespace {

namespace fs = std::filesystem;
namespace followups = keltopc_host_core::agent::followups;

// Nanoseconds whose lowest 24 bits read 678abc.
constexpr std::int64_t kNanos = 0x12345678abcLL;

agent_store_fs::Clock fixed_nanos(std::int64_t nanos = kNanos) {
  return [nanos] {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(nanos)));
  };
}

class FollowupsFile : public ::testing::Test {
 protected:
  void SetUp() override { folder_.configure_vault(); }

  [[nodiscard]] fs::path file() const { return folder_.notes() / "followups.md"; }
  void put(std::string_view text) const { AgentFolder::put(file(), text); }
  [[nodiscard]] std::string text() const { return AgentFolder::read(file()); }
  void upsert(std::string_view id, std::string_view text, bool done) const {
    EXPECT_TRUE(followups::upsert(folder_.tasks(), id, text, done, fixed_nanos()));
  }

  AgentFolder folder_;
};

TEST(FollowupsNoVault, ReadsEmptyAndWritesNothing) {
  AgentFolder folder;
  EXPECT_EQ(followups::file_path(folder.tasks()), std::nullopt);
  EXPECT_EQ(followups::list_json(folder.tasks()), "[]");
  EXPECT_TRUE(followups::upsert(folder.tasks(), "", "Call Ana", false, fixed_nanos()));
  EXPECT_TRUE(followups::remove(folder.tasks(), "abc"));
  EXPECT_FALSE(AgentFolder::exists(folder.data() / "followups.md"));
  EXPECT_FALSE(AgentFolder::exists(folder.notes()));
}

TEST_F(FollowupsFile, AppendingCreatesTheFileWithATrimmedTextAndANewId) {
  EXPECT_EQ(followups::file_path(folder_.tasks()), file());
  upsert("", "  Call Ana about the lease \n", true);
  EXPECT_EQ(text(), "# Follow-ups\n\n- [x] Call Ana about the lease ^678abc\n");
  EXPECT_EQ(followups::list_json(folder_.tasks()),
            R"([{"id":"678abc","text":"Call Ana about the lease","done":true}])");
  // A text with line breaks stays one item; the same clock reading still gives a new id.
  upsert("", "line one\nline two", false);
  EXPECT_EQ(text(),
            "# Follow-ups\n\n- [x] Call Ana about the lease ^678abc\n"
            "- [ ] line one line two ^678abd\n");
  // A text that is not UTF-8 keeps the file a list.
  upsert("", "caf\xe9", false);
  EXPECT_EQ(followups::load(folder_.tasks()).back().text, "caf\uFFFD");
  // A blank text adds nothing.
  const std::string before = text();
  upsert("", " \t ", false);
  EXPECT_EQ(text(), before);
}

TEST_F(FollowupsFile, AnExistingIdChangesDoneAndTheTextWhenOneIsGiven) {
  put("# Follow-ups\n\n- [ ] Pay rent ^a1\n- [x] Book flights ^b2\n");
  struct Step {
    const char* id;
    const char* text;
    bool done;
    const char* file;
  };
  const Step steps[] = {
      {"a1", "", true, "# Follow-ups\n\n- [x] Pay rent ^a1\n- [x] Book flights ^b2\n"},
      {"b2", "  Book the train instead ", false,
       "# Follow-ups\n\n- [x] Pay rent ^a1\n- [ ] Book the train instead ^b2\n"},
      {"a1", " ", false, "# Follow-ups\n\n- [ ] Pay rent ^a1\n- [ ] Book the train instead ^b2\n"},
  };
  for (const Step& step : steps) {
    upsert(step.id, step.text, step.done);
    EXPECT_EQ(text(), step.file) << step.id << " " << step.text;
  }
}

TEST_F(FollowupsFile, AnUnknownIdLeavesTheFileByteForByte) {
  const std::string original = "# Follow-ups\r\n\r\n- [ ] typed by hand\r\n- [ ] Pay rent ^a1\r\n";
  put(original);
  upsert("zz9", "new text", true);
  EXPECT_TRUE(followups::remove(folder_.tasks(), "zz9"));
  EXPECT_EQ(text(), original);
}

TEST_F(FollowupsFile, HandTypedItemsGetIdsWhenTheFileIsWrittenAndKeepThem) {
  put("# Follow-ups\n\n- [ ] water plants\n* [X] renew passport\n- [ ] Pay rent ^678abc\n");
  upsert("678abc", "", true);
  const std::string written =
      "# Follow-ups\n\n- [ ] water plants ^678abd\n- [x] renew passport ^678abe\n"
      "- [x] Pay rent ^678abc\n";
  EXPECT_EQ(text(), written);
  EXPECT_TRUE(followups::upsert(folder_.tasks(), "678abd", "", true, fixed_nanos(0)));
  EXPECT_EQ(text(),
            "# Follow-ups\n\n- [x] water plants ^678abd\n- [x] renew passport ^678abe\n"
            "- [x] Pay rent ^678abc\n");
  // Removing leaves nothing without an id behind to number.
  EXPECT_TRUE(followups::remove(folder_.tasks(), "678abe"));
  EXPECT_EQ(text(), "# Follow-ups\n\n- [x] water plants ^678abd\n- [x] Pay rent ^678abc\n");
  EXPECT_TRUE(followups::remove(folder_.tasks(), "678abd"));
  EXPECT_TRUE(followups::remove(folder_.tasks(), "678abc"));
  EXPECT_EQ(text(), "# Follow-ups\n\n_Nothing outstanding._\n");
}

// Hand-typed items have no id until the phone is shown the list: an empty id names none of
// them, and the list the phone reads gives each its own id, written into the file once.
TEST_F(FollowupsFile, HandTypedItemsGetIdsThePhoneCanRemoveOneByOne) {
  const std::string typed =
      "# Follow-ups\r\n\r\nCall back first.\r\n- [ ] water plants\r\n"
      "* [X] renew passport\r\n";
  put(typed);
  EXPECT_TRUE(followups::remove(folder_.tasks(), ""));
  upsert("", "  ", true);
  EXPECT_EQ(text(), typed);

  const std::string listed = R"([{"id":"678abc","text":"water plants","done":false},)"
                             R"({"id":"678abd","text":"renew passport","done":true}])";
  EXPECT_EQ(followups::list_json(folder_.tasks(), fixed_nanos()), listed);
  const std::string with_ids =
      "# Follow-ups\r\n\r\nCall back first.\r\n"
      "- [ ] water plants ^678abc\r\n- [x] renew passport ^678abd\r\n";
  EXPECT_EQ(text(), with_ids);
  // Read again later, the items keep their ids and the file is not written again.
  EXPECT_EQ(followups::list_json(folder_.tasks(), fixed_nanos(0)), listed);
  EXPECT_EQ(text(), with_ids);

  EXPECT_TRUE(followups::remove(folder_.tasks(), "678abd"));
  EXPECT_EQ(followups::list_json(folder_.tasks()),
            R"([{"id":"678abc","text":"water plants","done":false}])");
  EXPECT_TRUE(followups::remove(folder_.tasks(), "678abc"));
  EXPECT_EQ(followups::list_json(folder_.tasks()), "[]");
  EXPECT_EQ(text(), "# Follow-ups\r\n\r\nCall back first.\r\n");
}

// A vault whose folder name the Windows code page cannot spell: the follow-ups and the briefings
// go into that very folder.
TEST(FollowupsVault, ANameOutsideTheCodePageKeepsItsFilesInside) {
  AgentFolder folder;
  const fs::path root = folder.notes() / support::path_from_utf8("J\u00fcrgen \u20ac \u65e5\u672c");
  fs::create_directories(root);
  AgentFolder::put(folder.data() / "vault.json",
                   nlohmann::json{{"root", support::path_to_utf8(root)}}.dump());
  EXPECT_EQ(followups::file_path(folder.tasks()), root / "followups.md");
  EXPECT_TRUE(followups::upsert(folder.tasks(), "", "Call Ana", false, fixed_nanos()));
  EXPECT_EQ(AgentFolder::read(root / "followups.md"), "# Follow-ups\n\n- [ ] Call Ana ^678abc\n");
  const keltopc_host_core::agent::briefing::ZonedTime morning{1767596400, 0};
  EXPECT_EQ(
      keltopc_host_core::agent::briefing::write_body(folder.tasks(), "Report.", false, morning),
      root / "briefings" / "2026-01-05-morning.md");
  EXPECT_TRUE(fs::is_regular_file(root / "briefings" / "2026-01-05-morning.md"));
  std::vector<fs::path> inside;
  for (const auto& entry : fs::directory_iterator(folder.notes())) {
    inside.push_back(entry.path());
  }
  EXPECT_EQ(inside, std::vector<fs::path>{root});  // no stray folder beside it
}

TEST_F(FollowupsFile, HeadingsProseAndBlankLinesStayAsTheyAre) {
  const std::string original =
      "# Things to chase\r\n"
      "Written on the train.\n"
      "\n"
      "- [ ] first ^a1\n"
      "  * [x]   second   ^b2\n"
      "\n"
      "## Later\n"
      "- [ ] typed by hand\n"
      "Trailing prose without a line end";
  struct Case {
    const char* name;
    std::function<void()> edit;
    std::string file;
  };
  const Case cases[] = {
      {"a changed item is written again in its place", [&] { upsert("b2", "", false); },
       "# Things to chase\r\nWritten on the train.\n\n- [ ] first ^a1\n- [ ] second ^b2\n\n"
       "## Later\n- [ ] typed by hand ^678abc\nTrailing prose without a line end"},
      {"a new item goes after the last item", [&] { upsert("", "third", false); },
       "# Things to chase\r\nWritten on the train.\n\n- [ ] first ^a1\n  * [x]   second   ^b2\n\n"
       "## Later\n- [ ] typed by hand ^678abc\n- [ ] third ^678abd\n"
       "Trailing prose without a line end"},
      {"a removed item's line goes", [&] { EXPECT_TRUE(followups::remove(folder_.tasks(), "a1")); },
       "# Things to chase\r\nWritten on the train.\n\n  * [x]   second   ^b2\n\n"
       "## Later\n- [ ] typed by hand\nTrailing prose without a line end"},
  };
  for (const Case& c : cases) {
    put(original);
    c.edit();
    EXPECT_EQ(text(), c.file) << c.name;
  }
}

TEST_F(FollowupsFile, AFileWithoutItemsGetsTheNewItemAtItsEnd) {
  struct Case {
    std::string before;
    std::string after;
  };
  const Case cases[] = {
      {"Notes only", "Notes only\n- [ ] call ^678abc\n"},
      {"Notes only\n", "Notes only\n- [ ] call ^678abc\n"},
      {"", "# Follow-ups\n\n- [ ] call ^678abc\n"},
      {"# Follow-ups\n\n_Nothing outstanding._\n", "# Follow-ups\n\n- [ ] call ^678abc\n"},
      // Not UTF-8: no items are read from it, and its bytes stay.
      {"- [ ] caf\xe9 ^a1\n", "- [ ] caf\xe9 ^a1\n- [ ] call ^678abc\n"},
  };
  for (const Case& c : cases) {
    put(c.before);
    upsert("", "call", false);
    EXPECT_EQ(text(), c.after) << c.before;
  }
  put("- [ ] caf\xe9 ^a1\n");
  EXPECT_EQ(followups::list_json(folder_.tasks()), "[]");
}

// The owner edits followups.md by hand, and Windows editors may save it with a UTF-8 byte order
// mark: it reads as without one and is not written back. A file saved as UTF-16 holds no item
// the host can read and is never written to, since an edit would put UTF-8 lines into it.
TEST_F(FollowupsFile, AByteOrderMarkReadsAsWithoutAndUtf16IsLeftAlone) {
  for (const std::string prefix : {"", "\xEF\xBB\xBF"}) {
    SCOPED_TRACE(prefix.empty() ? "without a mark" : "with a mark");
    put(prefix + "- [ ] first ^a1\r\n- [x] second ^b2\r\n");
    EXPECT_EQ(
        followups::list_json(folder_.tasks()),
        R"([{"id":"a1","text":"first","done":false},{"id":"b2","text":"second","done":true}])");
    upsert("a1", "", true);
    EXPECT_EQ(text(), "- [x] first ^a1\r\n- [x] second ^b2\r\n");
  }

  // With its mark, or without one under a title whose first character has no NUL byte: never
  // written to, and every answer says why.
  for (const std::string& wide : {std::string("\xFF\xFE-\0 \0[\0 \0]\0 \0x\0", 14),
                                  ::testing::utf16le("\u03A9 Errands\n- [ ] x ^a1\n", false)}) {
    put(wide);
    const auto why = std::unexpected(
        std::string("followups.md cannot be read: the file is in UTF-16 LE; save it as UTF-8"));
    EXPECT_EQ(followups::list_json(folder_.tasks()), why);
    EXPECT_EQ(followups::upsert(folder_.tasks(), "", "call", false, fixed_nanos()), why);
    EXPECT_EQ(followups::remove(folder_.tasks(), "a1"), why);
    EXPECT_TRUE(followups::load(folder_.tasks()).empty());
    EXPECT_EQ(text(), wide);
  }
}

// A clock a nanosecond further on at every reading, shared by the phones of a race: two reads
// that each gave the hand-typed items ids would give them different ones.
agent_store_fs::Clock ticking_nanos() {
  auto next = std::make_shared<std::atomic<std::int64_t>>(kNanos);
  return [next] {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(next->fetch_add(1))));
  };
}

std::vector<followups::Followup> listed_items(const std::string& json_text) {
  std::vector<followups::Followup> items;
  for (const auto& item : nlohmann::json::parse(json_text)) {
    items.push_back({item.at("id"), item.at("text"), item.at("done")});
  }
  return items;
}

// Two phones act on a file with hand-typed items at the same moment, 300 times over: what each
// is shown, and the file afterwards, must be what one phone after the other would give,
// whichever went first. The file is compared byte for byte with the owner's text plus the ids
// it holds, and every id a phone was shown must be one the file holds, for the same item.
class FollowupsRace : public FollowupsFile {
 protected:
  static constexpr int kRounds = 300;
  static constexpr std::string_view kTyped =
      "# Errands\r\n\nCall back first.\n- [ ] water plants\n* [X] renew passport\nSigned, me";

  // Runs `first` and `second` on two threads let go together. Not with std::latch: the MinGW
  // build's libstdc++ waits on it without a futex and can miss the wake-up, leaving both threads
  // waiting for good.
  static void race(const std::function<void()>& first, const std::function<void()>& second) {
    std::mutex mutex;
    std::condition_variable all_there;
    int arrived = 0;
    const auto arrive_and_wait = [&] {
      std::unique_lock lock(mutex);
      if (++arrived == 2) {
        all_there.notify_all();
      }
      all_there.wait(lock, [&] { return arrived == 2; });
    };
    std::thread other([&] {
      arrive_and_wait();
      second();
    });
    arrive_and_wait();
    first();
    other.join();
  }

  // The items of the file, after checking that their ids are set and all different.
  [[nodiscard]] std::vector<followups::Followup> items_with_ids() const {
    const auto items = followups::load(folder_.tasks());
    std::set<std::string> ids;
    for (const auto& item : items) {
      EXPECT_FALSE(item.id.empty()) << item.text;
      ids.insert(item.id);
    }
    EXPECT_EQ(ids.size(), items.size());
    return items;
  }

  // True when every item shown is in the file as it was shown.
  static bool all_held(const std::vector<followups::Followup>& shown,
                       const std::vector<followups::Followup>& held) {
    return std::all_of(shown.begin(), shown.end(), [&](const auto& item) {
      return std::find(held.begin(), held.end(), item) != held.end();
    });
  }
};

TEST_F(FollowupsRace, AnItemAddedWhileAnotherPhoneListsIsKept) {
  int lost = 0;
  int unknown = 0;
  int unexpected_file = 0;
  for (int round = 0; round < kRounds; ++round) {
    put(kTyped);
    const auto clock = ticking_nanos();
    std::string listed;
    race([&] { (void)followups::upsert(folder_.tasks(), "", "buy milk", false, clock); },
         [&] { listed = followups::list_json(folder_.tasks(), clock).value_or(""); });
    const auto items = items_with_ids();
    if (items.size() != 3 || items[2].text != "buy milk") {
      ++lost;
      continue;
    }
    const auto shown = listed_items(listed);
    if (shown.size() < 2 || !all_held(shown, items)) {
      ++unknown;
    }
    const std::string expected = "# Errands\r\n\nCall back first.\n- [ ] water plants ^" +
                                 items[0].id + "\n- [x] renew passport ^" + items[1].id +
                                 "\n- [ ] buy milk ^" + items[2].id + "\nSigned, me";
    if (text() != expected) {
      ++unexpected_file;
      ADD_FAILURE() << text();
    }
  }
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(unknown, 0);
  EXPECT_EQ(unexpected_file, 0);
}

TEST_F(FollowupsRace, TwoPhonesListingAtOnceAreShownTheIdsTheFileHolds) {
  int unknown = 0;
  int unexpected_file = 0;
  for (int round = 0; round < kRounds; ++round) {
    put(kTyped);
    const auto clock = ticking_nanos();
    std::string first;
    std::string second;
    race([&] { first = followups::list_json(folder_.tasks(), clock).value_or(""); },
         [&] { second = followups::list_json(folder_.tasks(), clock).value_or(""); });
    const auto items = items_with_ids();
    if (items.size() != 2 || listed_items(first) != items || listed_items(second) != items) {
      ++unknown;
      continue;
    }
    const std::string expected = "# Errands\r\n\nCall back first.\n- [ ] water plants ^" +
                                 items[0].id + "\n- [x] renew passport ^" + items[1].id +
                                 "\nSigned, me";
    if (text() != expected) {
      ++unexpected_file;
      ADD_FAILURE() << text();
    }
  }
  EXPECT_EQ(unknown, 0);
  EXPECT_EQ(unexpected_file, 0);
}

TEST(FollowupsNewId, LowestBitsOfTheClockInHex) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0"}, {-5'000'000'000, "0"}, {0x1000000, "0"}, {0xabcdef12, "cdef12"}, {0x0f, "f"}};
  for (const auto& [nanos, id] : cases) {
    EXPECT_EQ(followups::new_id(fixed_nanos(nanos)()), id) << nanos;
  }
}

}  // namespace
}  // namespace agent_test
