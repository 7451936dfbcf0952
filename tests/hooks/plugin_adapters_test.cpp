// opencode and Hermes Agent: the generated files, Hermes's config.yaml and allowlist through
// install, reinstall and uninstall, checked against golden files under tests/data/hooks (where
// "@HERMES_HOME@" stands for the temporary Hermes home).
#include "hooks/plugin_adapters.hpp"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "common/text.hpp"
#include "hooks/hook_command.hpp"
#include "hooks/hook_fixture.hpp"
#include "hooks/plugin_sources.hpp"
#include "hooks/yaml_document.hpp"

namespace tallyglow::hooks::testing {
namespace {

using common::Json;

// A YAML node as plain data, aliases followed, each scalar marked "?" when plain (its reader
// resolves it) or "!" when quoted: equal results mean a reader gets equal values.
Json plain_data(const YAML::Node& node) {
  // The recursion walks maps and sequences. Iterating a yaml-cpp node already follows aliases, so
  // an aliased node is copied into each place that refers to it. A merge key `<<` stays an
  // ordinary key that holds the anchored map, which is how the anchor test reads `model`.
  if (node.IsMap()) {
    Json object = Json::object();
    for (const auto& member : node) {
      object[member.first.Scalar()] = plain_data(member.second);
    }
    return object;
  }
  if (node.IsSequence()) {
    Json list = Json::array();
    for (const auto& item : node) list.push_back(plain_data(item));
    return list;
  }
  // yaml-cpp gives a plain scalar the tag "?" and a quoted one "!". So `provider: openrouter`
  // becomes "?openrouter" and `version: '1.0'` becomes "!1.0", and quoting a value differently
  // makes the data unequal.
  if (node.IsScalar()) return node.Tag() + node.Scalar();
  // Null and undefined nodes, such as the empty value in `key:`, become JSON null.
  return nullptr;
}

class PluginAdapters : public HookFixture {
 protected:
  // This is the same location the adapter picks on linux when HERMES_HOME is unset, which the
  // first case of HermesHomeLocations checks.
  fs::path hermes_home() const { return home() / ".hermes"; }
  fs::path config() const { return hermes_home() / "config.yaml"; }
  fs::path allowlist() const { return hermes_home() / "shell-hooks-allowlist.json"; }
  fs::path plugin_dir() const { return hermes_home() / "plugins" / "tallyglow-zidez"; }
  fs::path opencode_file() const {
    return home() / ".config" / "opencode" / "plugins" / "tallyglow-zidez.js";
  }
  // A golden file with the Hermes home written in.
  std::string hermes_data(const std::string& name) const {
    // Every occurrence is replaced, so a golden file can name the home in several hook commands
    // and allowlist entries.
    return common::replace_all(data(name), "@HERMES_HOME@", hermes_home().string());
  }
  // The entries of config.yaml's hooks and the allowlist's approvals carrying `command`.
  size_t hook_entries(const std::string& command) const {
    size_t count = 0;
    // LoadFile throws when config.yaml is missing, so call this only after an install has written
    // it. Entries are counted across every event under `hooks`.
    for (const auto& event : YAML::LoadFile(config().string())["hooks"]) {
      // Adding the comparison adds 0 or 1. A command must match exactly, so an entry written with
      // a different interpreter prefix is not counted.
      for (const auto& entry : event.second) count += entry["command"].Scalar() == command;
    }
    return count;
  }
  size_t approvals(const std::string& command) const {
    size_t count = 0;
    const Json document = Json::parse(read_text(allowlist()));
    for (const auto& approval : document["approvals"]) {
      // value() with a default lets an approval without a command count as no match instead of
      // throwing.
      count += approval.value("command", "") == command;
    }
    return count;
  }

