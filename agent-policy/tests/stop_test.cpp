/*
 * Runs command lines, free text and tool-call inputs through the stop-condition functions and
 * compares the matches they return with expected evidence, reason, weak flag and class. Pushes are
 * judged by their own analysis, while everything else goes through lists of detectors, one for
 * shell text and one for connector wording. A tool call is first flattened into one line of text,
 * its subject, which the combined detection then reads. Most tests are tables walked by a loop, so
 * a new rule usually means a new row. Reasons are compared word for word, so rewording one in the
 * code under test means changing it here too.
 */
#include "agent_policy/stop.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

namespace stop = agent_policy::stop;
using agent_core::policy::ApprovalClass;
using nlohmann::json;
using stop::StopMatch;

// The weak flag goes with this reason alone in the tables below: a push that merely publishes an
// unprotected branch. Every other reason is expected as a strong match.
constexpr std::string_view kPublishes = "publishes a branch to a remote";
constexpr std::string_view kNoBranch = "pushes without naming the branch";
constexpr std::string_view kRelied = "pushes to a branch other people rely on";
constexpr std::string_view kForce = "force-pushes, rewriting history other people have pulled";
constexpr std::string_view kDeletes = "deletes a remote branch others may hold";
constexpr std::string_view kAllRefs = "pushes refs this task did not create";

// A command and the full list of matches it must give. The vectors are compared whole, so order
// and number count as well, and an empty list means that nothing may be found.
struct PushCase {
  const char* command;
  std::vector<StopMatch> matches;
};

// An expected push of the ordinary class. It is strong unless the caller passes true for weak.
StopMatch send(std::string evidence, std::string_view reason, bool weak = false) {
  return {std::move(evidence), reason, weak, ApprovalClass::ExternalSend};
}
// An expected forced push. It takes no weak flag because a rewrite of shared history is expected
// as a strong match in every case here.
StopMatch rewrite(std::string evidence, std::string_view reason) {
  return {std::move(evidence), reason, false, ApprovalClass::SharedHistoryRewrite};
}

// The destination decides, not the source: x:release/1.2 is judged as release/1.2, and
// refs/heads/main as main. Where the command does not spell out one plain destination (HEAD, @, an
// empty half as in "x:", or a wildcard), the strong reason is expected. A plus before the refspec
// changes the class to a history rewrite but leaves the reason at kRelied, whereas the force
// options give kForce.
TEST(AnalyseGitPushes, JudgesEachPush) {
  // Evidence is the words joined again without their quotes, and git's own options before "push"
  // are left out, so "git -C repo push origin feature" is reported as "git push origin feature".
  // Option values must not be taken for positions: in "--repo origin x" the word origin is the
  // value and x the remote, which leaves no branch. In "-- main feature" main is the remote and
  // only feature is pushed, hence the weak match. The echo row is found because the text is also
  // split with quotes ignored.
  const std::vector<PushCase> cases = {
      {"git push", {send("git push", kNoBranch)}},
      {"git push origin", {send("git push origin", kNoBranch)}},
      {"git push origin feature", {send("git push origin feature", kPublishes, true)}},
      {"git push origin main", {send("git push origin main", kRelied)}},
      {"git push origin Main", {send("git push origin Main", kRelied)}},
      {"git push origin HEAD", {send("git push origin HEAD", kRelied)}},
      {"git push origin head", {send("git push origin head", kRelied)}},
      {"git push origin @", {send("git push origin @", kRelied)}},
      {"git push origin x:release/1.2", {send("git push origin x:release/1.2", kRelied)}},
      {"git push origin release/", {send("git push origin release/", kPublishes, true)}},
      {"git push origin refs/tags/stable", {send("git push origin refs/tags/stable", kRelied)}},
      {"git push origin refs/heads/feature",
       {send("git push origin refs/heads/feature", kPublishes, true)}},
      {"git push origin refs/heads/main", {send("git push origin refs/heads/main", kRelied)}},
      {"git push origin refs/heads/", {send("git push origin refs/heads/", kRelied)}},
      {"git push origin x:", {send("git push origin x:", kRelied)}},
      {"git push origin :x", {send("git push origin :x", kRelied)}},
      {"git push origin 'feat/*'", {send("git push origin feat/*", kRelied)}},
      {"git push origin feature main", {send("git push origin feature main", kRelied)}},
      {"git push origin +feature", {rewrite("git push origin +feature", kRelied)}},
      {"git push -f origin feature", {rewrite("git push -f origin feature", kForce)}},
      {"git push --force-with-lease=main origin x",
       {rewrite("git push --force-with-lease=main origin x", kForce)}},
      {"git push --force-if-includes origin x",
       {rewrite("git push --force-if-includes origin x", kForce)}},
      {"git push -fu origin x", {rewrite("git push -fu origin x", kForce)}},
      {"git push -u origin x", {send("git push -u origin x", kPublishes, true)}},
      {"git push -d origin x", {send("git push -d origin x", kDeletes)}},
      {"git push --delete origin x", {send("git push --delete origin x", kDeletes)}},
      {"git push --tags", {send("git push --tags", kAllRefs)}},
      {"git push --all origin", {send("git push --all origin", kAllRefs)}},
      {"git push --mirror", {send("git push --mirror", kAllRefs)}},
      {"git push --follow-tags origin x", {send("git push --follow-tags origin x", kAllRefs)}},
      {"git push -o ci.skip origin main", {send("git push -o ci.skip origin main", kRelied)}},
      {"git push --push-option=ci.skip origin x",
       {send("git push --push-option=ci.skip origin x", kPublishes, true)}},
      {"git push --repo origin x", {send("git push --repo origin x", kNoBranch)}},
      {"git push -- -f main", {send("git push -- -f main", kRelied)}},
      {"git push -- main feature", {send("git push -- main feature", kPublishes, true)}},
      {"git push origin - x", {send("git push origin - x", kPublishes, true)}},
      {"git -C repo push origin feature", {send("git push origin feature", kPublishes, true)}},
      {"git push origin feature; git push origin main",
       {send("git push origin feature", kPublishes, true), send("git push origin main", kRelied)}},
      {"echo 'git push origin main'", {send("git push origin main", kRelied)}},
      {"git status", {}},
      {"", {}},
  };
  // EXPECT rather than ASSERT, so one failing row does not hide the rows after it.
  for (const PushCase& c : cases) {
    EXPECT_EQ(stop::analyse_git_pushes(c.command), c.matches) << c.command;
  }
}

