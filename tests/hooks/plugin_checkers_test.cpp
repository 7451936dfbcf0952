// The generated plugin files checked by the real languages and tools that run them: every literal
// reads back as its value in Python, JavaScript and the shell; the Python files compile and behave
// as Hermes Agent drives them; the opencode plugin type-checks against opencode's published plugin
// types and loads under Node with a stand-in plugin context. A check whose interpreter is missing
// is skipped with the reason.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "common/script_literals.hpp"
#include "common/text.hpp"
#include "hooks/hook_fixture.hpp"
#include "hooks/plugin_adapters.hpp"
#include "hooks/plugin_sources.hpp"
#include "support/process.hpp"

namespace tallyglow::hooks::testing {
namespace {

using common::Json;
using tallyglow::testing::run_process;

// The first executable `name` on this process's PATH, or "".
std::string find_on_path(const std::string& name) {
  // With PATH unset the search has no directories and returns "". Splitting on ':' follows the
  // POSIX PATH form.
  const char* path = std::getenv("PATH");
  for (const auto& directory : common::split(path == nullptr ? "" : path, ':')) {
    const fs::path candidate = fs::path(directory) / name;
    // Empty PATH elements are skipped rather than read as the current directory. access(X_OK)
    // requires the file to be executable by this process.
    if (!directory.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return "";
}

// Python 3's interpreter itself (a version manager's shim on PATH resolved once), or "".
const std::string& python3() {
  // The static lambda runs once per test binary, so the PATH search and the extra process happen
  // only on first use.
  static const std::string interpreter = [] {
    const std::string found = find_on_path("python3");
    if (found.empty()) return std::string();
    const auto result =
        run_process({found, "-c", "import sys; print(sys.executable)"}, common::current_env());
    // A failing interpreter counts as missing. trim drops the newline that print adds.
    return result.exit_code == 0 ? common::trim(result.out) : std::string();
  }();
  return interpreter;
}

const std::string& node() {
  // node is used as found on PATH, with no further resolving.
  static const std::string interpreter = find_on_path("node");
  return interpreter;
}

const char* const NO_PYTHON =
    "python3 is not installed: the generated Python files are not checked";
const char* const NO_NODE = "node is not installed: the opencode plugin is not checked";

fs::path checkers_dir() {
  // This goes two levels above the hooks test data, so a tests/data/hooks layout gives
  // tests/checkers.
  return tallyglow::testing::test_data("hooks").parent_path().parent_path() / "checkers";
}

// Values that would end a literal early or change on the way if written carelessly.
const std::string AWKWARD_VALUES[] = {
    "/opt/TallyGlowZidez/TallyGlow-Zidez",
    "/home/o'brien/it's",
    "say \"hi\"",
    R"(C:\Users\ann\TallyGlow-Zidez.exe)",
    "trailing\\",
    "$HOME `id` $(id) ${x}",
    "line\nbreak\r\ttab",
    "/home/名前/Ünïcode-ツール",
    "nul\x01 del\x7f sep\u2028 nbsp\u00a0",
    "-starts-with-dash",
    "",
};

// A child environment with nothing of the developer's: interpreters found by their directory.
common::Env child_env(const fs::path& home) {
  std::string path = "/usr/local/bin:/usr/bin:/bin";
  // Each interpreter's directory is put in front. With python3 at /a/bin/python3 and node at
  // /b/bin/node, PATH becomes "/b/bin:/a/bin:/usr/local/bin:/usr/bin:/bin".
  for (const std::string& program : {python3(), node()}) {
    if (!program.empty()) path = fs::path(program).parent_path().string() + ":" + path;
  }
  // The UTF-8 locale gives the child Python a UTF-8 filesystem encoding, so non-ASCII values round
  // trip through os.fsencode and fsdecode.
  return {{"PATH", path}, {"HOME", home.string()}, {"LANG", "C.UTF-8"}};
}

TEST(PluginLiterals, KnownForms) {
  const struct {
    std::string value;
    std::string python;
    std::string js;
    std::string shell;
  } cases[] = {
      {"/opt/x", "\"/opt/x\"", "\"/opt/x\"", "/opt/x"},
      {R"(C:\a b)", R"("C:\\a b")", R"("C:\\a b")", R"('C:\a b')"},
      {"it's \"$x\"", R"("it's \"$x\"")", R"("it's \"$x\"")", R"('it'\''s "$x"')"},
      {"a\nb\u2028", R"("a\nb\u2028")", R"("a\nb\u2028")", "'a\nb\u2028'"},
      {"名", "\"名\"", "\"名\"", "'名'"},
      {"bad\xff", R"("bad\udcff")", R"("bad\ufffd")", "'bad\xff'"},
      {"", "\"\"", "\"\"", "''"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(python_literal(c.value), c.python);
    EXPECT_EQ(js_literal(c.value), c.js);
    EXPECT_EQ(common::shell_literal(c.value), c.shell);
  }
}

class PluginLiteralRoundTrip : public HookFixture {
 protected:
  // Runs `argv` and expects it to print `value` exactly.
  void expect_prints(const std::vector<std::string>& argv, const std::string& value,
                     const char* language) {
    const auto result = run_process(argv, child_env(home()));
    // Output is compared exactly, so each program writes the value with no newline added.
    EXPECT_EQ(result.exit_code, 0) << language << ": " << result.err;
    EXPECT_EQ(result.out, value) << language << " read back a different value";
  }
};

TEST_F(PluginLiteralRoundTrip, PythonReadsBackEveryValue) {
  if (python3().empty()) GTEST_SKIP() << NO_PYTHON;
  for (const std::string& value : AWKWARD_VALUES) {
    expect_prints(
        {python3(), "-c",
         "import os, sys\nsys.stdout.buffer.write(os.fsencode(" + python_literal(value) + "))"},
        value, "python");
  }
}

TEST_F(PluginLiteralRoundTrip, JavaScriptReadsBackEveryValue) {
  if (node().empty()) GTEST_SKIP() << NO_NODE;
  for (const std::string& value : AWKWARD_VALUES) {
    // process.stdout.write adds no newline, unlike console.log.
    expect_prints({node(), "-e", "process.stdout.write(" + js_literal(value) + ")"}, value, "node");
  }
}

TEST_F(PluginLiteralRoundTrip, ShellAndShlexReadBackEveryValue) {
  for (const std::string& value : AWKWARD_VALUES) {
    // printf '%s' prints its argument as it is, with no escape handling and no option parsing of
    // "-starts-with-dash". The literal itself must survive sh's handling of $, backticks and
    // quotes.
    expect_prints({"/bin/sh", "-c", "printf '%s' " + common::shell_literal(value)}, value, "sh");
    if (python3().empty()) continue;
    // Hermes Agent splits a hook's command with shlex and runs it without a shell.
    expect_prints({python3(), "-c",
                   "import os, shlex, sys\n"
                   "words = shlex.split(os.fsdecode(sys.argv[1]))\n"
                   "assert len(words) == 2 and words[0] == 'python3', words\n"
                   "sys.stdout.buffer.write(os.fsencode(words[1]))",
                   "python3 " + common::shell_literal(value)},
                  value, "shlex");
  }
}

// The generated files of both tools, installed into the temporary home for an executable whose
// path holds every awkward character; the stand-in executable logs each call's arguments.
class GeneratedPlugins : public HookFixture {
 protected:
  GeneratedPlugins() {
    // The executable's directory name holds a single quote, double quotes, $, a backtick, a
    // backslash, a CJK character and a newline. Every generated file must therefore carry the path
    // in its own language's literal.
    stand_in = temp.root() / "o'q \"d\" $x `y` \\ 名\nz" / "TallyGlow-Zidez";
    write_text(stand_in, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"${0%/*}/calls.log\"\n");
    fs::permissions(stand_in, fs::perms::owner_all);
    // Adapters take the app executable from ensure_fixed_install, so this makes every generated
    // file call the script at stand_in.
    environment.ensure_fixed_install = [this] {
      return Json{{"app_executable", stand_in.string()}};
    };
  }

  std::string calls() const { return read_text(stand_in.parent_path() / "calls.log"); }
  // Removing the log lets each case compare only the calls it caused.
  void forget_calls() const { fs::remove(stand_in.parent_path() / "calls.log"); }

  fs::path stand_in;
  HermesAdapter hermes;
  OpenCodeAdapter opencode;
};

TEST_F(GeneratedPlugins, HermesPythonFilesCompile) {
  if (python3().empty()) GTEST_SKIP() << NO_PYTHON;
  hermes.install(environment);
  // py_compile exits non-zero on a syntax error in either file, which catches a literal that the
  // awkward path would break.
  const auto result = run_process(
      {python3(), "-m", "py_compile", (hermes.plugin_dir(environment) / "__init__.py").string(),
       hermes.shell_hook_path(environment).string()},
      child_env(home()));
  EXPECT_EQ(result.exit_code, 0) << result.err;
}

TEST_F(GeneratedPlugins, HermesPluginModuleHooksEveryEventAndSwallowsFailures) {
  if (python3().empty()) GTEST_SKIP() << NO_PYTHON;
  hermes.install(environment);
  const char* const harness =
      "import importlib.machinery, sys, types\n"
      "loader = importlib.machinery.SourceFileLoader('tallyglow_zidez', sys.argv[1])\n"
      "module = types.ModuleType(loader.name)\n"
      "loader.exec_module(module)\n"
      "hooks = {}\n"
      "class Context:\n"
      "    def register_hook(self, name, callback):\n"
      "        hooks[name] = callback\n"
      "module.register(Context())\n"
      "print(' '.join(hooks))\n"
      "hooks['pre_tool_call'](tool_name='terminal', args={}, task_id='t')\n"
      "hooks['on_session_end']()\n"
      "module.EXE = '/nonexistent/TallyGlow-Zidez'\n"
      "hooks['api_request_error'](error='x')\n";
  const auto result = run_process(
      {python3(), "-c", harness, (hermes.plugin_dir(environment) / "__init__.py").string()},
      child_env(home()));
  EXPECT_EQ(result.exit_code, 0) << result.err;
  std::string events;
  // Registration must follow the iteration order of hermes_event_states(). The trailing space is
  // cut before the newline that print adds.
  for (const auto& [event, state] : hermes_event_states()) events += event + " ";
  EXPECT_EQ(result.out, events.substr(0, events.size() - 1) + "\n");
  // pre_tool_call sends BUSY and on_session_end sends SUCCESS. api_request_error adds no line
  // because EXE no longer points at the script.
  EXPECT_EQ(calls(), "send BUSY --source hermes\nsend SUCCESS --source hermes\n");
}

TEST_F(GeneratedPlugins, HermesShellHookRunsAsHermesRunsItAndAlwaysAnswers) {
  if (python3().empty()) GTEST_SKIP() << NO_PYTHON;
  hermes.install(environment);
  // What Hermes Agent does with a hook entry: split the command into words, run it without a
  // shell, pass the payload on standard input and read the reply.
  const char* const hermes_runner =
      "import shlex, subprocess, sys\n"
      "done = subprocess.run(shlex.split(sys.argv[1]), input=sys.argv[2].encode(),\n"
      "                      stdout=subprocess.PIPE, timeout=30)\n"
      "sys.stdout.buffer.write(done.stdout)\n"
      "sys.exit(done.returncode)\n";
  const std::pair<std::string, std::string> cases[] = {
      {R"({"hook_event_name": "pre_llm_call", "tool_name": null, "extra": {}})",
       "send THINKING --source hermes\n"},
      {R"({"hook_event_name": "subagent_stop"})", "send BUSY --source hermes\n"},
      {R"({"hook_event_name": "on_unknown_event"})", ""},
      {R"({"hook_event_name": ["pre_llm_call"]})", ""},
      {"[1, 2]", ""},
      {"not json", ""},
      {"", ""},
  };
  for (const auto& [payload, sent] : cases) {
    SCOPED_TRACE(payload);
    forget_calls();
    const auto result =
        run_process({python3(), "-c", hermes_runner, hermes.shell_command(environment), payload},
                    child_env(home()));
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // Every case, including bad input, must answer with "{}" and exit 0.
    EXPECT_EQ(result.out, "{}\n");
    EXPECT_EQ(calls(), sent);
  }
}

TEST_F(GeneratedPlugins, OpencodePluginLoadsUnderNodeAndSendsItsStates) {
  if (node().empty()) GTEST_SKIP() << NO_NODE;
  opencode.install(environment);
  // The loader script is given the installed plugin's path. It prints JSON listing the module's
  // exports and the launches the plugin made.
  const auto result = run_process({node(), (checkers_dir() / "load_opencode_plugin.mjs").string(),
                                   opencode.config_path(environment).string()},
                                  child_env(home()));
  // ASSERT stops the test here, so Json::parse never sees the output of a failed run.
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const Json options = {{"stdin", "ignore"}, {"stdout", "ignore"}, {"stderr", "ignore"}};
  Json calls = Json::array();
  // This is the order in which the loader script drives the hooks. Each launch is an argv array
  // with stdio ignored, so the awkward path reaches the script with no shell in between.
  for (const char* state : {"THINKING", "WAIT_CONFIRM", "SUCCESS", "BUSY", "BUSY", "ERROR"}) {
    calls.push_back({{"command", {stand_in.string(), "send", state, "--source", "opencode"}},
                     {"options", options}});
  }
  EXPECT_EQ(Json::parse(result.out).dump(),
            Json({{"exports", Json::array({"TallyGlowZidez"})}, {"calls", calls}}).dump());
}

TEST_F(GeneratedPlugins, OpencodePluginTypeChecksAgainstOpencodesPluginTypes) {
  if (node().empty()) GTEST_SKIP() << NO_NODE;
  const fs::path modules = checkers_dir() / "node_modules";
  const fs::path tsc = modules / "typescript" / "bin" / "tsc";
  // Both the TypeScript compiler and the opencode plugin package must be installed beside the
  // checker scripts.
  if (!fs::exists(tsc) || !fs::exists(modules / "@opencode-ai" / "plugin")) {
    GTEST_SKIP() << "the checkers' npm packages are missing: run scripts/setup.sh --tests";
  }
  opencode.install(environment);
  const fs::path check_dir = temp.root() / "tsc";
  // checkJs with strict checks the plain JavaScript file. noEmit makes tsc only report errors.
  // `paths` points the plugin's import at the package's declaration file. skipLibCheck ignores
  // errors inside the declaration files themselves.
  const Json tsconfig = {
      {"compilerOptions",
       {{"allowJs", true},
        {"checkJs", true},
        {"noEmit", true},
        {"strict", true},
        {"target", "es2022"},
        {"module", "esnext"},
        {"moduleResolution", "bundler"},
        {"skipLibCheck", true},
        {"typeRoots", {(modules / "@types").string()}},
        {"types", {"bun"}},
        {"paths",
         {{"@opencode-ai/plugin",
           {(modules / "@opencode-ai" / "plugin" / "dist" / "index.d.ts").string()}}}}}},
      {"files", {"plugin.js"}}};
  write_text(check_dir / "tsconfig.json", tsconfig.dump(2));
  const std::string source = read_text(opencode.config_path(environment));
  const std::pair<std::string, bool> cases[] = {
      {source, true},
      // A hook opencode does not have, to show the checker would notice a wrong plugin.
      {common::replace_all(source, "\"tool.execute.after\"", "\"tool.executed\""), false},
  };
  for (const auto& [text, valid] : cases) {
    write_text(check_dir / "plugin.js", text);
    const auto result = run_process(
        {node(), tsc.string(), "-p", (check_dir / "tsconfig.json").string(), "--pretty", "false"},
        child_env(home()), std::chrono::seconds(180));
    // The test passes when tsc's success matches the case's expectation, so a wrongly accepted
    // plugin fails too.
    EXPECT_EQ(result.exit_code == 0, valid) << result.out << result.err;
  }
}

}  // namespace
}  // namespace tallyglow::hooks::testing
