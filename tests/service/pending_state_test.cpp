/*
 * Checks how a state recorded while the service was down is handled at startup:
 * record_pending_state writes the record to a file in the run directory, and apply_pending_state
 * reads it and removes it in every case. A record is applied through the HTTP handler only if its
 * age, taken from the "now" argument, is fresh. Stale, future-dated and unreadable records and
 * non-regular files are discarded with one log line each. The fixture sends service log output
 * into a vector so each test can compare the exact lines.
 */
#include "service/pending_state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include "common/atomic_file.hpp"
#include "service/http_api.hpp"
#include "service/service_log.hpp"
#include "service/shared_state.hpp"
#include "support/temp_home.hpp"

namespace tallyglow::service {
namespace {

class PendingStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each record is stored as "LEVEL message". TearDown resets the sink so that no later test
    // writes into this fixture's vector after it is destroyed.
    set_service_log_sink([this](const std::string& level, const std::string& message) {
      logs.push_back(level + " " + message);
    });
  }
  void TearDown() override { set_service_log_sink({}); }

  testing::TempHome home;
  // This clock is fixed and unrelated to the record times. Ages come from the "now" passed to
  // apply_pending_state, for example 1002.3 - 1000.0 = 2.3s.
  SharedState state{[] { return 5000.0; }};
  TallyGlowHandler handler{state};
  std::filesystem::path path = home.paths().run_dir / PENDING_STATE_FILE_NAME;
  std::vector<std::string> logs;
};

TEST_F(PendingStateTest, FreshRecordIsAppliedAsThatHooksPost) {
  ASSERT_TRUE(record_pending_state(path, {"BUSY", "codex", 900.0}));
  // The second record replaces the first, so only it is applied. Its lowercase "thinking" is
  // accepted as THINKING, while the last log line keeps the spelling that was recorded.
  ASSERT_TRUE(record_pending_state(path, {"thinking", "claude_code", 1000.0}));  // latest wins
  apply_pending_state(path, handler, 1002.3);
  EXPECT_EQ(state.snapshot()["desired_state"], "THINKING");
  // An applied record is deleted, so a later start cannot apply it a second time.
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(logs, (std::vector<std::string>{
                      "INFO Accepted state request: THINKING",
                      "INFO EVENT source=claude_code state=THINKING",
                      "INFO Applied state recorded while the service was down: state=thinking "
                      "source=claude_code age=2.3s",
                  }));
}

TEST_F(PendingStateTest, StaleOrUnreadableRecordsAreRemovedNeverApplied) {
  const struct {
    std::string content;
    std::string log;
  } cases[] = {
      {R"({"state": "BUSY", "source": "codex", "recorded_at": 970.0})",
       "INFO Discarded state recorded while the service was down: state=BUSY source=codex "
       "age=30.0s"},
      {R"({"state": "BUSY", "source": "codex", "recorded_at": 1005.0})",  // from the future
       "INFO Discarded state recorded while the service was down: state=BUSY source=codex "
       "age=-5.0s"},
      {"not json", "WARNING Discarded unreadable state record "},
      {R"({"state": "BUSY"})", "WARNING Discarded unreadable state record "},
  };
  for (const auto& c : cases) {
    logs.clear();
    // The record is written directly here rather than through record_pending_state, so the run
    // directory is created first.
    std::filesystem::create_directories(path.parent_path());
    common::write_file_atomically(path, c.content);
    apply_pending_state(path, handler, 1000.0);
    // IDLE is the starting desired state. Each discarded case must leave it unchanged.
    EXPECT_EQ(state.snapshot()["desired_state"], "IDLE") << c.content;
    EXPECT_FALSE(std::filesystem::exists(path)) << c.content;
    ASSERT_EQ(logs.size(), 1u) << c.content;
    // Only the prefix is compared, because the unreadable-record warnings end with detail that
    // these cases do not fix.
    EXPECT_TRUE(logs[0].starts_with(c.log)) << logs[0];
  }
  // a FIFO in its place neither blocks nor is applied
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  logs.clear();
  apply_pending_state(path, handler, 1000.0);
  // symlink_status checks the directory entry itself, so this confirms that the FIFO was removed
  // and not only skipped.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_TRUE(logs[0].ends_with(": not a regular file")) << logs[0];
  // no record at all: nothing happens
  logs.clear();
  // With no file present, the call logs nothing and changes nothing.
  apply_pending_state(path, handler, 1000.0);
  EXPECT_TRUE(logs.empty());
}

}  // namespace
}  // namespace tallyglow::service