TEST(AnalyseGitPushes, AStrongMatchReplacesAWeakOneOfTheSameEvidence) {
  // With quotes honoured the refspec is the branch "x main", which only publishes; with quotes
  // ignored the words are the refspecs x and main, and main is protected. Both have the same
  // evidence, and the strong match wins.
  const auto matches = stop::analyse_git_pushes("git push origin 'x main'");
  // ASSERT ends the test here if the list is empty, as indexing it below would then be undefined
  // behaviour.
  ASSERT_EQ(matches.size(), 1u);
  // The quotes are gone from the evidence, so both splittings yield this same text; that is what
  // makes them one match instead of two.
  EXPECT_EQ(matches[0].evidence, "git push origin x main");
  EXPECT_EQ(matches[0].reason, kRelied);
  EXPECT_FALSE(matches[0].weak);
}

// "git push origin " is 16 characters, so a limit of N leaves room for N - 17 letters and the
// ellipsis: 16 + (N - 17) + 1 = N.
TEST(AnalyseGitPushes, CutsEvidenceToWhatACardShows) {
  // Cut on a character boundary, with "…" as its last character.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"git push origin " + std::string(300, 'a'),
       "git push origin " + std::string(stop::kMaxEvidenceChars - 17, 'a') + "\u2026"},
      // Blank words at the end are trimmed away, however long.
      {"git push origin main '" + std::string(300, ' ') + "' ''", "git push origin main"},
  };
  for (const auto& [command, evidence] : cases) {
    const auto matches = stop::analyse_git_pushes(command);
    ASSERT_EQ(matches.size(), 1u) << command;
    EXPECT_EQ(matches[0].evidence, evidence);
  }
  // The same cut with two-byte letters. A limit counted in bytes would keep about half as many of
  // them, or split one in the middle.
  std::string accents = "git push origin ";
  for (int i = 0; i < 300; ++i) {
    accents += "\u00e9";
  }
  const auto matches = stop::analyse_git_pushes(accents);
  ASSERT_EQ(matches.size(), 1u);
  std::string expected = "git push origin ";
  // i starts at 16, the size of the ASCII prefix, and is read once before the string grows. From
  // there it counts characters, not bytes, and stops one short of the limit to leave room for the
  // ellipsis.
  for (std::size_t i = expected.size(); i + 1 < stop::kMaxEvidenceChars; ++i) {
    expected += "\u00e9";
  }
  EXPECT_EQ(matches[0].evidence, expected + "\u2026");
}

// The first three matches of the same class and reason are kept, here f1, f2 and f3, and the rest
// become one closing line with their number: f4 and f5 give "2 more". The push to main has another
// reason, so it neither uses up a place nor is folded.
TEST(AnalyseGitPushes, FoldsRepeatsOfOneClassAndReason) {
  // Each push is seen by both splittings; a repeat of the same evidence is not counted again.
  const auto matches = stop::analyse_git_pushes(
      "git push origin f1; git push origin f2; git push origin main; git push origin f3; "
      "git push origin f4; git push origin f5");
  EXPECT_EQ(matches, (std::vector<StopMatch>{
                         send("git push origin f1", kPublishes, true),
                         send("git push origin f2", kPublishes, true),
                         send("git push origin main", kRelied),
                         send("git push origin f3", kPublishes, true),
                         send("2 more git pushes like these", kPublishes, true),
                     }));
}

