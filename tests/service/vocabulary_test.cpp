/*
 * Tests the normalizers that turn loosely typed JSON values (strings, numbers, booleans, null)
 * into the service's canonical states, sources, integers, booleans, transports and sound bindings,
 * and the parsers that pull settings out of raw text commands. Each test walks a table of inputs
 * with their expected results. Rejected inputs are checked by comparing the exact ValidationError
 * text that failure_of captures.
 */
#include "service/vocabulary.hpp"

#include <gtest/gtest.h>

#include "support/expect_failure.hpp"

namespace tallyglow::service {
namespace {

// The validation message of `f`, or "" when it did not fail.
template <typename F>
std::string failure_of(F f) {
  // Only ValidationError is caught here; any other exception escapes the lambda and fails the test
  // as an error.
  return testing::failure_message<ValidationError>(f);
}

TEST(Vocabulary, States) {
  // Names are trimmed and case-folded: " writing " and "Writing" both give AI, and the trailing
  // newline of "idle\n" is dropped.
  const std::pair<Json, std::string> accepted[] = {{" writing ", "AI"},
                                                   {"Writing", "AI"},
                                                   {"done", "SUCCESS"},
                                                   {"running", "BUSY"},
                                                   {"WAIT_CONFIRM", "WAIT_CONFIRM"},
                                                   {"off", "OFF"},
                                                   {"idle\n", "IDLE"}};
  for (const auto& [raw, state] : accepted) EXPECT_EQ(normalize_state(raw), state) << raw;
  // Null, false and whitespace-only strings all count as empty. Other non-strings are upper-cased
  // into the unsupported message, so true shows as TRUE and 42 as 42.
  const std::pair<Json, std::string> rejected[] = {{"", "state is empty"},
                                                   {Json(), "state is empty"},
                                                   {"  ", "state is empty"},
                                                   {false, "state is empty"},
                                                   {"foo", "unsupported state: FOO"},
                                                   {42, "unsupported state: 42"},
                                                   {true, "unsupported state: TRUE"}};
  for (const auto& [raw, message] : rejected) {
    // The result is discarded; only the thrown message is compared.
    EXPECT_EQ(failure_of([&] { normalize_state(raw); }), message) << raw;
  }
}

TEST(Vocabulary, Sources) {
  // Unlike states, unknown or absent sources never fail: "vscode", "" and null all fall back to
  // "tallyglow". Hyphens and case differences are folded, as in "Claude-Code" giving
  // "claude_code".
  const std::pair<Json, std::string> cases[] = {{"Claude-Code", "claude_code"},
                                                {"COPILOT", "github_copilot"},
                                                {"Hermes-Agent", "hermes"},
                                                {" github ", "github_copilot"},
                                                {"chatgpt", "codex"},
                                                {"work-buddy", "workbuddy"},
                                                {"antigravity", "gemini_antigravity"},
                                                {"control_panel", "control_panel"},
                                                {"vscode", "tallyglow"},
                                                {"", "tallyglow"},
                                                {Json(), "tallyglow"}};
  for (const auto& [raw, source] : cases) EXPECT_EQ(normalize_source(raw), source) << raw;
}

TEST(Vocabulary, IntegersAndBrightness) {
  // Floats truncate toward zero (42.7 gives 42, -0.5 gives 0), and booleans count as 1 and 0. A
  // leading "+" is allowed, and a single underscore between digits is a separator ("1_0" gives
  // 10). Both bounds, 0 and 100, pass.
  const std::pair<Json, int> accepted[] = {{"42", 42}, {42.7, 42},  {-0.5, 0}, {" 7 ", 7},
                                           {"+5", 5},  {"1_0", 10}, {true, 1}, {false, 0},
                                           {0, 0},     {100, 100}};
  for (const auto& [raw, value] : accepted) EXPECT_EQ(normalize_brightness(raw), value) << raw;
  // Out-of-range values give the range message, including the string "-3" and 101.5.
  for (const Json& raw : {Json(101), Json(-1), Json("-3"), Json(100.5 + 1)}) {
    EXPECT_EQ(failure_of([&] { normalize_brightness(raw); }),
              "brightness must be between 0 and 100")
        << raw;
  }
  // Malformed input must fail with some message other than the range one, so parse errors stay
  // distinct from range errors. Underscores that lead, trail or repeat are rejected.
  for (const Json& raw : {Json("12.5"), Json("abc"), Json(""), Json(), Json::array({1}),
                          Json::object(), Json("1__0"), Json("_1"), Json("1_"), Json("+")}) {
    const std::string message = failure_of([&] { normalize_brightness(raw); });
    EXPECT_FALSE(message.empty()) << raw;
    EXPECT_EQ(message.find("between"), std::string::npos) << raw;
  }
  EXPECT_EQ(failure_of([] { normalize_percent(140, "buzzer volume"); }),
            "buzzer volume must be between 0 and 100");
}

TEST(Vocabulary, Booleans) {
  for (const Json& raw :
       {Json("On"), Json("YES"), Json("1"), Json(1), Json(true), Json(" enabled ")}) {
    EXPECT_TRUE(normalize_bool(raw)) << raw;
  }
  for (const Json& raw :
       {Json("off"), Json("disabled"), Json("0"), Json(0), Json(false), Json("No")}) {
    EXPECT_FALSE(normalize_bool(raw)) << raw;
  }
  // Json(1) counts as true but Json(1.0) and 2 fail, so among numbers only the integers 0 and 1
  // are booleans.
  for (const Json& raw : {Json(""), Json("maybe"), Json(2), Json(), Json(1.0)}) {
    EXPECT_EQ(failure_of([&] { normalize_bool(raw); }), "enabled must be true or false") << raw;
  }
}

TEST(Vocabulary, Transports) {
  // Null, "", 0 and false all default to serial; other names are trimmed and case-folded.
  const std::pair<Json, std::string> cases[] = {
      {Json(), "serial"},       {"", "serial"},        {0, "serial"},
      {false, "serial"},        {"Native_BLE", "ble"}, {" bluetooth ", "ble"},
      {"USB_Serial", "serial"}, {"usb", "serial"},     {"BLE", "ble"}};
  for (const auto& [raw, mode] : cases) EXPECT_EQ(normalize_transport(raw), mode) << raw;
  EXPECT_EQ(failure_of([] { normalize_transport("wifi"); }), "transport must be serial or ble");
}

TEST(Vocabulary, SoundBindings) {
  const Json defaults = default_sound_bindings();
  // The defaults must iterate in exactly the order of SOUND_STATES, not merely contain the same
  // keys.
  ASSERT_EQ(defaults.size(), 11u);
  std::vector<std::string> order;
  for (const auto& [state, entry] : defaults.items()) order.push_back(state);
  EXPECT_EQ(order, SOUND_STATES);
  EXPECT_EQ(defaults["SUCCESS"], (Json{{"sound", "UP"}, {"mode", "once"}}));
  EXPECT_EQ(defaults["IDLE"], (Json{{"sound", "OFF"}, {"mode", "once"}}));

  // A non-object input returns the defaults unchanged.
  EXPECT_EQ(normalize_sound_bindings(Json::array({1, 2})), defaults);
  // Only SUCCESS and WAIT change. SUCCESS takes the trimmed, upper-cased sound and lower-cased
  // mode, and drops "extra". WAIT's null sound and empty mode become OFF/once. BUSY with mode
  // "twice" and ERROR given as a bare string keep their defaults.
  const Json input = Json::parse(R"({"success": {"sound": "POP"}, "SUCCESS": {"sound": " chime ",
      "mode": "LOOP", "extra": 1}, "BUSY": {"sound": "BEEP", "mode": "twice"}, "ERROR": "ALERT",
      "WAIT": {"sound": null, "mode": ""}, "DONE": {"sound": "OK"}})");
  Json expected = defaults;
  expected["SUCCESS"] = Json{{"sound", "CHIME"}, {"mode", "loop"}};
  expected["WAIT"] = Json{{"sound", "OFF"}, {"mode", "once"}};
  // Comparing serialized text checks key order as well as content.
  EXPECT_EQ(common::to_line_json(normalize_sound_bindings(input)), common::to_line_json(expected));
}

