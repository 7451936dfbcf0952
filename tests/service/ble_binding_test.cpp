/*
 * Checks how the BLE binding is read from and written to the config file, and how choosing a
 * device updates the shared state. ble_config trims values and falls back to defaults.
 * save_ble_address merges into the existing file and keeps the key order. save_ble_binding matches
 * the chosen address against any listed candidates, stores the address and name, empties the
 * candidate list and requests a rescan. The validation cases confirm that refused input leaves the
 * file exactly as it was.
 */
#include "service/ble_binding.hpp"

#include <gtest/gtest.h>

#include "service/config_file.hpp"
#include "service/shared_state.hpp"
#include "service/vocabulary.hpp"
#include "support/temp_home.hpp"

namespace tallyglow::service {
namespace {
using common::to_service_json;
using testing::read_text;
using testing::write_text;

// Builds a scan candidate in the shape the shared state lists, with the address doubling as the
// id, so matching can use either field.
Json ble_candidate(const std::string& address, const std::string& name) {
  return {{"kind", "ble"}, {"id", address}, {"name", name}, {"address", address}, {"rssi", -60}};
}

class BleBinding : public ::testing::Test {
 protected:
  void write_config(const std::string& text) { write_text(home.paths().config_path, text); }
  std::string config_file() { return read_text(home.paths().config_path); }