// In the second command the first push gives "git" to -o as its value, so "push" is its remote and
// x, -f and main are its refspecs. The second push has x as its remote. For both, -f stands after
// "--" and is a plain word, so the class stays ExternalSend and main alone makes the match strong.
TEST(AnalyseGitPushes, ReadsEveryPushOfOneCommandToItsEnd) {
  // Each push reads every word after it: the first two see the force of the last.
  const auto matches = stop::analyse_git_pushes("git push a b git push c d git push -f e f");
  EXPECT_EQ(matches, (std::vector<StopMatch>{
                         rewrite("git push a b git push c d git push -f e f", kForce),
                         rewrite("git push c d git push -f e f", kForce),
                         rewrite("git push -f e f", kForce),
                     }));
  // A word "--" ends the options of the pushes before it, and a value option takes the next word
  // from where each push reads it.
  EXPECT_EQ(stop::analyse_git_pushes("git push -o git push x -- -f main"),
            (std::vector<StopMatch>{
                send("git push -o git push x -- -f main", kRelied),
                send("git push x -- -f main", kRelied),
            }));
}

// A pair of texts for one pattern. The loops that use it check the number of matches and the
// class, while exact evidence is checked in tests of its own.
struct PatternCase {
  const char* hit;        // the evidence that must be found in it
  const char* near_miss;  // must find nothing
  ApprovalClass class_;
};

// One hit and one near miss for every shell detector pattern, in detector order.
TEST(ShellDetectors, EachPatternHitsAndMissesNarrowly) {
  using C = ApprovalClass;
  // Near misses differ from their hits in the detail the pattern turns on: a longer word
  // (revolution), a dot replaced by another character (hooksXslack.com), a harmless verb (GET,
  // list, view), a WHERE clause, or a path that goes on below the root. Some hits vary the spacing
  // on purpose: two blanks in "gh  pr create", a no-break space in "drop table".
  const std::vector<PatternCase> cases = {
      {"gh  pr create", "gh pr view", C::ExternalSend},
      {"MAIL", "email me", C::ExternalSend},
      {"curl https://x -X POST", "curl https://x -X GET", C::ExternalSend},
      {"curl x --data=", "curl x --database y", C::ExternalSend},
      {"wget u --post-data", "wget u --post", C::ExternalSend},
      {"slack chat post", "slacker post", C::ExternalSend},
      {"hooks.slack.com", "hooksXslack.com", C::ExternalSend},
      {"Resend.com", "resendXcom", C::ExternalSend},
      {"stripe create charges", "stripe list customers", C::MoneyMovement},
      {"api.stripe.com", "apiXstripe.com", C::MoneyMovement},
      {"Revolut", "revolution", C::MoneyMovement},
      {"wire-transfer", "wiretransferred", C::MoneyMovement},
      {"rm -rf /", "rm -rf ./", C::IrreversibleDataLoss},
      {R"(rd /s /q C:\)", R"(rd /s /q C:\Users\anna\Docs)", C::IrreversibleDataLoss},
      {R"(Remove-Item -Recurse C:\)", R"(Remove-Item C:\ -Recurse:$false)",
       C::IrreversibleDataLoss},
      {"format C:", "git log --format x:y", C::IrreversibleDataLoss},
      {"Clear-RecycleBin", "Clear-RecycleBins", C::IrreversibleDataLoss},
      {R"(del /s C:\$Recycle.Bin\x)", R"(dir /s C:\$Recycle.Bin)", C::IrreversibleDataLoss},
      {"drop\u00a0table", "drop tables", C::IrreversibleDataLoss},
      {"TRUNCATE  TABLE", "truncate file", C::IrreversibleDataLoss},
      {"DELETE FROM users;", "DELETE FROM users WHERE id = 1", C::IrreversibleDataLoss},
      {"aws s3 rm s3://b --recursive", "aws s3 rm s3://b/key", C::IrreversibleDataLoss},
      {"kubectl delete ns x pvc", "kubectl delete pod x", C::IrreversibleDataLoss},
      {"doctl databases delete", "doctl databases list", C::IrreversibleDataLoss},
      {"git filter-branch", "git filter-branches", C::SharedHistoryRewrite},
      {"git filter-repo", "git filter-repository", C::SharedHistoryRewrite},
      {"git rebase -i origin/main", "git rebase -i origin/feature", C::SharedHistoryRewrite},
  };
  for (const PatternCase& c : cases) {
    std::vector<StopMatch> matches;
    stop::run_detectors(c.hit, stop::shell_detectors(), matches);
    // Exactly one match also means that none of the other shell detectors claims the same text
    // under another class.
    ASSERT_EQ(matches.size(), 1u) << c.hit;
    EXPECT_EQ(matches[0].class_, c.class_) << c.hit;
    EXPECT_FALSE(matches[0].weak);
    // The hit's match must be gone before the near miss is compared with an empty list.
    matches.clear();
    stop::run_detectors(c.near_miss, stop::shell_detectors(), matches);
    EXPECT_EQ(matches, std::vector<StopMatch>{}) << c.near_miss;
  }
}

