#include "support/files.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "testing/temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace support;

class Files : public ::testing::Test {
 protected:
  static std::string read_text(const fs::path& path) {
    const auto content = read_file(path);
    EXPECT_TRUE(content.has_value()) << content.error().text;
    return content ? std::string(as_text(*content)) : std::string();
  }

  static void put(const fs::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
  }

  // Names in the folder, so a test can see that no temporary file was left behind.
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder_)) {
      found.push_back(entry.path().filename().string());
    }
    std::sort(found.begin(), found.end());
    return found;
  }

  const ::testing::TempFolder temp_{"kelto-files-"};
  const fs::path folder_ = temp_.path();
};

TEST_F(Files, WritesAndReplacesWholeFiles) {
  const fs::path target = folder_ / "settings.json";
  ASSERT_TRUE(write_atomically(target, as_bytes("{\"first\": true}"), "settings.tmp"));
  EXPECT_EQ(read_text(target), "{\"first\": true}");
  ASSERT_TRUE(write_atomically(target, as_bytes("{}"), "settings.tmp"));
  EXPECT_EQ(read_text(target), "{}");
  ASSERT_TRUE(write_atomically(target, ByteView(), "settings.tmp"));
  EXPECT_EQ(read_text(target), "");
  EXPECT_EQ(names(), std::vector<std::string>{"settings.json"});

  Bytes binary(300'000);
  for (std::size_t i = 0; i < binary.size(); ++i) {
    binary[i] = static_cast<std::uint8_t>(i * 7);
  }
  ASSERT_TRUE(write_atomically(target, binary, ".settings.json.1.2.tmp"));
  EXPECT_EQ(read_file(target), binary);
  EXPECT_EQ(names(), std::vector<std::string>{"settings.json"});
}

TEST_F(Files, LeftoverTemporaryFileIsOverwritten) {
  const fs::path target = folder_ / "memory.json";
  put(folder_ / "memory.json.tmp", std::string(10'000, 'x'));
  ASSERT_TRUE(write_atomically(target, as_bytes("[]"), "memory.json.tmp"));
  EXPECT_EQ(read_text(target), "[]");
  EXPECT_EQ(names(), std::vector<std::string>{"memory.json"});
}

TEST_F(Files, MissingFolderIsNotFound) {
  const auto written = write_atomically(folder_ / "absent" / "peers.dat", as_bytes("[]"), "x.tmp");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind, FileError::Kind::NotFound);
  EXPECT_FALSE(written.error().text.empty());
  EXPECT_FALSE(fs::exists(folder_ / "absent"));
}

TEST_F(Files, TemporaryNameMustBeABareNameOfAnotherFile) {
  const fs::path target = folder_ / "peers.dat";
  put(target, "old");
  const std::string_view refused[] = {
      "",
      ".",
      "..",
      "../peers.tmp",
      "sub/peers.tmp",
      "sub\\peers.tmp",
      "/tmp/peers.tmp",
      std::string_view("peers\0.tmp", 10),
      "peers.dat",
  };
  for (const auto name : refused) {
    const auto written = write_atomically(target, as_bytes("new"), name);
    ASSERT_FALSE(written.has_value()) << name;
    EXPECT_EQ(written.error().kind, FileError::Kind::InvalidArgument) << name;
    EXPECT_FALSE(written.error().text.empty());
  }
  EXPECT_EQ(read_text(target), "old");
  EXPECT_EQ(names(), std::vector<std::string>{"peers.dat"});

  const auto no_name = write_atomically(folder_ / "", as_bytes("new"), "x.tmp");
  ASSERT_FALSE(no_name.has_value());
  EXPECT_EQ(no_name.error().kind, FileError::Kind::InvalidArgument);
}

TEST_F(Files, FailedRenameRemovesTheTemporaryFile) {
  // A folder with something in it cannot be replaced by a file.
  const fs::path target = folder_ / "policy.json";
  fs::create_directory(target);
  put(target / "inside", "keep");
  const auto written = write_atomically(target, as_bytes("{}"), ".policy.json.tmp");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind, FileError::Kind::Io);
  EXPECT_EQ(names(), std::vector<std::string>{"policy.json"});
  EXPECT_EQ(read_text(target / "inside"), "keep");
}

#ifndef _WIN32
// A folder whose entries may be changed but which cannot be opened for reading: the rename goes
// through, the flush of the folder cannot. The new content is what readers see, so the write is
// reported as done (a caller told otherwise would undo a live save), with a line on standard
// error.
TEST_F(Files, AFolderThatCannotBeFlushedStillReportsTheLiveRenameAsWritten) {
  const fs::path sealed = folder_ / "sealed";
  ASSERT_TRUE(fs::create_directory(sealed));
  put(sealed / "state.json", "old");
  constexpr uid_t kNobody = 65534;
  EXPECT_EXIT(
      {
        // Root opens every folder: the child gives root up first.
        if (::geteuid() == 0 && (::chown(sealed.c_str(), kNobody, kNobody) != 0 ||
                                 ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
          std::_Exit(3);
        }
        if (::chmod(sealed.c_str(), 0300) != 0) {
          std::_Exit(4);
        }
        const auto written =
            write_atomically(sealed / "state.json", as_bytes("new"), "state.json.tmp");
        const auto content = read_file(sealed / "state.json");
        std::_Exit(!written ? 1 : content && as_text(*content) == "new" ? 0 : 2);
      },
      ::testing::ExitedWithCode(0),
      "state\\.json was written, but its folder could not be flushed: Permission denied");
  fs::permissions(sealed, fs::perms::owner_all);
}
#endif

// A file that must be new: the first write creates it, a later one finds it there and leaves
// it as it was, and of writers racing for one name exactly one gets it.
TEST_F(Files, CreateNeverReplaces) {
  const fs::path target = folder_ / "task.json";
  ASSERT_TRUE(create_atomically(target, as_bytes("first"), ".task.1.tmp"));
  EXPECT_EQ(read_text(target), "first");
  const auto again = create_atomically(target, as_bytes("second"), ".task.2.tmp");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, FileError::Kind::Exists);
  EXPECT_EQ(read_text(target), "first");
  EXPECT_EQ(names(), std::vector<std::string>{"task.json"});

  constexpr int kWriters = 8;
  for (int round = 0; round < 20; ++round) {
    const fs::path raced = folder_ / ("raced-" + std::to_string(round) + ".json");
    std::atomic<int> created{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> writers;
    for (int i = 0; i < kWriters; ++i) {
      writers.emplace_back([&, i] {
        const std::string mine = "writer " + std::to_string(i);
        const auto written =
            create_atomically(raced, as_bytes(mine), ".raced." + std::to_string(i) + ".tmp");
        if (written) {
          ++created;
        } else if (written.error().kind == FileError::Kind::Exists) {
          ++refused;
        }
      });
    }
    for (auto& writer : writers) {
      writer.join();
    }
    EXPECT_EQ(created.load(), 1) << round;
    EXPECT_EQ(refused.load(), kWriters - 1) << round;
    EXPECT_TRUE(read_text(raced).starts_with("writer ")) << round;
  }
  EXPECT_EQ(names().size(), 21U);  // no temporary file left behind
}

TEST_F(Files, ReadErrors) {
  const auto missing = read_file(folder_ / "nothing.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, FileError::Kind::NotFound);
  EXPECT_FALSE(missing.error().text.empty());

  const auto missing_folder = read_file(folder_ / "none" / "nothing.json");
  ASSERT_FALSE(missing_folder.has_value());
  EXPECT_EQ(missing_folder.error().kind, FileError::Kind::NotFound);

  const auto folder = read_file(folder_);
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().kind, FileError::Kind::Io);
}

// A reader that keeps reading while the file is replaced again and again must find one whole
// version each time, never a mix of two or a short file.
TEST_F(Files, ConcurrentReaderNeverSeesATornFile) {
  constexpr std::size_t kSize = 1 << 20;
  constexpr int kWrites = 40;
  const fs::path target = folder_ / "big.json";
  const Bytes pattern_a(kSize, 'a');
  const Bytes pattern_b(kSize, 'b');
  ASSERT_TRUE(write_atomically(target, pattern_a, "big.tmp"));

  std::atomic<bool> writing_done{false};
  std::atomic<int> reads{0};
  std::atomic<int> torn{0};
  std::string first_fault;
  std::thread reader([&] {
    while (!writing_done.load() || reads.load() < 2) {
      const auto content = read_file(target);
      if (!content || content->size() != kSize ||
          std::any_of(content->begin(), content->end(),
                      [&](std::uint8_t b) { return b != content->front(); })) {
        if (torn++ == 0) {
          first_fault = content ? "mixed or short content, size " + std::to_string(content->size())
                                : content.error().text;
        }
      }
      ++reads;
    }
  });
  // Start replacing only once the reader is under way, so the two overlap.
  while (reads.load() == 0) {
    std::this_thread::yield();
  }
  // A failed write still lets the reader finish before the case ends.
  std::string write_fault;
  for (int i = 0; i < kWrites && write_fault.empty(); ++i) {
    const auto written = write_atomically(target, i % 2 == 0 ? pattern_b : pattern_a, "big.tmp");
    if (!written) {
      write_fault = written.error().text;
    }
  }
  writing_done = true;
  reader.join();
  ASSERT_EQ(write_fault, "");
  EXPECT_EQ(torn.load(), 0) << first_fault;
  EXPECT_EQ(read_file(target), pattern_a);
}

}  // namespace

// Paths travel as UTF-8 text: a name outside ASCII comes back as the same text after a trip
// through the file system, whatever the platform's narrow code page.
TEST_F(Files, PathsConvertToAndFromUtf8Text) {
  const std::string name = "J\xC3\xBCrgen \xE2\x82\xAC \xE6\x97\xA5\xE6\x9C\xAC.json";
  const fs::path target = folder_ / support::path_from_utf8(name);
  ASSERT_TRUE(write_atomically(target, as_bytes("{}"), "utf8.tmp"));
  std::vector<std::string> seen;
  for (const auto& entry : fs::directory_iterator(folder_)) {
    seen.push_back(support::path_to_utf8(entry.path().filename()));
  }
  EXPECT_EQ(seen, std::vector<std::string>{name});
  // Text that is not UTF-8 makes a path all the same, its invalid bytes replaced on the way
  // back (on Windows already on the way in).
  EXPECT_EQ(support::path_to_utf8(support::path_from_utf8("a\xFF"
                                                          "b")),
            "a\xEF\xBF\xBD"
            "b");
#ifndef _WIN32
  // A name that is not UTF-8 shows with its invalid bytes replaced.
  EXPECT_EQ(support::path_to_utf8(fs::path("a\xFF"
                                           "b")),
            "a\xEF\xBF\xBD"
            "b");
#endif
}
