/*
 * Checks how the send command works out which tool called it. parse_send_source reads the --source
 * flag. resolve_send_source and infer_send_source turn a flag value, a list of ancestor process
 * names (nearest first) and environment variables into a source and the way it was found.
 * hook_reply picks the text written back to the calling hook.
 */
#include <gtest/gtest.h>

#include "app/event_sources.hpp"
#include "app/send_mode.hpp"

namespace tallyglow::app {
namespace {
using Names = std::vector<std::string>;

// Both "--source value" and "--source=value" work, and blanks are trimmed. Only the first "="
// splits, so "a=b" survives. A missing value gives "". A flag in first position is read as the
// state, and of two flags the first wins.
TEST(SendSource, ParsingTheSourceArgument) {
  const std::pair<Args, std::string> cases[] = {
      {{"BUSY", "--source", "codex"}, "codex"},
      {{"BUSY", "--source=codex"}, "codex"},
      {{"BUSY", "x", "--source", " codex "}, "codex"},
      {{"BUSY", "--source=a=b"}, "a=b"},
      {{"BUSY", "--source"}, ""},
      {{"BUSY", "--source", ""}, ""},
      {{"--source", "BUSY"}, ""},  // the first argument is always the state
      {{"BUSY", "--source", "claude", "--source", "codex"}, "claude"},
  };
  for (const auto& [args, source] : cases)
    EXPECT_EQ(parse_send_source(args), source) << args.size();
}

// Only codebuddy and workbuddy get the suppressOutput object. Every other source, the empty one
// included, gets an empty object, and both replies end with a newline.
TEST(SendSource, BuddiesAreAskedToKeepTheReplyOutOfThePrompt) {
  const std::pair<const char*, std::string_view> cases[] = {
      {"codebuddy", "{\"suppressOutput\": true}\n"},
      {"workbuddy", "{\"suppressOutput\": true}\n"},
      {"claude_code", "{}\n"},
      {"qoder", "{}\n"},
      {"tallyglow", "{}\n"},
      {"", "{}\n"},
  };
  for (const auto& [source, reply] : cases) EXPECT_EQ(hook_reply(source), reply) << source;
}

// An explicit "Claude-Code" is normalized to claude_code, and an unknown "vscode" falls back to
// tallyglow. claude under a Cursor.exe ancestor becomes cursor, but stays claude_code when
// claude.exe comes first in the list. Without a flag, CLAUDECODE=1 gives claude_code,
// CURSOR_TRACE_ID turns that into cursor, and an empty CLAUDECODE counts as unset.
TEST(SendSource, ResolvingExplicitAndInferredSources) {
  using Result = std::pair<std::string, std::string>;
  EXPECT_EQ(resolve_send_source("Claude-Code", {}, {}), (Result{"claude_code", "explicit"}));
  EXPECT_EQ(resolve_send_source("vscode", {}, {}), (Result{"tallyglow", "explicit"}));
  EXPECT_EQ(resolve_send_source("claude", {"node.exe", "Cursor.exe"}, {}),
            (Result{"cursor", "claude_code_inside_cursor"}));
  EXPECT_EQ(resolve_send_source("claude", {"claude.exe", "Cursor.exe"}, {}),
            (Result{"claude_code", "explicit"}));
  EXPECT_EQ(resolve_send_source("", {}, {{"CLAUDECODE", "1"}}),
            (Result{"claude_code", "inferred"}));
  EXPECT_EQ(resolve_send_source("", {}, {{"CLAUDECODE", "1"}, {"CURSOR_TRACE_ID", "x"}}),
            (Result{"cursor", "inferred"}));
  EXPECT_EQ(resolve_send_source("", {}, {{"CLAUDECODE", ""}}), (Result{"tallyglow", "inferred"}));
}

// Names are matched without case and inside paths or longer names. node.exe alone names no tool,
// so the fallback tallyglow is given.
TEST(SendSource, AncestorNames) {
  const std::pair<Names, std::string> cases[] = {
      {{"Cursor Helper (Renderer).exe"}, "cursor"},
      {{"bun.exe"}, "opencode"},
      {{"GitHub Copilot.exe"}, "github_copilot"},
      {{"node.exe"}, "tallyglow"},
      {{"node.exe", "codex.exe", "Cursor.exe"}, "codex"},  // the nearest wins
      {{"C:\\Tools\\WorkBuddy-Setup.exe"}, "workbuddy"},
      {{"my-cursorish-tool.exe"}, "cursor"},  // no tool named, but an ancestor mentions cursor
  };
  for (const auto& [ancestors, source] : cases)
    EXPECT_EQ(infer_send_source(ancestors, {}), source) << ancestors[0];
  // Ancestors come before the environment, and the environment before a loose "cursor" mention.
  EXPECT_EQ(infer_send_source({"trae.exe"}, {{"CLAUDECODE", "1"}}), "trae");
  EXPECT_EQ(infer_send_source({"xcursorx"}, {{"CODEX_HOME", "/h"}}), "codex");
}

// Where two markers are set, the expected results show OPENCODE_SESSION outranking HERMES_AGENT
// and QODER_SESSION outranking WORKBUDDY_HOME. With no known marker the result is empty.
TEST(SendSource, EnvironmentMarkersInRowOrder) {
  const std::pair<common::Env, std::string> cases[] = {
      {{{"HERMES_AGENT", "1"}, {"OPENCODE_SESSION", "s"}}, "opencode"},
      {{{"WORKBUDDY_HOME", "/w"}, {"QODER_SESSION", "q"}}, "qoder"},
      {{{"GEMINI_CLI", "1"}}, "gemini_antigravity"},
      {{{"HERMES_SESSION", "1"}}, "hermes"},
      {{{"UNRELATED", "1"}}, ""},
  };
  for (const auto& [env, source] : cases) EXPECT_EQ(infer_source_from_known_env(env), source);
}

}  // namespace
}  // namespace tallyglow::app