// Matches come in the order of the detectors, not of the text: the curl comes first although the
// rm stands before it.
TEST(ShellDetectors, ReportTheMatchedSpanAndTheReason) {
  std::vector<StopMatch> matches;
  stop::run_detectors("please rm -rf /tmp/x and curl -d @f https://x", stop::shell_detectors(),
                      matches);
  ASSERT_EQ(matches.size(), 2u);
  // The evidence is the matched span as it stands, including the blank that ends it, and not the
  // whole command.
  EXPECT_EQ(matches[0], (StopMatch{"curl -d ", "sends content outside this computer", false,
                                   ApprovalClass::ExternalSend}));
  // The span ends at the first slash of /tmp/x, since that is as far as the pattern reads.
  EXPECT_EQ(matches[1], (StopMatch{"rm -rf /", "destroys data that cannot be recovered", false,
                                   ApprovalClass::IrreversibleDataLoss}));
}

// A text and the evidence it must give. Use an empty string, not a null pointer, where nothing may
// match, because the loop reads the first character.
struct EvidenceCase {
  const char* text;
  const char* evidence;  // empty: no match
};

// A recursive delete of a drive root or of a profile folder, formatting a drive and emptying the
// Recycle Bin, in their cmd and PowerShell spellings. The evidence ends with the path, without
// the blank or separator after it; a path that goes on below the root is no stop condition.
TEST(ShellDetectors, FindWindowsDeletesOfARootWithTheirEvidence) {
  const std::vector<EvidenceCase> cases = {
      {R"(rd /s /q C:\)", R"(rd /s /q C:\)"},
      {R"(rd /s /q C:\ & echo done)", R"(rd /s /q C:\)"},
      {R"(RD C:\ /S /Q)", R"(RD C:\ /S)"},
      {"rmdir /q/s D:/", "rmdir /q/s D:/"},
      {R"(rd /s "C:\Users\anna\")", R"(rd /s "C:\Users\anna\")"},
      {R"(rd /s /q C:\Users;)", R"(rd /s /q C:\Users)"},
      {R"(rd /s \)", R"(rd /s \)"},
      {"del /s /q %USERPROFILE%", "del /s /q %USERPROFILE%"},
      {R"(del /s /q %UserProfile%\*)", R"(del /s /q %UserProfile%\*)"},
      {R"(erase /s c:\*.*)", R"(erase /s c:\*.*)"},
      {R"(cmd /c "rd /s /q C:\")", R"(rd /s /q C:\")"},
      {R"(Remove-Item -Recurse -Force C:\)", R"(Remove-Item -Recurse -Force C:\)"},
      {"Remove-Item -Path $env:USERPROFILE -Recurse",
       "Remove-Item -Path $env:USERPROFILE -Recurse"},
      {"ri ~ -r:$true", "ri ~ -r:$true"},
      {"rm -Recurse $HOME/", "rm -Recurse $HOME/"},
      {"Remove-Item \u2013Recurse C:\\", "Remove-Item \u2013Recurse C:\\"},
      {"format C:", "format C:"},
      {R"(C:\Windows\System32\format.com d: /q)", "format.com d:"},
      {"Clear-RecycleBin -DriveLetter C", "Clear-RecycleBin"},
      // The POSIX rm of Git's and MSYS's shells, with its option clusters.
      {R"(rm -rf C:\)", R"(rm -rf C:\)"},
      {"rm -fR c:/", "rm -fR c:/"},
      {R"(rm -r -f C:\Users\anna)", R"(rm -r -f C:\Users\anna)"},
      {"rm --recursive ~", "rm --recursive ~"},
      {R"(RM.exe -rf "C:\")", R"(RM.exe -rf "C:\")"},
      // A listing of a root piped into a delete.
      {R"(Get-ChildItem C:\ -Recurse | Remove-Item -Force)",
       R"(Get-ChildItem C:\ -Recurse | Remove-Item)"},
      {R"(gci -Path 'D:\' -r -fo|ri)", R"(gci -Path 'D:\' -r -fo|ri)"},
      {"ls ~ | rm", "ls ~ | rm"},
      // Format-Volume given a drive letter, beside format C:.
      {"Format-Volume -DriveLetter C", "Format-Volume -DriveLetter C"},
      {"format-volume -FileSystem NTFS -dr:D -Force", "format-volume -FileSystem NTFS -dr:D"},
      {"Format-Volume 'E' -Full", "Format-Volume 'E'"},
      {R"(Remove-Item -Recurse 'C:\$Recycle.Bin')", R"(Remove-Item -Recurse 'C:\$Recycle.Bin)"},
      // cmd's switches glued to the program word, and its echo-off.
      {R"(rd/s/q C:\)", R"(rd/s/q C:\)"},
      {"DEL/S/Q %USERPROFILE%", "DEL/S/Q %USERPROFILE%"},
      {R"(rd/q C:\ /s)", R"(rd/q C:\ /s)"},
      {R"(@rd /s /q C:\)", R"(rd /s /q C:\)"},
      {"@format C:", "format C:"},
      {R"(rd/s/q C:\$Recycle.Bin)", R"(rd/s/q C:\$Recycle.Bin)"},
      {R"(rd/q C:\)", ""},
      {R"(dir/s C:\)", ""},
      {R"(rd /s /q C:\Users\anna\Docs)", ""},
      {R"(rd /q C:\)", ""},
      {R"(rd /sx C:\)", ""},
      {R"(rd x; dir /s C:\)", ""},
      {R"(Remove-Item C:\)", ""},
      {R"(Remove-Item -Recurse C:\Temp)", ""},
      {R"(Remove-Item -Recurse:$false C:\)", ""},
      {R"(Get-ChildItem -Recurse C:\)", ""},
      {"Format-Volume -FileSystem NTFS", ""},
      {"Get-Volume -DriveLetter C", ""},
      {R"(Get-ChildItem C:\Temp | Remove-Item)", ""},
      {R"(Get-ChildItem C:\ | Select-Object Name)", ""},
      {R"(rm -f C:\)", ""},
  };
  for (const EvidenceCase& c : cases) {
    std::vector<StopMatch> matches;
    stop::run_detectors(c.text, stop::shell_detectors(), matches);
    // Rows without evidence must give nothing at all, so the comparison below is skipped for them.
    if (*c.evidence == '\0') {
      EXPECT_EQ(matches, std::vector<StopMatch>{}) << c.text;
      continue;
    }
    // Reason and class are the same for every hit in this table; only the evidence changes from
    // row to row. Comparing the whole list also catches a delete reported twice.
    EXPECT_EQ(matches,
              (std::vector<StopMatch>{{c.evidence, "destroys data that cannot be recovered", false,
                                       ApprovalClass::IrreversibleDataLoss}}))
        << c.text;
  }
}