  testing::TempHome home;
};

TEST_F(BleBinding, SettingsDefaultsAndTrimming) {
  // With no settings the address is empty and the prefix takes its default. A prefix of only
  // spaces also falls back to that default, as the second pair of checks shows.
  EXPECT_EQ(ble_config().address, "");
  EXPECT_EQ(ble_config().name_prefix, "TallyGlow-Zidez");
  write_config(R"({"ble_device_address": " AA:BB:CC:DD:EE:01 ", "ble_device_name_prefix": "  "})");
  EXPECT_EQ(ble_config().address, "AA:BB:CC:DD:EE:01");
  EXPECT_EQ(ble_config().name_prefix, "TallyGlow-Zidez");
  // A JSON null address reads as empty, and the spaces around the prefix are trimmed away.
  write_config(R"({"ble_device_address": null, "ble_device_name_prefix": " Lamp "})");
  EXPECT_EQ(ble_config().address, "");
  EXPECT_EQ(ble_config().name_prefix, "Lamp");
}

TEST_F(BleBinding, SavingAnAddressKeepsOtherKeys) {
  // Saving an empty address when there is no file creates no file.
  save_ble_address("");
  EXPECT_FALSE(std::filesystem::exists(home.paths().config_path));

  write_config(R"({"brightness_percent": 40, "ble_device_name": "Old"})");
  save_ble_address("AA:01");
  // The expected text shows the file rewritten with a two-space indent, the existing keys kept in
  // their order and the new key appended.
  EXPECT_EQ(config_file(),
            "{\n  \"brightness_percent\": 40,\n  \"ble_device_name\": \"Old\",\n"
            "  \"ble_device_address\": \"AA:01\"\n}\n");
  // Passing a name also overwrites ble_device_name.
  save_ble_address("AA:02", "Lamp");
  EXPECT_EQ(read_config()["ble_device_address"], "AA:02");
  EXPECT_EQ(read_config()["ble_device_name"], "Lamp");
}

TEST_F(BleBinding, ChoiceMatchesAListedDeviceInAnyLetterCase) {
  write_config(R"({"transport_mode": "ble"})");
  SharedState state;
  Json nameless_by_address = ble_candidate("AA:BB:CC:DD:EE:03", "(no name)");
  // Removing the id forces a match on the address field alone.
  nameless_by_address.erase("id");
  state.set_device_candidates(
      Json::array({ble_candidate("AA:BB:CC:DD:EE:01", "TallyGlow-Zidez-1"),
                   ble_candidate(" AA:BB:CC:DD:EE:02 ", "TallyGlow-Zidez-2"), nameless_by_address}),
      BLE_SELECTION_MESSAGE);
  // Clears any pending rescan request, so the later true result proves save_ble_binding raised it.
  state.consume_rescan_requested();

  // The given address has spaces and lower case, while the listed one has spaces and upper case.
  // Both are trimmed and compared regardless of case, and the binding keeps the user's trimmed
  // spelling with the listed name.
  const Json binding = save_ble_binding(state, " aa:bb:cc:dd:ee:02 ");
  EXPECT_EQ(to_service_json(binding),
            R"({"kind": "ble", "id": "aa:bb:cc:dd:ee:02", "name": "TallyGlow-Zidez-2", )"
            R"("address": "aa:bb:cc:dd:ee:02"})");
  EXPECT_EQ(read_config()["ble_device_address"], "aa:bb:cc:dd:ee:02");
  EXPECT_EQ(read_config()["ble_device_name"], "TallyGlow-Zidez-2");
  const Json snapshot = state.snapshot();
  EXPECT_TRUE(snapshot["device_candidates"].empty());
  EXPECT_FALSE(snapshot["selection_required"]);
  EXPECT_TRUE(state.consume_rescan_requested());

  // A candidate without an id is matched by its address; a given name wins over the listed one.
  state.set_device_candidates(Json::array({nameless_by_address}), BLE_SELECTION_MESSAGE);
  EXPECT_EQ(save_ble_binding(state, "aa:bb:cc:dd:ee:03", "Desk")["name"], "Desk");
  EXPECT_EQ(read_config()["ble_device_name"], "Desk");
}

TEST_F(BleBinding, UnlistedAddressIsRefusedOnlyWhenSomethingIsListed) {
  const std::string before = R"({"transport_mode": "ble"})";
  write_config(before);
  SharedState state;
  const Json listed = Json::array({ble_candidate("AA:BB:CC:DD:EE:01", "TallyGlow-Zidez-1"),
                                   ble_candidate("AA:BB:CC:DD:EE:02", "TallyGlow-Zidez-2")});
  state.set_device_candidates(listed, BLE_SELECTION_MESSAGE);
  // An unlisted address is refused as unavailable and a blank one as missing. Neither case touches
  // the file or the candidate list, as the checks after the loop show.
  for (const auto& [address, message] : std::vector<std::pair<std::string, std::string>>{
           {"AA:BB:CC:DD:EE:09", "selected bluetooth device is no longer available"},
           {"  ", "address is required"}}) {
    try {
      save_ble_binding(state, address, "x");
      ADD_FAILURE() << address << " accepted";
    } catch (const ValidationError& error) {
      EXPECT_EQ(std::string(error.what()), message);
    }
  }
  EXPECT_EQ(config_file(), before);
  EXPECT_EQ(state.snapshot()["device_candidates"], listed);

  // With nothing listed, any well-formed address is accepted with an empty name, and only the
  // address key is added.
  state.clear_device_candidates();
  const Json binding = save_ble_binding(state, "AA:BB:CC:DD:EE:09");
  EXPECT_EQ(binding["name"], "");
  EXPECT_EQ(
      config_file(),
      "{\n  \"transport_mode\": \"ble\",\n  \"ble_device_address\": \"AA:BB:CC:DD:EE:09\"\n}\n");
  EXPECT_TRUE(state.consume_rescan_requested());
}

TEST_F(BleBinding, OnlyDeviceAddressesAndOneLineNamesAreStored) {
  const std::string before = R"({"transport_mode": "ble"})";
  write_config(before);
  SharedState state;
  const std::string bad_address = "invalid bluetooth address";
  const std::string bad_name = "bluetooth device name must be one line of at most 64 characters";
  // Accepted forms are six colon-separated hex pairs in either case, or a hyphenated 8-4-4-4-12
  // hex identifier, with names of up to 64 characters. Refused are: five pairs, a non-hex digit,
  // hyphen separators, an address with a second line shaped like a log record, and an identifier
  // one digit short. Names are refused when they contain a newline, end in a trailing non-ASCII
  // sequence, or run to 65 characters.
  const struct {
    std::string address;
    std::string name;
    std::string refusal;  // "" when stored
  } cases[] = {
      {"aa:bb:cc:dd:ee:0f", "Lamp", ""},
      {"0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D", std::string(64, 'n'), ""},
      {"AA:BB:CC:DD:EE", "", bad_address},
      {"AA:BB:CC:DD:EE:0G", "", bad_address},
      {"AA-BB-CC-DD-EE-FF", "", bad_address},
      {"AA:BB:CC:DD:EE:FF\n2026-12-16 09:00:00,000 [INFO] EVENT", "", bad_address},
      {"0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5", "", bad_address},
      {"AA:BB:CC:DD:EE:FF", "Lamp\n2026-12-16 09:00:00,000 [INFO] EVENT", bad_name},
      {"AA:BB:CC:DD:EE:FF", "Lamp\xe2\x80\xa8", bad_name},
      {"AA:BB:CC:DD:EE:FF", std::string(65, 'n'), bad_name},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address + " / " + c.name);
    // Restoring the file before each case lets a refusal be compared against the exact original
    // text.
    write_config(before);
    try {
      save_ble_binding(state, c.address, c.name);
      // Reaching this point means the binding was stored, so the case must expect no refusal.
      EXPECT_EQ(c.refusal, "");
      EXPECT_EQ(read_config()["ble_device_address"], c.address);
    } catch (const ValidationError& error) {
      EXPECT_EQ(error.what(), c.refusal);
      EXPECT_EQ(config_file(), before);
    }
  }
}

}  // namespace
}  // namespace tallyglow::service