TEST(Vocabulary, RawCommandsThatCarrySettings) {
  // The keyword is case-insensitive and spaces around it are tolerated. Another command gives
  // nullopt, while a bad value throws.
  EXPECT_EQ(parse_brightness_command("brightness: 30"), 30);
  EXPECT_EQ(parse_brightness_command("  BRIGHTNESS:100 "), 100);
  EXPECT_EQ(parse_brightness_command("LED:1"), std::nullopt);
  EXPECT_FALSE(failure_of([] { parse_brightness_command("BRIGHTNESS:abc"); }).empty());

  using Buzzer = std::pair<std::optional<bool>, std::optional<int>>;
  // The pair is (enabled, volume), and each part is set only by its own command. Errors reuse the
  // boolean and percent messages.
  EXPECT_EQ(parse_buzzer_command("buzzer:on"), (Buzzer{true, std::nullopt}));
  EXPECT_EQ(parse_buzzer_command("BUZZER_VOLUME: 40"), (Buzzer{std::nullopt, 40}));
  EXPECT_EQ(parse_buzzer_command("SOUND:UP:once"), (Buzzer{std::nullopt, std::nullopt}));
  EXPECT_EQ(failure_of([] { parse_buzzer_command("BUZZER_VOLUME:140"); }),
            "buzzer volume must be between 0 and 100");
  EXPECT_EQ(failure_of([] { parse_buzzer_command("BUZZER:maybe"); }),
            "enabled must be true or false");
}

}  // namespace
}  // namespace tallyglow::service