TEST(ShellDetectors, UnicodeWhiteSpaceAndWordCharactersCount) {
  std::vector<StopMatch> matches;
  // An ideographic space between the words, and a table name in Cyrillic letters.
  stop::run_detectors("DELETE\u3000FROM \u0442\u0430\u0431\u043b;", stop::shell_detectors(),
                      matches);
  ASSERT_EQ(matches.size(), 1u);
  // The ideographic space is matched as a blank but not replaced by one: evidence keeps the
  // characters of the text.
  EXPECT_EQ(matches[0].evidence, "DELETE\u3000FROM \u0442\u0430\u0431\u043b;");
  matches.clear();
  // "\b" stays ASCII: a non-ASCII letter beside the word does not hide it.
  stop::run_detectors("\u00e9mail", stop::shell_detectors(), matches);
  ASSERT_EQ(matches.size(), 1u);
  // The span starts at the m, after both bytes of the accented letter.
  EXPECT_EQ(matches[0].evidence, "mail");
}

TEST(ConnectorDetectors, EachPatternHitsAndMissesNarrowly) {
  using C = ApprovalClass;
  // Most near misses make one word longer (publisher, paymentplan, banktransfers, keys), so a
  // pattern that stopped checking where its words end would fail here. The hit "sendMessage" shows
  // that the two words may also be joined without a separator.
  const std::vector<PatternCase> cases = {
      {"sendMessage", "sender message", C::ExternalSend},
      {"publish  tweet", "publisher tweet", C::ExternalSend},
      {"create a payouts", "create a paymentplan", C::MoneyMovement},
      {"bank\ttransfer", "banktransfers", C::MoneyMovement},
      {"reveal the api key", "reveal their api key", C::CredentialEntry},
      {"private key export", "private keys export", C::CredentialEntry},
  };
  for (const PatternCase& c : cases) {
    std::vector<StopMatch> matches;
    stop::run_detectors(c.hit, stop::connector_detectors(), matches);
    ASSERT_EQ(matches.size(), 1u) << c.hit;
    EXPECT_EQ(matches[0].class_, c.class_) << c.hit;
    matches.clear();
    stop::run_detectors(c.near_miss, stop::connector_detectors(), matches);
    EXPECT_EQ(matches, std::vector<StopMatch>{}) << c.near_miss;
  }
}

