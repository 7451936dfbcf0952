// What a full disk or a file-size limit does to every writer: the write fails, and the file keeps
// its old bytes. A writer that wrote in place would leave a truncated config.json or settings.json.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <functional>
#include <string>

#include "common/atomic_file.hpp"
#include "common/json.hpp"
#include "hooks/hook_files.hpp"
#include "service/http_api.hpp"
#include "service/settings.hpp"
#include "service/shared_state.hpp"
#include "support/temp_home.hpp"

namespace tallyglow {
namespace {
namespace fs = std::filesystem;

// Files this process writes may not grow beyond `bytes` while the guard lives; the signal that
// would kill the process is ignored, so writes fail with EFBIG instead.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_limit_);
    saved_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_limit_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_limit_);
    ::signal(SIGXFSZ, saved_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_limit_{};
  sighandler_t saved_handler_;
};

TEST(WriteFailures, EveryWriterKeepsTheOldBytes) {
  testing::TempHome home;
  const fs::path config = home.paths().config_path;
  const fs::path settings = home.root() / ".claude" / "settings.json";
  const std::string old_config =
      "{\n  \"brightness_percent\": 40,\n  \"install_dir\": \"/opt/x\"\n}\n";
  const std::string old_settings = "{\n  \"hooks\": {},\n  \"theme\": \"dark\"\n}\n";
  const std::string long_text(4096, 'x');
  const struct {
    const char* writer;
    fs::path path;
    std::string old_bytes;
    std::function<void()> write;
  } cases[] = {
      {"write_file_atomically", home.root() / "plain.txt", "old bytes\n",
       [&] { common::write_file_atomically(home.root() / "plain.txt", long_text); }},
      {"settings persist", config, old_config,
       [&] { service::persist_sound_bindings(common::Json::object()); }},
      {"tool file", settings, old_settings,
       [&] {
         hooks::write_json(settings, common::Json{{"hooks", long_text}});
       }},
  };
  for (const auto& c : cases) {
    fs::create_directories(c.path.parent_path());
    testing::write_text(c.path, c.old_bytes);
    {
      FileSizeLimit limit(16);
      EXPECT_ANY_THROW(c.write()) << c.writer;
    }
    EXPECT_EQ(testing::read_text(c.path), c.old_bytes) << c.writer;
  }
}

// A setting the service cannot persist is refused as a failure, and the service keeps the value
// it had: file and memory never disagree.
TEST(WriteFailures, UnsavableBrightnessIsAFailureAndChangesNothing) {
  testing::TempHome home;
  testing::write_text(home.paths().config_path, "{\n  \"brightness_percent\": 40\n}\n");
  service::SharedState state;
  service::TallyGlowHandler handler(state);
  service::HttpReply reply{0, ""};
  {
    FileSizeLimit limit(8);
    reply = handler.handle("POST", "/brightness", {{"Host", "127.0.0.1:18792"}},
                           R"({"brightness": 60})");
  }
  EXPECT_EQ(reply.status, 500) << reply.body;
  EXPECT_EQ(state.snapshot()["brightness_percent"], 40);
  EXPECT_EQ(testing::read_text(home.paths().config_path), "{\n  \"brightness_percent\": 40\n}\n");
}

}  // namespace
}  // namespace tallyglow
