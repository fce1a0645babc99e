#include "support/detail/busy_retry.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace support::detail;
using support::FileError;

class FakeBusyPorts final : public BusyPorts {
 public:
  bool is_folder(const std::filesystem::path& path) override {
    EXPECT_EQ(path, "target");
    return folder;
  }
  void pause() override { ++pauses; }

  bool folder = false;
  int pauses = 0;
};

// Plays back `errors` one per attempt, repeating the last one once they run out.
struct Attempts {
  std::vector<std::uint32_t> errors;
  int made = 0;

  std::uint32_t operator()() {
    const auto at = std::min<std::size_t>(made++, errors.size() - 1);
    return errors[at];
  }
};

TEST(BusyRetry, WaitsOutABusyFileAndNothingElse) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> errors;
    bool folder;
    std::uint32_t result;
    int attempts;
  };
  const std::vector<Case> cases = {
      {"done at once", {kErrorSuccess}, false, kErrorSuccess, 1},
      {"sharing violation, then done",
       {kErrorSharingViolation, kErrorSharingViolation, kErrorSuccess},
       false,
       kErrorSuccess,
       3},
      {"every busy error is waited out",
       {kErrorLockViolation, kErrorAccessDenied, kErrorSharingViolation, kErrorSuccess},
       false,
       kErrorSuccess,
       4},
      {"busy, then a lasting error",
       {kErrorSharingViolation, kErrorPathNotFound},
       false,
       kErrorPathNotFound,
       2},
      {"missing file", {kErrorFileNotFound}, false, kErrorFileNotFound, 1},
      {"a folder in the way", {kErrorAccessDenied}, true, kErrorAccessDenied, 1},
      {"busy for good", {kErrorSharingViolation}, false, kErrorSharingViolation, kBusyAttempts},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBusyPorts ports;
    ports.folder = c.folder;
    Attempts attempts{c.errors};
    EXPECT_EQ(retry_while_busy("target", ports, std::ref(attempts)), c.result);
    EXPECT_EQ(attempts.made, c.attempts);
    EXPECT_EQ(ports.pauses, c.attempts - 1);
  }
}

TEST(BusyRetry, SystemErrorsBecomeFileErrors) {
  struct Case {
    const char* name;
    std::uint32_t error;
    std::u16string text;
    FileError::Kind kind;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"missing file", kErrorFileNotFound, u"The system cannot find the file specified.\r\n",
       FileError::Kind::NotFound, "The system cannot find the file specified."},
      {"missing folder", kErrorPathNotFound, u"The system cannot find the path specified. \r\n",
       FileError::Kind::NotFound, "The system cannot find the path specified."},
      {"name taken", kErrorAlreadyExists,
       u"Cannot create a file when that file already exists.\r\n", FileError::Kind::Exists,
       "Cannot create a file when that file already exists."},
      {"file exists", kErrorFileExists, u"The file exists.\r\n", FileError::Kind::Exists,
       "The file exists."},
      {"access denied", kErrorAccessDenied, u"Access is denied.\r\n", FileError::Kind::Io,
       "Access is denied."},
      {"text beyond ASCII", 1453, u"Quota \u00fcberschritten.\r\n", FileError::Kind::Io,
       "Quota \xc3\xbc"
       "berschritten."},
      {"no text", kErrorSharingViolation, u"", FileError::Kind::Io, "system error 32"},
      {"only a line break", kErrorLockViolation, u"\r\n", FileError::Kind::Io, "system error 33"},
      {"broken UTF-16", 87, std::u16string(1, char16_t{0xD800}), FileError::Kind::Io,
       "system error 87"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FileError error = file_error(c.error, c.text);
    EXPECT_EQ(error.kind, c.kind);
    EXPECT_EQ(error.text, c.shown);
  }
}

}  // namespace