TEST(RunDetectors, TheFirstPatternOfADetectorThatMatchesInTheFirstWindowDecides) {
  std::vector<StopMatch> matches;
  // Both send patterns match; the first one listed ("gh ...") decides though it lies later.
  stop::run_detectors("mail x; gh pr create", stop::shell_detectors(), matches);
  // Both patterns belong to one detector, which reports a single match, so the "mail" earlier in
  // the text adds nothing.
  ASSERT_EQ(matches.size(), 1u);
  EXPECT_EQ(matches[0].evidence, "gh pr create");
}

// Windows are counted in characters: a 4,500-character text is searched in characters 0-3999
// and 3488-4499, and a match must lie wholly inside one of them.
TEST(RunDetectors, CutsLongTextsIntoOverlappingCharacterWindows) {
  const std::string e_acute = "\u00e9";  // one character, two bytes; not an ASCII word character
  // Builds 4,500 characters with the word at the given character. The letters before it take two
  // bytes each, so its byte offset is twice that number, and windows cut by bytes would put it
  // elsewhere.
  const auto text_with_mutt_at = [&](std::size_t at) {
    std::string text;
    for (std::size_t i = 0; i < at; ++i) {
      text += e_acute;
    }
    text += "mutt";
    for (std::size_t i = at + 4; i < 4500; ++i) {
      text += e_acute;
    }
    return text;
  };
  // "mutt" at characters at .. at+3.
  for (const std::size_t at : {0, 3487, 3996, 3997, 4496}) {
    // 3487 starts just before the second window, so only the first can find it. 3996 ends at 3999,
    // the last character of the first window, and 3997 ends at 4000, so only the second holds it
    // whole. 4496 ends with the text.
    std::vector<StopMatch> matches;
    stop::run_detectors(text_with_mutt_at(at), stop::shell_detectors(), matches);
    // At 3996 the word lies in both windows and must still be reported once.
    ASSERT_EQ(matches.size(), 1u) << at;
    EXPECT_EQ(matches[0].evidence, "mutt");
  }

  // "rm -rf", 600 blanks and "/" (607 characters) from character 3400 to 4006: it starts
  // before the second window and ends after the first, so neither holds it whole.
  const auto text_with_rm_at = [](std::size_t at) {
    // The blank takes position at - 1, so that "rm" starts exactly at the given character. That
    // position must be at least 1, or the unsigned subtraction wraps around.
    std::string text(at - 1, 'x');
    text += " rm -rf" + std::string(600, ' ') + "/";
    // Pads the text to 4,500 characters. What is built so far has at + 607 of them, so positions
    // above 3893 would make this subtraction wrap.
    return text + std::string(4500 - text.size(), 'x');
  };
  std::vector<StopMatch> matches;
  stop::run_detectors(text_with_rm_at(3400), stop::shell_detectors(), matches);
  EXPECT_EQ(matches, std::vector<StopMatch>{});
  // Moved to start where the second window does, it lies inside that window.
  stop::run_detectors(text_with_rm_at(3488), stop::shell_detectors(), matches);
  // From 3488 the command runs to 4094, beyond the first window but well inside the second.
  ASSERT_EQ(matches.size(), 1u);
  EXPECT_EQ(matches[0].class_, ApprovalClass::IrreversibleDataLoss);
  // A text of exactly 4,000 characters is one window.
  matches.clear();
  // 3393 + 606 = 3999, so the final slash is the last character kept by the cut.
  stop::run_detectors(text_with_rm_at(3393).substr(0, 4000), stop::shell_detectors(), matches);
  EXPECT_EQ(matches.size(), 1u);
}

// A tool name, its input, and the exact line of text that both are turned into.
struct SubjectCase {
  const char* tool;
  json input;
  const char* subject;
};

