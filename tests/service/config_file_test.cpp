#include <gtest/gtest.h>
#include <sys/stat.h>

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
  fs::path path = home.paths().config_path;
};

TEST_F(ConfigFile, NoFileGivesDefaultsAndCreatesNothing) {
  EXPECT_EQ(load_transport_mode(), "serial");
  EXPECT_EQ(load_persisted_brightness(), 100);
  EXPECT_TRUE(load_persisted_buzzer_enabled());
  EXPECT_EQ(load_persisted_buzzer_volume(), 100);
  EXPECT_EQ(load_sound_bindings(), default_sound_bindings());
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(ConfigFile, BadStoredValuesFallBackToDefaults) {
  write_text(path,
             R"({"transport_mode": "wifi", "brightness_percent": 150, "buzzer_enabled": "maybe",
                       "buzzer_volume_percent": "12.5", "sound_bindings": {"IDLE": {"sound": "NOPE"}}})");
  EXPECT_EQ(load_transport_mode(), "serial");
  EXPECT_EQ(load_persisted_brightness(), 100);
  EXPECT_TRUE(load_persisted_buzzer_enabled());
  EXPECT_EQ(load_persisted_buzzer_volume(), 100);
  EXPECT_EQ(load_sound_bindings(), default_sound_bindings());
}

TEST_F(ConfigFile, UnreadableFilesReadAsEmpty) {
  for (const char* text : {"", "{broken", "[1, 2]", "\"text\"", "{\"a\": \"\xff\"}"}) {
    write_text(path, text);
    EXPECT_EQ(read_config(), Json::object()) << text;
  }
}

TEST_F(ConfigFile, PersistKeepsForeignKeysInPlaceAndAppendsNewOnes) {
  write_text(path, read_text(testing::test_data("config/foreign_keys.json")));
  EXPECT_EQ(persist_transport_mode("Native_BLE"), "ble");
  EXPECT_EQ(read_text(path), read_text(testing::test_data("config/foreign_keys.after_ble.json")));
}

TEST_F(ConfigFile, PersistRewritesOnlyTheGivenKey) {
  write_text(path, R"({"brightness_percent": 55})");
  EXPECT_EQ(persist_brightness("70"), 70);
  EXPECT_EQ(read_text(path), "{\n  \"brightness_percent\": 70\n}\n");
}

TEST_F(ConfigFile, ValidationFailureLeavesTheFileUntouched) {
  const std::string before = "{\"brightness_percent\": 55, \"x\": 1}";
  write_text(path, before);
  EXPECT_THROW(persist_brightness(150), ValidationError);
  EXPECT_THROW(persist_buzzer(Json("maybe"), std::nullopt), ValidationError);
  EXPECT_THROW(persist_transport_mode("wifi"), ValidationError);
  EXPECT_EQ(read_text(path), before);
}

TEST_F(ConfigFile, PersistBuzzerWritesOnlyWhatIsGiven) {
  write_text(path, R"({"buzzer_volume_percent": 30})");
  const auto [enabled, volume] = persist_buzzer(Json("off"), std::nullopt);
  EXPECT_EQ(enabled, false);
  EXPECT_EQ(volume, std::nullopt);
  EXPECT_EQ(read_text(path),
            "{\n  \"buzzer_volume_percent\": 30,\n  \"buzzer_enabled\": false\n}\n");
  persist_buzzer(std::nullopt, std::nullopt);  // rewrites even with nothing to change
  EXPECT_EQ(read_config()["buzzer_volume_percent"], 30);
}

TEST_F(ConfigFile, SoundBindingsAreWrittenAsTheWholeTable) {
  const Json table = persist_sound_bindings(Json{{"BUSY", {{"sound", "pop"}, {"mode", "loop"}}}});
  EXPECT_EQ(table["BUSY"], (Json{{"sound", "POP"}, {"mode", "loop"}}));
  EXPECT_EQ(read_config()["sound_bindings"], table);
  EXPECT_EQ(load_sound_bindings(), table);
}

TEST_F(ConfigFile, DamagedFileIsKeptAsideBeforeItIsReplaced) {
  write_text(path, "{\"install_dir\": \"/opt/x\", oops");
  const double before = common::system_now();
  persist_brightness(60);
  const double after = common::system_now();
  EXPECT_EQ(read_text(path), "{\n  \"brightness_percent\": 60\n}\n");
  int kept = 0;
  for (const auto& entry : fs::directory_iterator(path.parent_path())) {
    if (entry.path().filename().string().starts_with("config.json.corrupt-")) {
      ++kept;
      EXPECT_EQ(read_text(entry.path()), "{\"install_dir\": \"/opt/x\", oops");
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(name == "config.json.corrupt-" + testing::expected_file_stamp(before) ||
                  name == "config.json.corrupt-" + testing::expected_file_stamp(after))
          << name;
    }
  }
  EXPECT_EQ(kept, 1);
}

TEST(AtomicFile, WritesThroughSymlinksAndKeepsPermissions) {
  testing::TempHome home;
  const fs::path real = home.root() / "dotfiles" / "settings.json";
  const fs::path link = home.root() / "settings.json";
  write_text(real, "old");
  ::chmod(real.c_str(), 0600);
  fs::create_symlink(fs::relative(real, link.parent_path()), link);
  common::write_file_atomically(link, "new");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_text(real), "new");
  EXPECT_EQ(fs::status(real).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(home.root() / "a-dir");
  EXPECT_THROW(common::write_file_atomically(home.root() / "a-dir", "x"), common::FileError);
}

TEST(PreservedSettings, TolerantReadings) {
  const Json stored = Json::parse(R"({"brightness_percent": "abc", "buzzer_enabled": null,
      "transport_mode": "Native_BLE", "buzzer_volume_percent": "40", "a": 0, "b": "Off", "c": 2})");
  EXPECT_EQ(manager::preserved_brightness(stored), 100);
  EXPECT_EQ(manager::preserved_percent(stored, "buzzer_volume_percent", 100), 40);
  EXPECT_EQ(manager::preserved_percent(Json{{"v", 101}}, "v", 7), 7);
  EXPECT_TRUE(manager::preserved_bool(stored, "buzzer_enabled", true));
  EXPECT_FALSE(manager::preserved_bool(stored, "a", true));
  EXPECT_FALSE(manager::preserved_bool(stored, "b", true));
  EXPECT_TRUE(manager::preserved_bool(stored, "c", true));
  EXPECT_EQ(manager::preserved_transport(stored), "ble");
  EXPECT_EQ(manager::preserved_transport(Json{{"transport_mode", "wifi"}}), "serial");
  EXPECT_EQ(manager::preserved_transport(Json::object()), "serial");
}

}  // namespace
}  // namespace tallyglow::service