  // The adapters keep no paths of their own. Each call reads `environment`, so a test that changes
  // platform or env between calls is seen at once.
  OpenCodeAdapter opencode;
  HermesAdapter hermes;
};

TEST_F(PluginAdapters, OpencodePluginIsWrittenReplacedAndRemovedWithBackups) {
  // On a first install no file exists yet, so the backup is "". The comparison of dumps checks the
  // exact keys as well as the values.
  EXPECT_EQ(opencode.install(environment).dump(),
            Json({{"backup", ""}, {"path", opencode_file().string()}}).dump());
  EXPECT_EQ(read_text(opencode_file()), data("opencode_plugin.js"));
  EXPECT_TRUE(opencode.detect(environment));

  // The fixture's clock is moved on before each call that makes a backup, so backup_name(...)
  // computed afterwards names that call's backup and not an earlier one.
  now += 1;
  // A reinstall still backs up the existing file, even though its content is the same as what gets
  // written.
  EXPECT_EQ(opencode.install(environment)["backup"], backup_name(opencode_file()));
  EXPECT_EQ(read_text(opencode_file()), data("opencode_plugin.js"));

  now += 1;
  EXPECT_EQ(
      opencode.uninstall(environment).dump(),
      Json({{"backup", backup_name(opencode_file())}, {"path", opencode_file().string()}}).dump());
  EXPECT_FALSE(fs::exists(opencode_file()));
  EXPECT_FALSE(opencode.detect(environment));
  // One backup comes from the reinstall and one from the uninstall, and the plugin file itself is
  // gone.
  EXPECT_EQ(file_count(opencode_file().parent_path()), 2u);  // the two backups stay
  // Uninstalling again, with nothing left to remove, makes no backup.
  EXPECT_EQ(opencode.uninstall(environment)["backup"], "");
}

TEST_F(PluginAdapters, OpencodeDetectionWantsTheProgramsNameAndSend) {
  // Detection needs both the program's name and "send". The first two cases show that case is
  // ignored and that the full hyphenated name is not needed. The third shows that the name alone
  // is not enough.
  const std::pair<std::string, bool> cases[] = {
      {"// TallyGlow-Zidez\nspawn([exe, 'send'])", true},
      {"// tallyglow-light send", true},
      {"// TallyGlow-Zidez, nothing sent", false},
      {"export const Other = async () => ({});", false},
  };
  for (const auto& [text, detected] : cases) {
    write_text(opencode_file(), text);
    EXPECT_EQ(opencode.detect(environment), detected) << text;
  }
  // After the loop the file holds the last case, a plugin of someone else's. Install overwrites
  // it, and the backup it reports holds that text unchanged.
  const Json result = opencode.install(environment);
  EXPECT_EQ(read_text(result["backup"].get<std::string>()), cases[3].first);
  EXPECT_TRUE(opencode.detect(environment));
}

TEST_F(PluginAdapters, HermesInstallWritesEveryFile) {
  // For Hermes the reported path is the plugin directory, not config.yaml.
  EXPECT_EQ(hermes.install(environment).dump(),
            Json({{"backup", ""}, {"path", plugin_dir().string()}}).dump());
  // The version is quoted so a YAML reader gets the string '1.0' rather than a number.
  EXPECT_EQ(read_text(plugin_dir() / "plugin.yaml"),
            "name: tallyglow-zidez\nversion: '1.0'\ndescription: TallyGlow-Zidez status indicator "
            "hooks\n");
  EXPECT_EQ(read_text(plugin_dir() / "__init__.py"), data("hermes_plugin_init.py"));
  EXPECT_EQ(read_text(hermes_home() / "agent-hooks" / "tallyglow-zidez.py"),
            data("hermes_shell_hook.py"));
  // Both the config and allowlist golden files contain the Hermes home, so they are filled in with
  // hermes_data.
  EXPECT_EQ(read_text(config()), hermes_data("hermes_config_installed.yaml"));
  EXPECT_EQ(read_text(allowlist()), hermes_data("hermes_allowlist.json"));
  EXPECT_TRUE(hermes.detect(environment));
}

TEST_F(PluginAdapters, HermesConfigThroughInstallReinstallAndUninstall) {
  const struct {
    const char* name;
    std::optional<std::string> original;
    std::string installed;
    std::string uninstalled;
  } cases[] = {
      {"missing", std::nullopt, hermes_data("hermes_config_installed.yaml"), "{}\n"},
      {"empty", "", hermes_data("hermes_config_installed.yaml"), "{}\n"},
      {"comments only", "# Hermes settings\n\n",
       "# Hermes settings\n\n" + hermes_data("hermes_config_installed.yaml"),
       "# Hermes settings\n\n{}\n"},
      {"the user's own", data("hermes_user_config.yaml"), hermes_data("hermes_install_user.yaml"),
       data("hermes_user_config.yaml")},
  };
  const std::string command = hermes.shell_command(environment);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty Hermes home. For the "missing" case nothing is written before
    // install.
    fs::remove_all(hermes_home());
    if (c.original) write_text(config(), *c.original);

    hermes.install(environment);
    EXPECT_EQ(read_text(config()), c.installed);
    now += 1;
    // A reinstall must not duplicate anything, and must leave the config exactly as the first
    // install wrote it.
    const Json again = hermes.install(environment);
    EXPECT_EQ(read_text(config()), c.installed);
    // The reinstall's backup field joins the module's backup and the config's backup with "; ", in
    // that order.
    EXPECT_EQ(again["backup"],
              backup_name(plugin_dir() / "__init__.py") + "; " + backup_name(config()));
    // There is exactly one hook entry and one approval per event of hermes_event_states(), both
    // after reinstall and after the entries a user already had.
    EXPECT_EQ(hook_entries(command), hermes_event_states().size());
    EXPECT_EQ(approvals(command), hermes_event_states().size());
    // No backup of the manifest appears, only one of the module.
    EXPECT_EQ(file_count(plugin_dir()), 3u);  // manifest, module and the module's backup

    now += 1;
    EXPECT_EQ(hermes.uninstall(environment).dump(),
              Json({{"backup", backup_name(config())}, {"path", plugin_dir().string()}}).dump());
    EXPECT_EQ(read_text(config()), c.uninstalled);
    EXPECT_FALSE(fs::exists(plugin_dir()));
    EXPECT_FALSE(fs::exists(hermes_home() / "agent-hooks" / "tallyglow-zidez.py"));
    // The allowlist file is kept and only our approvals are dropped; approvals() would throw if
    // the file were gone.
    EXPECT_EQ(approvals(command), 0u);
    EXPECT_FALSE(hermes.detect(environment));
  }
}

TEST_F(PluginAdapters, HermesKeepsWhatCommentsAndAnchorsMeanAndSaysWhatTheBackupHolds) {
  const std::string original = data("hermes_config_anchors.yaml");
  write_text(config(), original);
  const Json result = hermes.install(environment);

  const std::string rewritten = read_text(config());
  // The comment block at the top of the file is kept as text, not only in meaning.
  EXPECT_TRUE(rewritten.starts_with("# Hermes Agent settings\n# (kept at the top)\n\n"))
      << rewritten;
  // Both texts are compared as data, so a different layout or different quoting of untouched
  // values still passes if a reader gets the same values.
  Json before = plain_data(YAML::Load(original));
  Json after = plain_data(YAML::Load(rewritten));
  // After the rewrite, the merge key still leads to the anchored map's values.
  EXPECT_EQ(after["model"]["<<"]["provider"], "?openrouter");  // the merged anchor is followed
  // A hook the user already had under pre_tool_call stays first, ahead of the added entry.
  EXPECT_EQ(after["hooks"]["pre_tool_call"][0], before["hooks"]["pre_tool_call"][0]);
  // Install edits only `plugins` and `hooks`. With those two removed, the rest must read back the
  // same.
  for (Json* document : {&before, &after}) {
    document->erase("plugins");
    document->erase("hooks");
  }
  EXPECT_EQ(after.dump(), before.dump());

  EXPECT_EQ(read_text(backup_name(config())), original);
  // The notice must contain the fixed phrase and the backup's path, so a user can find what the
  // rewrite may have changed.
  const std::string notice = result.value("notice", "");
  EXPECT_TRUE(common::contains(notice, "注释") && common::contains(notice, backup_name(config())))
      << notice;
}

TEST_F(PluginAdapters, HermesRefusesToEditValuesSharedThroughAnchors) {
  // In the first case `hooks` is an alias of base's map. In the second, plugins.enabled is shared
  // with `other`. Editing either one would change the other place too.
  const std::string cases[] = {
      "base: &h\n  pre_tool_call: []\nhooks: *h\n",
      "plugins:\n  enabled: &on\n  - web\nother: *on\n",
  };
  for (const auto& original : cases) {
    write_text(config(), original);
    try {
      hermes.install(environment);
      ADD_FAILURE() << "no refusal for " << original;
    } catch (const HookError& error) {
      EXPECT_TRUE(common::contains(error.what(), "锚点")) << error.what();
    }
    // A refused install leaves config.yaml exactly as it was.
    EXPECT_EQ(read_text(config()), original);
    // The plugin directory is written before the config is checked. No agent-hooks directory and
    // no allowlist appear.
    EXPECT_EQ(file_count(hermes_home()), 2u);  // config.yaml and the plugin directory
  }
}

TEST_F(PluginAdapters, HermesUnreadableConfigStopsInstallAndUninstall) {
  // Not YAML; several documents (writing back would keep one); too large to read quickly.
  const std::string cases[] = {
      "model: [unclosed\n",
      "model: a\n---\nother: b\n",
      "model: a\n" + std::string(MAX_YAML_BYTES, '#') + "\n",
  };
  for (const auto& original : cases) {
    SCOPED_TRACE(original.substr(0, 40));
    write_text(config(), original);
    try {
      hermes.install(environment);
      ADD_FAILURE() << "no error";
    } catch (const HookError& error) {
      EXPECT_TRUE(std::string(error.what()).starts_with("无法读取 Hermes 配置：")) << error.what();
    }
    // Because the package is written before config.yaml is read, a failed install leaves the
    // plugin detectable.
    EXPECT_TRUE(hermes.detect(environment));  // the plugin package was written first
    // The shell hook is written only after the config has been read, so it is never created here.
    EXPECT_FALSE(fs::exists(hermes_home() / "agent-hooks"));
    // Uninstall throws too, before removing anything, so the plugin stays detectable and the
    // config stays unedited.
    EXPECT_THROW(hermes.uninstall(environment), HookError);
    EXPECT_TRUE(hermes.detect(environment));
    EXPECT_EQ(read_text(config()), original);
  }
}

TEST_F(PluginAdapters, HermesCommandPerPlatformAndUninstallTakesEveryForm) {
  const std::pair<const char*, const char*> interpreters[] = {
      {"linux", "python3 "}, {"macos", "python3 "}, {"windows", "python "}};
  const std::string script = (hermes_home() / "agent-hooks" / "tallyglow-zidez.py").string();
  for (const auto& [platform, interpreter] : interpreters) {
    environment.platform = platform;
    // The command is the interpreter's name, one space, then the script path: "python" on windows,
    // "python3" elsewhere.
    EXPECT_EQ(hermes.shell_command(environment), interpreter + script);
  }
  environment.platform = "linux";
  const std::string user_entry = "  - command: notify-send busy\n";
  // Our script appears under both interpreter prefixes, with the user's entry between them, so
  // uninstall must recognise every form and not only the current platform's.
  std::string original = "hooks:\n  pre_tool_call:\n";
  original += "  - command: python " + script + "\n    timeout: 5\n" + user_entry;
  original += "  - command: python3 " + script + "\n    timeout: 5\n";
  write_text(config(), original);
  const Json ours_python = {{"event", "pre_tool_call"}, {"command", "python " + script}};
  // The python3 approval is filed under a different event, which shows that uninstall matches
  // approvals by command alone.
  const Json ours_python3 = {{"event", "some_later_event"}, {"command", "python3 " + script}};
  const Json users = {{"event", "pre_tool_call"}, {"command", "notify-send busy"}};
  write_text(
      allowlist(),
      Json({{"approvals", Json::array({ours_python, users, ours_python3})}, {"other", 1}}).dump());
  // An empty module puts a plugin directory in place before uninstall runs.
  write_text(plugin_dir() / "__init__.py", "");

  hermes.uninstall(environment);
  // Both of our entries and their timeout lines go. The user's entry is rewritten with a
  // four-space sequence indent.
  EXPECT_EQ(read_text(config()), "hooks:\n  pre_tool_call:\n    - command: notify-send busy\n");
  // Top-level keys other than `approvals`, such as "other", are kept.
  EXPECT_EQ(Json::parse(read_text(allowlist())).dump(),
            Json({{"approvals", Json::array({users})}, {"other", 1}}).dump());
}

TEST_F(PluginAdapters, HermesAllowlistThatCannotBeUsed) {
  write_text(allowlist(), "{not json");
  // A file that is not JSON is backed up and replaced by a fresh allowlist.
  const Json result = hermes.install(environment);
  EXPECT_EQ(result["backup"], backup_name(allowlist()));
  EXPECT_EQ(read_text(backup_name(allowlist())), "{not json");
  // The fresh allowlist holds one approval per event.
  EXPECT_EQ(approvals(hermes.shell_command(environment)), hermes_event_states().size());

  // JSON that parses but is not an object is an error rather than something to replace.
  write_text(allowlist(), "[]");
  try {
    hermes.install(environment);
    ADD_FAILURE() << "no error";
  } catch (const HookError& error) {
    EXPECT_TRUE(common::contains(error.what(), "must contain a JSON object")) << error.what();
  }
  // Uninstall neither throws nor rewrites an allowlist it cannot use.
  hermes.uninstall(environment);  // an allowlist it cannot use is left alone
  EXPECT_EQ(read_text(allowlist()), "[]");
}

TEST_F(PluginAdapters, HermesHomeLocations) {
  const struct {
    const char* platform;
    common::Env env;
    fs::path expected;
  } cases[] = {
      {"linux", {}, home() / ".hermes"},
      {"linux", {{"HERMES_HOME", "  "}}, home() / ".hermes"},
      {"linux", {{"HERMES_HOME", " ~/hh "}}, home() / "hh"},
      {"macos", {{"HERMES_HOME", "/srv/h"}, {"LOCALAPPDATA", "/l"}}, "/srv/h"},
      {"linux", {{"LOCALAPPDATA", "/l"}}, home() / ".hermes"},
      {"windows", {{"LOCALAPPDATA", "/l"}}, fs::path("/l") / "hermes"},
      {"windows", {{"LOCALAPPDATA", " "}}, home() / ".hermes"},
  };
  for (const auto& c : cases) {
    environment.platform = c.platform;
    environment.env = c.env;
    EXPECT_EQ(hermes.hermes_home(environment), c.expected) << c.platform;
    // config.yaml is always directly under whichever home was chosen.
    EXPECT_EQ(hermes.config_path(environment), c.expected / "config.yaml");
  }
}

}  // namespace
}  // namespace tallyglow::hooks::testing