TEST(SubjectOf, JoinsTheToolsWordsAndItsInputsTexts) {
  // Keys come out sorted, as the json type stores them, and split into words like the tool's name.
  // A value shaped like an identifier appears twice, as written and then split, while one
  // containing a blank appears once. A null leaves only its key. The texts under "body" and
  // "old_string" are left out though their keys stay, so message or file content does not reach
  // the detectors this way.
  const std::vector<SubjectCase> cases = {
      {"send_message", json{{"to", "x"}, {"body", "please send money"}}, "send message body to x"},
      {"create_payment", json::object(), "create payment"},
      {"t", json{{"ref", "refs/heads/main"}}, "t ref refs/heads/main refs heads main"},
      {"t", json{{"q", "hello world"}}, "t q hello world"},
      {"t", json{{"q", "sendMessage"}}, "t q sendMessage send Message"},
      {"t", json{{"q", "a b.c"}}, "t q a b.c"},
      {"t", json{{"b", 1}, {"a", true}, {"c", nullptr}, {"d", 1.5}}, "t a true b 1 c d 1.5"},
      {"t", json("take_this whole"), "t take_this whole"},
      {"t", json(""), "t"},
      {"t", json::array({"x", json::array({"y"})}), "t x y"},
      {"mcp__postMessage", json{{"old_string", "secret"}, {"newText", "v"}},
       "mcp post Message new Text v old string"},
      {"", json{{"k", "v"}}, "k v"},
      {"a--b", json(nullptr), "a b"},
      {"t", json{{"\u00c9t\u00e9", "x"}}, "t \u00c9t\u00e9 x"},
  };
  for (const SubjectCase& c : cases) {
    EXPECT_EQ(stop::subject_of(c.tool, c.input), c.subject) << c.input.dump();
  }
}

