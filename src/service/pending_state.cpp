/*
 * Stores and replays one pending state record kept as a single-line JSON file.
 * record_pending_state writes it for the hook sender; apply_pending_state reads it through
 * read_pending_state, removes the file whether or not it is applied, and replays a fresh record as
 * a POST /status carrying a loopback Host header, so it goes through the same guard and validation
 * as a live request.
 */
#include "service/pending_state.hpp"

#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <system_error>

#include "common/atomic_file.hpp"
#include "common/json.hpp"
#include "service/http_api.hpp"
#include "service/service_log.hpp"

namespace tallyglow::service {

using common::Json;

namespace {
// Size cap for a record file; three short members fit far below it.
constexpr std::uintmax_t MAX_RECORD_BYTES = 4096;

// Formats an age for the log, e.g. 3.456 seconds as "3.5".
std::string one_decimal(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}
}  // namespace

bool record_pending_state(const std::filesystem::path& path, const PendingState& record) noexcept {
  try {
    Json body = Json::object();
    body["state"] = record.state;
    body["source"] = record.source;
    body["recorded_at"] = record.recorded_at;
    // Directory errors are ignored here; only the atomic write's outcome decides the result.
    std::error_code ignored;
    std::filesystem::create_directories(path.parent_path(), ignored);
    common::write_file_atomically(path, common::to_line_json(body) + "\n");
    return true;
  } catch (...) {
    return false;
  }
}

std::optional<PendingState> read_pending_state(const std::filesystem::path& path) {
  std::error_code error;
  // symlink_status does not follow links, so a symlink at the path is rejected as not a regular
  // file; a status that cannot be read counts as no file.
  const auto status = std::filesystem::symlink_status(path, error);
  if (!std::filesystem::exists(status)) return std::nullopt;
  // Only a small regular file is read: a FIFO would block the service's start, a huge file is no
  // record of ours.
  if (!std::filesystem::is_regular_file(status)) throw std::runtime_error("not a regular file");
  // A size that cannot be read sets `error` and is reported as too large.
  if (std::filesystem::file_size(path, error) > MAX_RECORD_BYTES || error) {
    throw std::runtime_error("too large");
  }
  const std::string text = common::read_file(path);
  const auto parsed = common::parse_json(text);
  if (!parsed || !parsed->is_object()) throw std::runtime_error("not a JSON object");
  const Json state = parsed->value("state", Json());
  const Json source = parsed->value("source", Json());
  const Json recorded_at = parsed->value("recorded_at", Json());
  // recorded_at may be an integer or a floating number in the file; both read as double.
  if (!state.is_string() || !source.is_string() || !recorded_at.is_number()) {
    throw std::runtime_error("missing state, source or recorded_at");
  }
  return PendingState{state.get<std::string>(), source.get<std::string>(),
                      recorded_at.get<double>()};
}

void apply_pending_state(const std::filesystem::path& path, TallyGlowHandler& handler, double now) {
  std::optional<PendingState> record;
  try {
    record = read_pending_state(path);
  } catch (const std::exception& error) {
    log_warning("Discarded unreadable state record %s: %s", {path.string(), error.what()});
  }
  std::error_code ignored;
  if (!record) {
    std::filesystem::remove(path, ignored);
    return;
  }
  // The file goes before the record is applied, so a record is replayed at most once.
  std::filesystem::remove(path, ignored);
  // With now = 1000.0 and recorded_at = 994.2 the age is 5.8, under the limit, so the record is
  // applied; recorded_at = 1010.0 gives -10 and is discarded, as is a non-finite age.
  const double age = now - record->recorded_at;
  // A record from the future comes from a clock that was set back: its age is unknown.
  if (!std::isfinite(age) || age < 0 || age >= PENDING_STATE_MAX_AGE_SECONDS) {
    log_info("Discarded state recorded while the service was down: state=%s source=%s age=%ss",
             {record->state, record->source, one_decimal(age)});
    return;
  }
  Json body = Json::object();
  body["state"] = record->state;
  body["source"] = record->source;
  const RequestHeaders local = {{"Host", std::string(HTTP_HOST) + ":" + std::to_string(HTTP_PORT)}};
  const HttpReply reply = handler.handle("POST", "/status", local, common::to_line_json(body));
  // Any non-200 reply, such as a 400 from validation, is logged with its body and the record is
  // dropped.
  if (reply.status != 200) {
    log_warning("Discarded state recorded while the service was down: state=%s source=%s: %s",
                {record->state, record->source, reply.body});
    return;
  }
  log_info("Applied state recorded while the service was down: state=%s source=%s age=%ss",
           {record->state, record->source, one_decimal(age)});
}

}  // namespace tallyglow::service
