// Reading, writing, backing up and scanning the tools' JSON files.
#include "hooks/hook_files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "common/atomic_file.hpp"
#include "hooks/hook_command.hpp"
#include "hooks/hook_fixture.hpp"
#include "support/expect_failure.hpp"

namespace tallyglow::hooks::testing {
namespace {

// Each test gets its own temporary home, so the tool directory starts empty and file_count sees
// only what the test and the code under test put there.
class HookFiles : public HookFixture {
 protected:
  // Only builds the path; the tests that make a directory, link or fifo create the parent
  // themselves, as create_directories on dir.json does before mkfifo.
  fs::path file(const std::string& name) const { return home() / "tool" / name; }
};

// The message of the HookError that `action` throws ("" when it throws none).
template <typename Action>
std::string hook_error(Action action) {
  // An empty result means the action finished without throwing, so callers search the message with
  // find, and a missing error fails the check as well.
  return tallyglow::testing::failure_message<HookError>(action);
}

TEST_F(HookFiles, ReadingMissingFileGivesAnEmptyObject) {
  // A missing file reads as an empty object rather than an error, so callers can treat "no
  // settings yet" like "{}".
  EXPECT_EQ(read_json_strict(file("missing.json")), common::Json::object());
}

TEST_F(HookFiles, ReadingSkipsAByteOrderMarkAndKeepsMemberOrder) {
  write_text(file("bom.json"), "\xEF\xBB\xBF{\"z\": 1, \"a\": \"中文\"}");
  const common::Json document = read_json_strict(file("bom.json"));
  // The three leading bytes are skipped before parsing, and "z" still printing before "a" shows
  // that the Json type keeps members in insertion order rather than sorting them.
  EXPECT_EQ(document.dump(), R"({"z":1,"a":"中文"})");
}

TEST_F(HookFiles, ReadingFailsWithTheParsersMessage) {
  // Each case pairs file content with a fragment of the parser's own message: empty input, a
  // trailing comma, a comment line (rejected, not skipped) and an invalid byte inside a string.
  const std::pair<const char*, const char*> cases[] = {
      {"", "unexpected end of input"},
      {"{\"a\": 1,}", "parse error"},
      {"// note\n{}", "parse error"},
      {"{\"a\": \"\xff\"}", "invalid string: ill-formed UTF-8"},
  };
  for (const auto& [content, message] : cases) {
    write_text(file("broken.json"), content);
    // Streaming content into the failure names the case that went wrong, since all four share one
    // file name.
    EXPECT_NE(hook_error([&] { read_json_strict(file("broken.json")); }).find(message),
              std::string::npos)
        << content;
  }
}

TEST_F(HookFiles, SomethingOtherThanARegularFileIsRefused) {
  fs::create_directories(file("dir.json"));
  // A fifo is included because opening it for reading would block until a writer appears; the test
  // finishing at all shows that the type is checked before any read.
  ASSERT_EQ(::mkfifo(file("fifo.json").c_str(), 0600), 0);
  for (const char* name : {"dir.json", "fifo.json"}) {
    EXPECT_NE(hook_error([&] { read_json_strict(file(name)); }).find("not a regular file"),
              std::string::npos);
    EXPECT_NE(hook_error([&] { backup_file(file(name)); }).find("not a regular file"),
              std::string::npos);
    // The write path fails with common::FileError rather than HookError, unlike reading and
    // backing up.
    EXPECT_THROW(write_json(file(name), common::Json::object()), common::FileError);
  }
  // None of the three refusals replaced the directory or the fifo with a regular file.
  EXPECT_TRUE(fs::is_directory(file("dir.json")));
  EXPECT_TRUE(fs::is_fifo(file("fifo.json")));
}

TEST_F(HookFiles, WritingUsesTheIndentedStyleAndOneFinalLineFeed) {
  const common::Json value = {{"hooks", common::Json::object()},
                              {"list", common::Json::array({1, "é \"q\" \\ \n\x01"})},
                              {"empty", common::Json::array()}};
  // The parent directories "sub/dir" do not exist beforehand; write_json creates them.
  write_json(file("sub/dir/out.json"), value);
  // Two-space indent, empty containers kept as {} and [] on one line, é left as raw UTF-8, while
  // the quote, backslash, newline and the 0x01 byte are escaped, and exactly one trailing line
  // feed.
  EXPECT_EQ(
      read_text(file("sub/dir/out.json")),
      "{\n  \"hooks\": {},\n  \"list\": [\n    1,\n    \"é \\\"q\\\" \\\\ \\n\\u0001\"\n  ],\n"
      "  \"empty\": []\n}\n");
}

TEST_F(HookFiles, WritingThroughASymlinkKeepsTheLinkAndThePermissions) {
  const fs::path target = home() / "dotfiles" / "settings.json";
  write_text(target, "{}");
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(home() / "tool");
  fs::create_symlink(target, file("settings.json"));
  // Writing through the link must change the target's content; replacing the link path with a new
  // regular file would fail the is_symlink check below.
  write_json(file("settings.json"), common::Json{{"a", 1}});
  EXPECT_TRUE(fs::is_symlink(file("settings.json")));
  EXPECT_EQ(read_text(target), "{\n  \"a\": 1\n}\n");
  // The target was set to 0600 beforehand, and that mode survives the rewrite; masking with
  // perms::all compares only the permission bits.
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(HookFiles, BackupCopiesContentPermissionsAndTimes) {
  const fs::path path = file("settings.json");
  // With no file yet, no copy is made and the returned name is "", which callers read as "nothing
  // to copy".
  EXPECT_EQ(backup_file(path, environment.clock), "");
  write_text(path, "first");
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // Access and modification times differ by 123 seconds, so a copy that swapped or reset them
  // would be caught.
  const timespec times[2] = {{1'600'000'000, 0}, {1'600'000'123, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);

  const std::string backup = backup_file(path, environment.clock);
  EXPECT_EQ(backup, backup_name(path));
  struct stat info {};
  // stat runs before read_text because reading the copy could move its access time away from the
  // copied value.
  ASSERT_EQ(::stat(backup.c_str(), &info), 0);  // before anything reads the copy
  // 0640 is owner read/write plus group read, exactly what was set on the source.
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_EQ(info.st_atim.tv_sec, 1'600'000'000);
  EXPECT_EQ(info.st_mtim.tv_sec, 1'600'000'123);
  EXPECT_EQ(read_text(backup), "first");

  // A second copy within the same second replaces the first; a later one sits beside it.
  write_text(path, "second");
  // Within the same second the name is the same, so the earlier copy is overwritten with "second"
  // rather than a new file being added.
  EXPECT_EQ(backup_file(path, environment.clock), backup);
  EXPECT_EQ(read_text(backup), "second");
  now += 1;
  EXPECT_NE(backup_file(path, environment.clock), backup);
  // One second later the name changes: the directory holds settings.json plus two copies, 3
  // entries.
  EXPECT_EQ(file_count(path.parent_path()), 3u);
}

TEST_F(HookFiles, OnlyTheFiveNewestBackupsOfOursAreKept) {
  const fs::path path = file("settings.json");
  const std::string prefix = path.string() + ".tallyglow-backup-";
  // Files that are not our copies of this file, however close their names.
  const std::vector<std::string> others = {
      prefix + "20000101-000000.orig",
      prefix + "2000010-1000000",
      prefix + "20000101_000000",
      prefix + "manual",
      file("other.json.tallyglow-backup-20000101-000000").string(),
      path.string() + ".bak"};
  for (const auto& other : others) write_text(other, "keep");
  // A directory and a link that carry a copy's exact name are not counted or removed either.
  fs::create_directories(prefix + "20000102-000000");     // a directory named like a copy
  fs::create_symlink(path, prefix + "20000103-000000");   // and a link
  // Shaped exactly like a copy of this file, so it counts toward the limit even though this run
  // did not make it.
  const std::string oldest = prefix + "20000104-000000";  // ours, from long ago
  write_text(oldest, "old");
  write_text(path, "{}");

  std::vector<std::string> made;
  // Seven copies one minute apart plus the old one give eight; keeping the five newest removes the
  // old one, made[0] and made[1].
  for (int i = 0; i < 7; ++i, now += 60) made.push_back(backup_file(path, environment.clock));

  EXPECT_FALSE(fs::exists(oldest));
  for (size_t i = 0; i < made.size(); ++i) EXPECT_EQ(fs::exists(made[i]), i >= 2) << made[i];
  for (const auto& other : others) EXPECT_EQ(read_text(other), "keep") << other;
  EXPECT_TRUE(fs::is_directory(prefix + "20000102-000000"));
  EXPECT_TRUE(fs::is_symlink(prefix + "20000103-000000"));
}

TEST_F(HookFiles, TimestampIsLocalTimeInItsFixedForm) {
  // The stamp comes from the injected clock, in local time, and is formatted the same way as the
  // fixture's expected_file_stamp.
  EXPECT_EQ(timestamp(environment.clock), tallyglow::testing::expected_file_stamp(now));
  // Without a clock the real time is used, so only the length is checked: 15 characters, eight
  // digits, a dash and six digits.
  EXPECT_EQ(timestamp().size(), 15u);
}

TEST_F(HookFiles, ScanReportsNamesParseStateAndOwnership) {
  write_text(file("settings.json"),
             R"({"model": "opus", "hooks": {}, "statusLine": {"command": "x"}, "onEvent": 1,)"
             R"( "customCommands": [], "other": {"command": "/o/TallyGlow-Zidez send BUSY"}})");
  write_text(file("list.json"), R"([{"command": "/o/TallyGlow-Zidez send IDLE"}])");
  write_text(file("broken.json"), "{");

  // top_level_keys keeps file order; hook_related_keys keeps only hooks, statusLine, onEvent and
  // customCommands; contains_tallyglow is true only through the command under "other", so every
  // value is searched, not just the hook keys.
  const common::Json expected_settings = {
      {"path", file("settings.json").string()},
      {"exists", true},
      {"parse_ok", true},
      {"top_level_keys", {"model", "hooks", "statusLine", "onEvent", "customCommands", "other"}},
      {"hook_related_keys", {"hooks", "statusLine", "onEvent", "customCommands"}},
      {"contains_tallyglow", true},
      {"error", ""}};
  // Comparing the dumps also checks the order of the report's own keys.
  EXPECT_EQ(scan_json_file(file("settings.json")).dump(), expected_settings.dump());

  const common::Json list = scan_json_file(file("list.json"));
  EXPECT_TRUE(list["parse_ok"]);
  // A top-level array parses but has no keys, yet the command inside it is still found.
  EXPECT_EQ(list["top_level_keys"], common::Json::array());
  EXPECT_TRUE(list["contains_tallyglow"]);

  const common::Json broken = scan_json_file(file("broken.json"));
  EXPECT_TRUE(broken["exists"]);
  EXPECT_FALSE(broken["parse_ok"]);
  // An unparsable file still exists, and error carries the parser's message.
  EXPECT_NE(broken["error"].get<std::string>().find("parse error"), std::string::npos);

  const common::Json missing = scan_json_file(file("missing.json"));
  // A missing file is not an error: error stays "" and both key lists are empty.
  EXPECT_EQ(missing.dump(), common::Json({{"path", file("missing.json").string()},
                                          {"exists", false},
                                          {"parse_ok", false},
                                          {"top_level_keys", common::Json::array()},
                                          {"hook_related_keys", common::Json::array()},
                                          {"contains_tallyglow", false},
                                          {"error", ""}})
                                .dump());
}

}  // namespace
}  // namespace tallyglow::hooks::testing