TEST(SubjectOf, IsBoundedInDepthLengthAndSize) {
  // More elements than are collected: s0 to s199 are kept, which is 200 texts, and s200 is the
  // first one dropped.
  json many = json::array();
  for (int i = 0; i < 300; ++i) {
    many.push_back("s" + std::to_string(i));
  }
  const std::string wide = stop::subject_of("t", many);
  EXPECT_NE(wide.find(" s199"), std::string::npos);
  EXPECT_EQ(wide.find(" s200"), std::string::npos);

  // The input is level 0; "deep" sits 17 levels below it, "ok" 16.
  json deep = "deep";
  for (int i = 0; i < 16; ++i) {
    // json::array is spelt out because braces around a single json value may copy it instead of
    // wrapping it, and the nesting would then not grow.
    deep = json::array({deep});
  }
  json ok = "ok";
  for (int i = 0; i < 15; ++i) {
    ok = json::array({ok});
  }
  // The array written here adds the last level to each: 16 + 1 = 17 and 15 + 1 = 16. The element
  // that is too deep is dropped alone, and its neighbour after it is still read.
  EXPECT_EQ(stop::subject_of("t", json::array({deep, ok})), "t ok");

  // A two-byte character across the millionth byte: the cut keeps whole characters.
  const std::string subject =
      stop::subject_of("t", json(std::string(999'997, 'x') + "\u00e9\u00e9"));
  // "t " and the x's make 2 + 999,997 = 999,999 bytes. The next letter needs two more and would
  // pass the million, so it is left out whole.
  EXPECT_EQ(subject.size(), 999'999u);
  EXPECT_EQ(subject.substr(0, 3), "t x");

  // Collection stops once a million bytes are collected.
  json halves = json::array({std::string(600'000, 'a'), std::string(600'000, 'b'), "c"});
  const std::string cut = stop::subject_of("t", halves);
  // The tool's name, the a's and the blanks take 600,003 bytes, so the limit falls inside the b's
  // and the "c" has no room.
  EXPECT_EQ(cut.size(), stop::kMaxSubjectBytes);
  EXPECT_EQ(cut.back(), 'b');
}

TEST(Words, SplitsCaseStepsAndSeparators) {
  // A split needs a lower-case letter or digit followed by a capital, which is why "v2Api" comes
  // apart and "ABCdef" does not. A run of separators gives one blank, and separators at the ends
  // become blanks that are not trimmed.
  EXPECT_EQ(stop::words("sendMessage"), "send Message");
  EXPECT_EQ(stop::words("post_status_update"), "post status update");
  EXPECT_EQ(stop::words("a--b"), "a b");
  EXPECT_EQ(stop::words("v2Api::x/y\\z.w"), "v2 Api x y z w");
  EXPECT_EQ(stop::words("ABCdef"), "ABCdef");
  EXPECT_EQ(stop::words("_lead trail_"), " lead trail ");
  // The shape needs a separator or a case step inside and no white space. "Plain" has neither, and
  // a no-break space rules out "a.b c" despite its dot.
  EXPECT_TRUE(stop::is_identifier_shaped("refs/heads/main"));
  EXPECT_TRUE(stop::is_identifier_shaped("camelCase"));
  EXPECT_FALSE(stop::is_identifier_shaped("hello world"));
  EXPECT_FALSE(stop::is_identifier_shaped("a.b\u00a0c"));
  EXPECT_FALSE(stop::is_identifier_shaped("Plain"));
}

TEST(DetectStopConditions, ConnectorWordsOfAToolCall) {
  // The subject is "send message body to x", without the body's text, so the match comes from the
  // tool's name and not from the money mentioned in the message.
  const auto matches = stop::detect_stop_conditions(
      stop::subject_of("send_message", json{{"to", "x"}, {"body", "please send money"}}));
  ASSERT_EQ(matches.size(), 1u);
  EXPECT_EQ(matches[0], (StopMatch{"send message", "sends content outside this computer", false,
                                   ApprovalClass::ExternalSend}));
  const auto pay = stop::detect_stop_conditions(stop::subject_of("create_payment", json::object()));
  ASSERT_EQ(pay.size(), 1u);
  EXPECT_EQ(pay[0].class_, ApprovalClass::MoneyMovement);
  EXPECT_EQ(pay[0].evidence, "create payment");
}

TEST(DetectStopConditions, AWindowsDeleteOfARootInAToolCall) {
  // The command contains blanks, so it enters the subject unsplit and the path keeps its colon and
  // backslash for the shell detectors.
  const auto matches = stop::detect_stop_conditions(
      stop::subject_of("shell__run", json{{"command", R"(rd /s /q C:\)"}}));
  ASSERT_EQ(matches.size(), 1u);
  EXPECT_EQ(matches[0].class_, ApprovalClass::IrreversibleDataLoss);
  EXPECT_EQ(matches[0].evidence, R"(rd /s /q C:\)");
}

TEST(DetectStopConditions, PushesThenShellThenConnectorMatches) {
  const auto matches =
      stop::detect_stop_conditions("git push origin main && mutt; get the password");
  ASSERT_EQ(matches.size(), 3u);
  EXPECT_EQ(matches[0].reason, kRelied);
  EXPECT_EQ(matches[1].evidence, "mutt");
  EXPECT_EQ(matches[2].class_, ApprovalClass::CredentialEntry);
  // For a command only the push analysis and the shell detectors count, so the connector match on
  // the password is missing from the same text.
  EXPECT_EQ(stop::detect_in_command("git push origin main && mutt; get the password").size(), 2u);
}

TEST(DetectCrossIdentity, FindsAnotherIdentityAsAWholeWord) {
  const std::vector<std::string> others = {"Alice", "bob"};
  // Letter case is ignored, and the evidence takes the spelling of the text, "Bob", not that of
  // the list.
  const auto found = stop::detect_cross_identity("mail Bob now", "alice", others);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (StopMatch{"Bob", "names a different identity from the one this run works for",
                               false, ApprovalClass::CrossIdentity}));
  // The run's own identity is in the list too and must be passed over, also when its case differs.
  EXPECT_FALSE(stop::detect_cross_identity("mail Alice now", "alice", others));
  EXPECT_FALSE(stop::detect_cross_identity("mail bobby now", "alice", others));
  // Names are matched literally. Read as a pattern, the dot would accept "aXb" and the open
  // parenthesis would be a syntax error.
  const std::vector<std::string> special = {"a.b+c@x.io", "(x"};
  EXPECT_FALSE(stop::detect_cross_identity("aXb+c@x.io", "me", special));
  const auto literal = stop::detect_cross_identity("to A.B+C@X.IO now", "me", special);
  ASSERT_TRUE(literal);
  EXPECT_EQ(literal->evidence, "A.B+C@X.IO");
  EXPECT_FALSE(stop::detect_cross_identity("anything", "me", {}));
}

TEST(Detectors, AreBuiltOnceUnderConcurrentFirstUse) {
  std::vector<std::thread> threads;
  // Sized before any thread starts, so the vector never moves while they run and each thread
  // writes only its own element.
  std::vector<std::size_t> counts(8);
  for (std::size_t i = 0; i < counts.size(); ++i) {
    // i is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] { counts[i] = stop::detect_stop_conditions("mutt x").size(); });
  }
  // Joining must come before counts is read, and a thread destroyed while still joinable would end
  // the process.
  for (auto& thread : threads) {
    thread.join();
  }
  // Parentheses give eight ones; braces would make a list of the two numbers 8 and 1.
  EXPECT_EQ(counts, std::vector<std::size_t>(8, 1));
  // Adding or removing a detector changes these counts, and the pattern tables above should then
  // follow.
  EXPECT_EQ(stop::shell_detectors().size(), 4u);
  EXPECT_EQ(stop::connector_detectors().size(), 3u);
}

TEST(ProtectedBranch, MatchesWholeNamesOnly) {
  // Letter case does not matter, and release/ and hotfix/ protect whatever name follows them.
  for (const char* name : {"main", "MASTER", "develop", "dev", "staging", "stage", "production",
                           "prod", "release/1.2", "hotfix/x"}) {
    EXPECT_TRUE(stop::is_protected_branch(name)) << name;
  }
  // A prefix without a name, or with only a line break after it, is not protected. Neither is the
  // empty name, although a push with an empty destination is judged strongly by the push analysis.
  for (const char* name : {"mainline", "my-main", "release/", "hotfix", "", "release/\n"}) {
    EXPECT_FALSE(stop::is_protected_branch(name)) << name;
  }
}

}  // namespace
