/*
 * Tests the service's config file: reading settings with a per-key fallback to defaults,
 * persisting one setting at a time while other keys keep their place and their written number
 * forms, setting a damaged file aside before it is replaced, and leaving the file where it is when
 * an open or a write fails. The ConfigFile fixture gives each test a fresh temporary home, and its
 * config path is the file under test. Tests that lower resource limits run the persist call in a
 * forked child, so the limits never reach the test process. The atomic writer and the manager's
 * tolerant readings of preserved settings are covered at the end.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>

#include "common/atomic_file.hpp"
#include "common/clock.hpp"
#include "manager/preserved_settings.hpp"
#include "service/config_file.hpp"
#include "service/settings.hpp"
#include "service/vocabulary.hpp"
#include "support/temp_home.hpp"
#include "support/timestamps.hpp"

namespace tallyglow::service {
namespace {
namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

class ConfigFile : public ::testing::Test {
 protected:
  testing::TempHome home;
  // Members are built in declaration order, so home exists before its paths are read here.
  fs::path path = home.paths().config_path;
};

TEST_F(ConfigFile, NoFileGivesDefaultsAndCreatesNothing) {
  EXPECT_EQ(load_transport_mode(), "serial");
  EXPECT_EQ(load_persisted_brightness(), 100);
  EXPECT_TRUE(load_persisted_buzzer_enabled());
  EXPECT_EQ(load_persisted_buzzer_volume(), 100);
  EXPECT_EQ(load_sound_bindings(), default_sound_bindings());
  // Loading alone must not create the file; only the persist calls below write it.
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(ConfigFile, BadStoredValuesFallBackToDefaults) {
  // Each key is invalid in its own way: an unknown transport, a percent above 100, a string where
  // a bool belongs, a non-integer volume string and an unknown sound name.
  write_text(path,
             R"({"transport_mode": "wifi", "brightness_percent": 150, "buzzer_enabled": "maybe",
                       "buzzer_volume_percent": "12.5", "sound_bindings": {"IDLE": {"sound": "NOPE"}}})");
  // Each bad key falls back on its own, so one bad value does not reset the others to anything but
  // their defaults.
  EXPECT_EQ(load_transport_mode(), "serial");
  EXPECT_EQ(load_persisted_brightness(), 100);
  EXPECT_TRUE(load_persisted_buzzer_enabled());
  EXPECT_EQ(load_persisted_buzzer_volume(), 100);
  EXPECT_EQ(load_sound_bindings(), default_sound_bindings());
}

TEST_F(ConfigFile, UnreadableFilesReadAsEmpty) {
  // The inputs are empty text, truncated JSON, valid JSON that is not an object (an array and a
  // string), and an object holding an invalid UTF-8 byte; every one reads as an empty object
  // instead of throwing.
  for (const char* text : {"", "{broken", "[1, 2]", "\"text\"", "{\"a\": \"\xff\"}"}) {
    write_text(path, text);
    EXPECT_EQ(read_config(), Json::object()) << text;
  }
}

TEST_F(ConfigFile, PersistKeepsForeignKeysInPlaceAndAppendsNewOnes) {
  write_text(path, read_text(testing::test_data("config/foreign_keys.json")));
  // The alias "Native_BLE" is stored and returned as "ble"; the result must match the fixture byte
  // for byte, so foreign keys keep their order and the new key is appended.
  EXPECT_EQ(persist_transport_mode("Native_BLE"), "ble");
  EXPECT_EQ(read_text(path), read_text(testing::test_data("config/foreign_keys.after_ble.json")));
}

TEST_F(ConfigFile, PersistRewritesOnlyTheGivenKey) {
  write_text(path, R"({"brightness_percent": 55})");
  // A numeric string is accepted and the parsed integer is returned; the rewrite uses two-space
  // indentation and ends with a newline.
  EXPECT_EQ(persist_brightness("70"), 70);
  EXPECT_EQ(read_text(path), "{\n  \"brightness_percent\": 70\n}\n");
}

TEST_F(ConfigFile, NumbersKeepTheFormTheUserWrote) {
  // The 23-digit integer does not fit in 64 bits and 0.1 has no exact double, so the expected text
  // requires the writer to keep each number as it was written.
  write_text(path, R"({"counter": 12345678901234567890123, "ratio": 0.1, "n": -7})");
  persist_brightness(50);
  EXPECT_EQ(read_text(path),
            "{\n  \"counter\": 12345678901234567890123,\n  \"ratio\": 0.1,\n  \"n\": -7,\n"
            "  \"brightness_percent\": 50\n}\n");
}

TEST_F(ConfigFile, ValidationFailureLeavesTheFileUntouched) {
  // The stored text is compact on purpose: any rewrite would reformat it, so an unchanged string
  // proves that no write happened.
  const std::string before = "{\"brightness_percent\": 55, \"x\": 1}";
  write_text(path, before);
  EXPECT_THROW(persist_brightness(150), ValidationError);
  EXPECT_THROW(persist_buzzer(Json("maybe"), std::nullopt), ValidationError);
  EXPECT_THROW(persist_transport_mode("wifi"), ValidationError);
  EXPECT_EQ(read_text(path), before);
}

TEST_F(ConfigFile, PersistBuzzerWritesOnlyWhatIsGiven) {
  write_text(path, R"({"buzzer_volume_percent": 30})");
  // "off" is read as false; with no volume given, nullopt comes back and the existing volume key
  // stays first in the file.
  const auto [enabled, volume] = persist_buzzer(Json("off"), std::nullopt);
  EXPECT_EQ(enabled, false);
  EXPECT_EQ(volume, std::nullopt);
  EXPECT_EQ(read_text(path),
            "{\n  \"buzzer_volume_percent\": 30,\n  \"buzzer_enabled\": false\n}\n");
  persist_buzzer(std::nullopt, std::nullopt);  // rewrites even with nothing to change
  EXPECT_EQ(read_config()["buzzer_volume_percent"], 30);
}

TEST_F(ConfigFile, SoundBindingsAreWrittenAsTheWholeTable) {
  // The lowercase sound name is upper-cased while the mode keeps its lowercase form; the returned
  // table is exactly what is stored and what load_sound_bindings then returns.
  const Json table = persist_sound_bindings(Json{{"BUSY", {{"sound", "pop"}, {"mode", "loop"}}}});
  EXPECT_EQ(table["BUSY"], (Json{{"sound", "POP"}, {"mode", "loop"}}));
  EXPECT_EQ(read_config()["sound_bindings"], table);
  EXPECT_EQ(load_sound_bindings(), table);
}

// The names of the "config.json.corrupt-*" copies beside the file.
std::vector<fs::path> corrupt_copies(const fs::path& path) {
  std::vector<fs::path> copies;
  std::error_code ec;
  // The error_code overload makes a missing directory yield no entries instead of throwing.
  for (const auto& entry : fs::directory_iterator(path.parent_path(), ec)) {
    // Only the prefix is compared because the rest of the name is a time stamp.
    if (entry.path().filename().string().starts_with("config.json.corrupt-")) {
      copies.push_back(entry.path());
    }
  }
  return copies;
}

TEST_F(ConfigFile, DamagedFileIsKeptAsideBeforeItIsReplaced) {
  // 24000 nested brackets make well-formed text that nests past the parser's limit, so it reads as
  // damaged just like the truncated object.
  const std::string deep = "{\"x\": " + std::string(24000, '[') + std::string(24000, ']') + "}";
  for (const std::string& damaged : {std::string("{\"install_dir\": \"/opt/x\", oops"), deep}) {
    SCOPED_TRACE(damaged.substr(0, 40));
    // Copies from the previous iteration are removed so that exactly one copy is counted per case.
    for (const auto& copy : corrupt_copies(path)) fs::remove(copy);
    write_text(path, damaged);
    EXPECT_EQ(read_config(), Json::object());
    // The stamp comes from the clock during the persist call; taking the time before and after
    // lets either stamp match when the clock ticks in between.
    const double before = common::system_now();
    persist_brightness(60);
    const double after = common::system_now();
    EXPECT_EQ(read_text(path), "{\n  \"brightness_percent\": 60\n}\n");
    const auto copies = corrupt_copies(path);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(read_text(copies[0]), damaged);
    const std::string name = copies[0].filename().string();
    EXPECT_TRUE(name == "config.json.corrupt-" + testing::expected_file_stamp(before) ||
                name == "config.json.corrupt-" + testing::expected_file_stamp(after))
        << name;
  }
}

// Runs `action` in a child process after `limit` and returns its exit status.
int in_child(const std::function<void()>& limit, const std::function<int()>& action) {
  // In the child the limit is applied first, then _exit returns the action's result without
  // running exit handlers or the test framework's teardown.
  const pid_t child = ::fork();
  if (child == 0) {
    limit();
    ::_exit(action());
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child killed by a signal reports 128 plus the signal number, so a crash never looks like an
  // expected errno value.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Lowers the soft limit of `resource` to `value`.
void lower_limit(int resource, rlim_t value) {
  // Only the soft limit changes; this runs inside the forked child, so the test process keeps its
  // own limits.
  rlimit limit{};
  ::getrlimit(resource, &limit);
  limit.rlim_cur = value;
  ::setrlimit(resource, &limit);
}

TEST_F(ConfigFile, FailedReadOrWriteLeavesTheFileWhereItIs) {
  const auto no_descriptors_left = [] {
    // A sanitizer checks a type's first use with descriptors of its own: use the error type once
    // while some are left.
    [[maybe_unused]] const int warm = common::FileError("", 0).error_number();
    // dup returns the lowest free descriptor; for example, with 0 to 4 open it returns 5, and a
    // limit of 5 then makes the next open fail with EMFILE.
    const int lowest_free = ::dup(0);
    ::close(lowest_free);
    lower_limit(RLIMIT_NOFILE, static_cast<rlim_t>(lowest_free));
  };
  const auto tiny_files_only = [] {
    ::signal(SIGXFSZ, SIG_IGN);
    lower_limit(RLIMIT_FSIZE, 16);
  };
  const struct {
    const char* name;
    std::string content;
    std::function<void()> limit;
    // The errno that the child must report as its exit status.
    int error_number;
  } cases[] = {
      // the file cannot even be opened: its settings are not thrown away
      {"open fails", R"({"brightness_percent": 55, "install_dir": "/opt/x"})", no_descriptors_left,
       EMFILE},
      // damaged, and the new file cannot be written: the damaged one stays, no copy is left
      {"write fails", "{oops", tiny_files_only, EFBIG},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(path, c.content);
    // Returning 100 on success keeps a persist call that worked apart from every errno value
    // expected here.
    const int status = in_child(c.limit, [] {
      try {
        persist_sound_bindings(default_sound_bindings());
        return 100;
      } catch (const common::FileError& error) {
        return error.error_number();
      }
    });
    EXPECT_EQ(status, c.error_number);
    // The original content survives the failed persist, and no corrupt copy is left behind in
    // either case.
    EXPECT_EQ(read_text(path), c.content);
    EXPECT_TRUE(corrupt_copies(path).empty());
  }
}

TEST_F(ConfigFile, FifoAtTheConfigPathIsRefusedWithoutBlocking) {
  fs::create_directories(path.parent_path());
  // Opening a FIFO for reading can block until a writer appears; the expectations below require
  // reads to give defaults and the write to throw, all without hanging.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_EQ(read_config(), Json::object());
  EXPECT_EQ(load_persisted_brightness(), 100);
  EXPECT_THROW(persist_brightness(60), common::FileError);
  // symlink_status checks the entry itself, so the FIFO must still be there and not replaced by a
  // regular file.
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(path)));
  EXPECT_TRUE(corrupt_copies(path).empty());
}

TEST(AtomicFile, StaleTemporariesAreRemovedAndFreshOnesKept) {
  testing::TempHome home;
  const fs::path target = home.root() / "config.json";
  // Two minutes old is past the one-minute age passed to remove_stale_temporaries below.
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::minutes(2);
  const struct {
    const char* name;
    bool old;
    bool removed;
  } cases[] = {
      {".config.json.tmp-a1B2c3", true, true},
      {".config.json.tmp-d4E5f6", false, false},   // a write in progress
      {".config.json.tmp-toolong1", true, false},  // not one of ours
      {".other.json.tmp-a1B2c3", true, false},
      {"config.json", true, false},
  };
  // The cases require that only an old file named as the target's temporary with a six-character
  // suffix is removed; a longer suffix, another target's temporary and the target itself stay.
  for (const auto& c : cases) {
    write_text(home.root() / c.name, "x");
    if (c.old) fs::last_write_time(home.root() / c.name, old_time);
  }
  common::remove_stale_temporaries(target, std::chrono::minutes(1));
  for (const auto& c : cases) EXPECT_EQ(fs::exists(home.root() / c.name), !c.removed) << c.name;
}

TEST(AtomicFile, WritesThroughSymlinksAndKeepsPermissions) {
  testing::TempHome home;
  const fs::path real = home.root() / "dotfiles" / "settings.json";
  const fs::path link = home.root() / "settings.json";
  write_text(real, "old");
  ::chmod(real.c_str(), 0600);
  // The link is relative, pointing from the home root into dotfiles.
  fs::create_symlink(fs::relative(real, link.parent_path()), link);
  common::write_file_atomically(link, "new");
  // The link itself must survive: the new content goes to the real file, which keeps its 0600
  // mode.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_text(real), "new");
  EXPECT_EQ(fs::status(real).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(home.root() / "a-dir");
  // A directory at the target path is refused with FileError.
  EXPECT_THROW(common::write_file_atomically(home.root() / "a-dir", "x"), common::FileError);
}

TEST(PreservedSettings, TolerantReadings) {
  const Json stored = Json::parse(R"({"brightness_percent": "abc", "buzzer_enabled": null,
      "transport_mode": "Native_BLE", "buzzer_volume_percent": "40", "a": 0, "b": "Off", "c": 2})");
  // Manager readings never throw: an unparsable string gives the default 100, a numeric string is
  // read as a number, and 101 is out of range, so the supplied default 7 is used.
  EXPECT_EQ(manager::preserved_brightness(stored), 100);
  EXPECT_EQ(manager::preserved_percent(stored, "buzzer_volume_percent", 100), 40);
  EXPECT_EQ(manager::preserved_percent(Json{{"v", 101}}, "v", 7), 7);
  // null falls back to the default, while 0 and the string "Off" read as false and 2 reads as
  // true.
  EXPECT_TRUE(manager::preserved_bool(stored, "buzzer_enabled", true));
  EXPECT_FALSE(manager::preserved_bool(stored, "a", true));
  EXPECT_FALSE(manager::preserved_bool(stored, "b", true));
  EXPECT_TRUE(manager::preserved_bool(stored, "c", true));
  // The alias maps to "ble"; an unknown or missing transport gives "serial".
  EXPECT_EQ(manager::preserved_transport(stored), "ble");
  EXPECT_EQ(manager::preserved_transport(Json{{"transport_mode", "wifi"}}), "serial");
  EXPECT_EQ(manager::preserved_transport(Json::object()), "serial");
}

}  // namespace
}  // namespace tallyglow::service
