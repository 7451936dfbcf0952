/*
 * Tests the local HTTP API in two layers. The first calls TallyGlowHandler::handle directly with a
 * method, target, headers and body, then checks the status, the exact reply text and the service
 * log records that each request leaves. The second runs the real server on its own thread and
 * talks to it through the HTTP client and raw sockets. The HttpApi fixture gives each test a
 * temporary home, a SharedState whose clock reads an atomic the test moves, a handler on that
 * state and a log sink installed in SetUp and removed in TearDown. HttpServer starts the server in
 * SetUp, waits until it is bound, and stops and joins it in TearDown.
 */
#include "service/http_api.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/http_client.hpp"
#include "common/json.hpp"
#include "service/config_file.hpp"
#include "service/serial_ports.hpp"
#include "service/service_log.hpp"
#include "service/shared_state.hpp"
#include "support/raw_connection.hpp"
#include "support/temp_home.hpp"

namespace tallyglow::service {
namespace {
using namespace std::chrono_literals;

// Direct handler calls accept this port; the real server in HttpServer listens on an ephemeral
// port and refuses 18792 as a foreign host.
const RequestHeaders LOCAL_HOST = {{"Host", "127.0.0.1:18792"}};

// A fresh home, shared state (on a clock the test moves) and handler per test, and every service
// log record as "LEVEL message".
class HttpApi : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink can be called from server threads, so each append is taken under the mutex.
    set_service_log_sink([this](const std::string& level, const std::string& message) {
      std::lock_guard lock(log_mutex_);
      logs_.push_back(level + " " + message);
    });
  }
  // Clearing the sink keeps later log records from reaching a fixture that has already been
  // destroyed.
  void TearDown() override { set_service_log_sink({}); }

  // The records logged since the last call.
  std::vector<std::string> take_logs() {
    std::lock_guard lock(log_mutex_);
    // exchange returns the collected records and empties the vector in one step under the lock.
    return std::exchange(logs_, {});
  }

  HttpReply request(const std::string& method, const std::string& target,
                    const std::string& body = "", const RequestHeaders& headers = LOCAL_HOST) {
    return handler.handle(method, target, headers, body);
  }

  testing::TempHome home;
  // Declared before state, whose clock lambda reads it; the start value 1000.0 shows up as
  // updated_at in the health reply.
  std::atomic<double> now{1000.0};
  SharedState state{[this] { return now.load(); }};
  // Built after state, which it works on, as the declaration order guarantees.
  TallyGlowHandler handler{state};

 private:
  std::mutex log_mutex_;
  std::vector<std::string> logs_;
};

// One request and the exact reply it must get; logs defaults to empty, so a row without logs
// asserts that nothing was logged.
struct RouteCase {
  std::string method;
  std::string target;
  std::string body;
  int status;
  std::string reply;
  std::vector<std::string> logs = {};
  RequestHeaders headers = LOCAL_HOST;
};

// The full /sound-settings reply with only BUSY varying; the keys are in the order the handler
// writes them, since replies are compared as text.
std::string bindings_reply(const std::string& busy) {
  return R"({"ok": true, "bindings": {"IDLE": {"sound": "OFF", "mode": "once"}, )"
         R"("THINKING": {"sound": "OFF", "mode": "once"}, "AI": {"sound": "OFF", "mode": "once"}, )"
         R"("BUSY": )" +
         busy +
         R"(, "SUCCESS": {"sound": "UP", "mode": "once"}, )"
         R"("WAIT_CONFIRM": {"sound": "OFF", "mode": "once"}, )"
         R"("CONFIRM": {"sound": "OFF", "mode": "once"}, "WAITING": {"sound": "OFF", "mode": "once"}, )"
         R"("WAIT": {"sound": "OFF", "mode": "once"}, "ERROR": {"sound": "OFF", "mode": "once"}, )"
         R"("OFF": {"sound": "OFF", "mode": "once"}}})";
}

const std::string NOT_FOUND = R"({"ok": false, "error": "not found"})";
const std::string FORBIDDEN = R"({"ok": false, "error": "forbidden"})";
const std::string UNSUPPORTED = R"({"ok": false, "error": "unsupported method"})";
const std::string NOT_AN_OBJECT = R"({"ok": false, "error": "request body must be a JSON object"})";
const std::string BAD_JSON = R"({"ok": false, "error": "bad json"})";
const std::string SINGLE_LINE = R"({"ok": false, "error": "command must be a single line"})";

// The message is inserted as is, so it must not hold a double quote or a backslash.
std::string error(const std::string& message) {
  return R"({"ok": false, "error": ")" + message + R"("})";
}

// Run in order on one state: later rows see what earlier ones changed.
std::vector<RouteCase> route_cases() {
  // Targets are matched raw, so a query string or a trailing slash gives 404; GET and POST on the
  // wrong route give 404 and other methods give 501. The guard runs first, even before the method
  // check: localhost and [::1] with the right port pass, while a foreign host, a wrong or missing
  // port, no Host, a repeated Host or any Origin header, even an empty one, give 403. A body that
  // is valid JSON but not an object gives 500, not 400.
  return {
      // routing: exact raw targets, GET and POST only
      {"GET", "/devices", "", 200,
       R"({"ok": true, "transport_mode": "serial", "selection_required": false, "candidates": []})"},
      {"GET", "/sound-settings", "", 200, bindings_reply(R"({"sound": "OFF", "mode": "once"})")},
      {"GET", "/nope", "", 404, NOT_FOUND},
      {"GET", "/health?x=1", "", 404, NOT_FOUND},
      {"GET", "/health/", "", 404, NOT_FOUND},
      {"GET", "/status", "", 404, NOT_FOUND},
      {"POST", "/health", "{}", 404, NOT_FOUND},
      {"POST", "/status?x=1", R"({"state": "BUSY"})", 404, NOT_FOUND},
      {"PUT", "/health", "", 501, UNSUPPORTED},
      {"HEAD", "/health", "", 501, UNSUPPORTED},
      {"DELETE", "/status", "", 501, UNSUPPORTED},
      // the loopback guard comes first
      {"GET",
       "/devices",
       "",
       200,
       R"({"ok": true, "transport_mode": "serial", "selection_required": false, "candidates": []})",
       {},
       {{"host", "localhost:18792"}}},
      {"GET", "/nope", "", 404, NOT_FOUND, {}, {{"Host", "[::1]:18792"}}},
      {"GET", "/health", "", 403, FORBIDDEN, {}, {{"Host", "evil.example:18792"}}},
      {"GET", "/health", "", 403, FORBIDDEN, {}, {{"Host", "127.0.0.1:18793"}}},
      {"GET", "/health", "", 403, FORBIDDEN, {}, {{"Host", "127.0.0.1"}}},
      {"GET", "/health", "", 403, FORBIDDEN, {}, {}},
      {"GET", "/health", "", 403, FORBIDDEN, {}, {{"Host", "127.0.0.1:18792"}, {"Host", "x:1"}}},
      {"GET",
       "/health",
       "",
       403,
       FORBIDDEN,
       {},
       {{"Host", "127.0.0.1:18792"}, {"Origin", "http://127.0.0.1:18792"}}},
      {"POST", "/shutdown", "", 403, FORBIDDEN, {}, {{"Host", "127.0.0.1:18792"}, {"origin", ""}}},
      {"PUT", "/health", "", 403, FORBIDDEN, {}, {{"Host", "attacker.test"}}},
      // /status
      {"POST",
       "/status",
       R"({"status": "done", "source": "Claude"})",
       200,
       R"({"ok": true, "accepted_state": "SUCCESS", "source": "claude_code"})",
       {"INFO Accepted state request: SUCCESS", "INFO EVENT source=claude_code state=SUCCESS"}},
      {"POST",
       "/status",
       R"({"state": "", "status": 0, "command": " busy "})",
       200,
       R"({"ok": true, "accepted_state": "BUSY", "source": "tallyglow"})",
       {"INFO Accepted state request: BUSY", "INFO EVENT source=tallyglow state=BUSY"}},
      {"POST", "/status", "{}", 400, error("state is empty")},
      {"POST", "/status", "", 400, error("state is empty")},
      {"POST", "/status", R"({"state": "dance"})", 400, error("unsupported state: DANCE")},
      {"POST", "/status", "not json", 400, BAD_JSON},
      {"POST", "/status", "  ", 400, BAD_JSON},
      {"POST", "/status", R"(["BUSY"])", 500, NOT_AN_OBJECT},
      {"POST", "/status", "{\"state\": \"\xff\"}", 400,
       error("request body is not valid UTF-8: invalid start byte 0xff at position 11")},
      {"POST", "/status", "{\"state\": \"\xed\xa0\x80\"}", 400,
       error("request body is not valid UTF-8: invalid continuation after byte 0xed at position "
             "11")},
      {"POST", "/status", std::string(MAX_BODY_BYTES + 1, ' '), 413,
       error("request body too large")},
      // nesting beyond the parser's limit, well under the size limit; long values are cut
      {"POST", "/status", "{\"state\": " + std::string(24000, '[') + std::string(24000, ']') + "}",
       400, BAD_JSON},
      {"POST", "/status", R"({"state": ")" + std::string(300, 'x') + R"("})", 400,
       error("unsupported state: " + std::string(200, 'X'))},
      // /brightness
      {"POST",
       "/brightness",
       R"({"brightness": "55"})",
       200,
       R"({"ok": true, "brightness": 55})",
       {"INFO Accepted brightness request: 55"}},
      {"POST", "/brightness", R"({"brightness": 101})", 400,
       error("brightness must be between 0 and 100")},
      {"POST", "/brightness", R"({"brightness": "abc"})", 400,
       error("invalid integer value: 'abc'")},
      {"POST", "/brightness", "{}", 400, error("a whole number is required, got nothing")},
      {"POST", "/brightness", "{", 400, BAD_JSON},
      {"POST", "/brightness", R"({"brightness": 12345678901234567890123})", 400,
       error("brightness must be between 0 and 100")},
      // /buzzer: the reply carries both current values
      {"POST", "/buzzer", R"({"volume": null, "volume_percent": 30})", 400,
       error("enabled or volume is required")},
      {"POST", "/buzzer", "{}", 400, error("enabled or volume is required")},
      {"POST",
       "/buzzer",
       R"({"enabled": false})",
       200,
       R"({"ok": true, "buzzer_enabled": false, "buzzer_volume": 100})",
       {"INFO Accepted buzzer request: enabled=False volume=100"}},
      {"POST", "/buzzer", R"({"enabled": true, "volume": 101})", 400,
       error("buzzer volume must be between 0 and 100")},
      {"POST",
       "/buzzer",
       R"({"enabled": null, "volume_percent": "40"})",
       200,
       R"({"ok": true, "buzzer_enabled": false, "buzzer_volume": 40})",
       {"INFO Accepted buzzer request: enabled=False volume=40"}},
      {"POST", "/buzzer", R"({"enabled": "maybe"})", 400, error("enabled must be true or false")},
      {"POST", "/buzzer", "[]", 500, NOT_AN_OBJECT},
      // /sound-settings
      {"POST", "/sound-settings", R"({"bindings": []})", 400, error("bindings must be an object")},
      {"POST", "/sound-settings", "{}", 400, error("bindings must be an object")},
      {"POST",
       "/sound-settings",
       R"({"bindings": {"BUSY": {"sound": "chime", "mode": "LOOP"}, "NOPE": {}}})",
       200,
       bindings_reply(R"({"sound": "CHIME", "mode": "loop"})"),
       {"INFO Updated sound bindings."}},
      {"GET", "/sound-settings", "", 200, bindings_reply(R"({"sound": "CHIME", "mode": "loop"})")},
      // /transport
      {"POST",
       "/transport",
       R"({"mode": "", "transport": "Bluetooth"})",
       200,
       R"({"ok": true, "transport_mode": "ble"})",
       {"INFO Transport mode changed to: ble"}},
      {"POST", "/transport", R"({"mode": "wifi"})", 400, error("transport must be serial or ble")},
      {"POST",
       "/transport",
       "{}",
       200,
       R"({"ok": true, "transport_mode": "serial"})",
       {"INFO Transport mode changed to: serial"}},
      // /command: one line, trimmed
      {"POST",
       "/command",
       R"({"command": "  BRIGHTNESS:20  "})",
       200,
       R"({"ok": true, "command": "BRIGHTNESS:20"})",
       {"INFO Accepted raw command: BRIGHTNESS:20"}},
      {"POST",
       "/command",
       R"({"command": "\tSOUND:UP:once\r\n"})",
       200,
       R"({"ok": true, "command": "SOUND:UP:once"})",
       {"INFO Accepted raw command: SOUND:UP:once"}},
      {"POST", "/command", R"({"command": "BUSY\nBRIGHTNESS:0"})", 400, SINGLE_LINE},
      {"POST", "/command", R"({"command": "BUSY\rBRIGHTNESS:0"})", 400, SINGLE_LINE},
      {"POST", "/command", R"({"command": "BUSY\u0000"})", 400, SINGLE_LINE},
      {"POST", "/command", R"({"command": "BU\tSY"})", 400, SINGLE_LINE},
      {"POST", "/command", R"({"command": "BUSY\u0085IDLE"})", 400, SINGLE_LINE},
      {"POST", "/command", R"({"command": "BUSY\u2028IDLE"})", 400, SINGLE_LINE},
      {"POST", "/command", R"({"command": "  \n "})", 400, error("command is empty")},
      {"POST", "/command", "{}", 400, error("command is empty")},
      {"POST", "/command", "nope", 400, BAD_JSON},
      {"POST", "/command", R"({"command": ")" + std::string(513, 'X') + R"("})", 400,
       error("command too long")},
      {"POST",
       "/command",
       R"({"command": ")" + std::string(512, 'X') + R"("})",
       200,
       R"({"ok": true, "command": ")" + std::string(512, 'X') + R"("})",
       {"INFO Accepted raw command: " + std::string(512, 'X')}},
      // /select: the parser's own message for invalid JSON
      {"POST", "/select", "{bad", 400,
       error("[json.exception.parse_error.101] parse error at line 1, column 2: syntax error "
             "while parsing object key - invalid literal; last read: '{b'; expected string "
             "literal")},
      {"POST", "/select", R"({"port": "COM9"})", 400,
       error("selected serial device is no longer available")},
      {"POST", "/select", R"({"transport": "serial"})", 400, error("port is required")},
      {"POST", "/select", R"({"mode": "wifi", "port": "COM5"})", 400,
       error("transport must be serial or ble")},
      {"POST", "/select", R"([{"port": "COM5"}])", 500, NOT_AN_OBJECT},
      // routes whose body is ignored
      {"POST", "/unbind", "not json", 200, R"({"ok": true, "message": "device binding cleared"})"},
      {"POST", "/rescan", "[1]", 200, R"({"ok": true})", {"INFO Manual rescan requested."}},
      {"POST",
       "/shutdown",
       "",
       200,
       R"({"ok": true, "message": "shutting down"})",
       {"INFO Received local shutdown request."}},
  };
}

// Besides each row's reply and logs, the end state shows which rows changed settings and which
// changes reached config.json.
TEST_F(HttpApi, EveryRouteAnswersByteForByte) {
  // A single fixed serial port makes /select deterministic: COM5 exists and COM9 does not, so
  // selecting COM9 reports that the device is gone.
  set_serial_port_source([] {
    return std::vector<SerialPortInfo>{
        {"COM5", "USB JTAG/serial debug unit", "Espressif", "", "", "", 0x303A, 0x1001}};
  });
  // Source names are mapped to a canonical form with "tallyglow" when none is given; invalid UTF-8
  // is reported with its byte and position; an unsupported state is upper-cased and cut to 200
  // characters in the error; /brightness takes numeric strings; /transport falls back from an
  // empty "mode" to "transport", and an empty body means serial.
  for (const RouteCase& c : route_cases()) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body.substr(0, 80));
    // /command trims its edges but refuses any inner line break, NUL, tab or Unicode line
    // separator, and accepts 512 characters but not 513; /select passes the JSON parser's own
    // message through; /unbind, /rescan and /shutdown ignore their bodies.
    EXPECT_EQ(handler.handle(c.method, c.target, c.headers, c.body),
              (HttpReply{c.status, c.reply}));
    EXPECT_EQ(take_logs(), c.logs);
  }
  // Restores the default port source so later tests do not see COM5.
  set_serial_port_source({});

  // The final state reflects the last writer of each value: brightness 20 from the raw command,
  // not 55 from /brightness; volume 40 and enabled false from /buzzer; BUSY from /status; and the
  // stop flag from /shutdown.
  const Json health = *common::parse_json(request("GET", "/health").body);
  EXPECT_EQ(health["brightness_percent"], 20);  // from the raw command
  EXPECT_EQ(health["buzzer_enabled"], false);
  EXPECT_EQ(health["buzzer_volume_percent"], 40);
  EXPECT_EQ(health["desired_state"], "BUSY");
  EXPECT_EQ(health["stop_requested"], true);
  // The raw command's brightness is persisted too, and the transport ends as serial from the last
  // /transport row.
  EXPECT_EQ(read_config(),
            Json::parse(R"({"brightness_percent": 20, "buzzer_enabled": false,
                            "buzzer_volume_percent": 40,
                            "sound_bindings": )" +
                        Json::parse(bindings_reply(R"({"sound": "CHIME", "mode": "loop"})"))
                            .at("bindings")
                            .dump() +
                        R"(, "transport_mode": "serial"})"));
}

TEST_F(HttpApi, SelectReturnsTheBindingRecord) {
  set_serial_port_source([] {
    return std::vector<SerialPortInfo>{
        {"COM5", "USB JTAG/serial debug unit", "Espressif", "", "", "", 0x303A, 0x1001}};
  });
  // "id" is accepted in place of "port" here.
  const HttpReply reply = request("POST", "/select", R"({"id": "COM5"})");
  set_serial_port_source({});
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json body = *common::parse_json(reply.body);
  // The reply starts with "ok" before the binding record.
  EXPECT_EQ(body.begin().key(), "ok");
  EXPECT_EQ(body["ok"], true);
  EXPECT_EQ(body["binding"]["id"], "COM5");
}

TEST_F(HttpApi, HealthIsOkFollowedByTheSnapshotInOrder) {
  // Setting candidates with no binding puts the device status into selection_required.
  state.set_device_candidates(Json::array({Json{{"id", "COM5"}}}));
  const HttpReply reply = request("GET", "/health");
  ASSERT_EQ(reply.status, 200);
  EXPECT_TRUE(reply.body.starts_with(
      R"({"ok": true, "connected": false, "device_status": "selection_required", )"
      R"("desired_state": "IDLE", "last_sent_state": "", "current_state": "IDLE", )"
      R"("brightness_percent": 100, "last_sent_brightness": "", )"))
      << reply.body;
  // non-ASCII texts reach clients escaped
  EXPECT_NE(reply.body.find(R"("last_error": "\u53d1\u73b0\u591a\u4e2a\u8bbe\u5907)"),
            std::string::npos)
      << reply.body;

  const Json health = *common::parse_json(reply.body);
  std::vector<std::string> keys;
  for (const auto& item : health.items()) keys.push_back(item.key());
  // "ok", then the snapshot's members in the snapshot's own order.
  std::vector<std::string> expected{"ok"};
  // The snapshot defines the order of the keys, so this check follows any key that the snapshot
  // adds.
  const Json snapshot = state.snapshot();
  for (const auto& item : snapshot.items()) expected.push_back(item.key());
  EXPECT_EQ(keys, expected);
  // The key is present with a null value.
  EXPECT_EQ(health["ble_supported"], nullptr);
  EXPECT_EQ(health["updated_at"], 1000.0);
  EXPECT_EQ(health["log_path"], home.paths().service_log_path.string());
  EXPECT_EQ(health["device_candidates"], Json::array({Json{{"id", "COM5"}}}));
  EXPECT_EQ(health["selection_required"], true);
  EXPECT_EQ(request("GET", "/devices").body,
            R"({"ok": true, "transport_mode": "serial", "selection_required": true, )"
            R"("candidates": [{"id": "COM5"}]})");
}

TEST_F(HttpApi, RepeatedEventWithinTheWindowIsLoggedOnce) {
  const std::string busy = R"({"state": "BUSY", "source": "cursor"})";
  const std::string accepted = R"({"ok": true, "accepted_state": "BUSY", "source": "cursor"})";
  EXPECT_EQ(request("POST", "/status", busy), (HttpReply{200, accepted}));
  // Worked timing: the first event at 1000.0 is logged; 1002.5 is 2.5 later and still inside the
  // window, so it is suppressed, though the request is still accepted.
  now = 1002.5;  // at the window's edge
  EXPECT_EQ(request("POST", "/status", busy), (HttpReply{200, accepted}));
  EXPECT_EQ(take_logs(), (std::vector<std::string>{
                             "INFO Accepted state request: BUSY",
                             "INFO EVENT source=cursor state=BUSY",
                             "INFO Accepted state request: BUSY",
                             "INFO Suppressed duplicate event source=cursor state=BUSY",
                         }));
  // 1002.6 is measured from 1000.0, the last logged event, not from the suppressed one at 1002.5,
  // so 2.6 is past the window and the event is logged.
  now = 1002.6;  // past the window of the first line (the suppressed one did not move it)
  request("POST", "/status", busy);
  EXPECT_EQ(take_logs().back(), "INFO EVENT source=cursor state=BUSY");
  EXPECT_EQ(state.snapshot()["desired_state"], "BUSY");
}

// --- over real sockets ---

class HttpServer : public HttpApi {
 protected:
  void SetUp() override {
    HttpApi::SetUp();
    // Port 0 lets the system choose a free port; the real one is read from the holder only after
    // binding.
    server_thread_ = std::thread([this] { run_http_server(state, HTTP_HOST, 0, holder); });
    // Failing here ends the test before any request is sent to an unbound port.
    ASSERT_TRUE(holder.wait_until_bound(10s));
    port = holder.port();
  }
  void TearDown() override {
    // stop must come before join, or the serving thread never returns; the base TearDown runs last
    // so the sink stays in place while the server shuts down.
    holder.stop();
    if (server_thread_.joinable()) server_thread_.join();
    HttpApi::TearDown();
  }

  common::HttpResult call(const std::string& method, const std::string& path,
                          const std::string& body = "", RequestHeaders headers = {}) {
    // Content-Type is sent only with a body, so a bodyless call carries no JSON header.
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return common::http_request(method, "http://127.0.0.1:" + std::to_string(port) + path, headers,
                                body, 10.0);
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port); }

  HttpServerHolder holder;
  int port = 0;

 protected:
  std::thread server_thread_;
};

TEST_F(HttpServer, LogsWhereItListens) {
  // Binding logs exactly one record, with the port that was actually chosen.
  EXPECT_EQ(take_logs(), (std::vector<std::string>{"INFO Local status endpoint listening at "
                                                   "http://127.0.0.1:" +
                                                   std::to_string(port)}));
}

TEST_F(HttpServer, OneReplyPerConnectionWithTheServiceHeaders) {
  testing::RawConnection connection(port);
  ASSERT_TRUE(connection.connected());
  // a second request on the same connection is never read
  const std::string get =
      "GET /devices HTTP/1.1\r\nHost: " + host() + "\r\nAccept-Encoding: gzip, deflate, br\r\n\r\n";
  // Two requests are sent at once; only the first is answered and the connection is then closed.
  ASSERT_TRUE(connection.send(get + get));
  const std::string response = connection.read_all();
  const std::string body =
      R"({"ok": true, "transport_mode": "serial", "selection_required": false, "candidates": []})";
  const size_t end_of_headers = response.find("\r\n\r\n");
  ASSERT_NE(end_of_headers, std::string::npos) << response;
  // Keeping the two bytes after the last header leaves its CRLF, so every header, even the last,
  // can be found with a trailing CRLF.
  const std::string head = response.substr(0, end_of_headers + 2);
  // The Accept-Encoding offer is ignored: the body is the plain JSON text.
  EXPECT_EQ(response.substr(end_of_headers + 4), body);  // exactly one reply, not compressed
  EXPECT_TRUE(head.starts_with("HTTP/1.0 200 OK\r\n")) << head;
  EXPECT_NE(head.find("\r\nServer: TallyGlowSerialService/2.0"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nContent-Type: application/json; charset=utf-8\r\n"), std::string::npos)
      << head;
  EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"),
            std::string::npos)
      << head;
  EXPECT_NE(head.find("\r\nConnection: close\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("Access-Control"), std::string::npos) << head;
}

TEST_F(HttpServer, GuardLimitsAndMethods) {
  // Every reply, errors included, carries the JSON content type and the server identification.
  const auto expect = [](const common::HttpResult& result, int status, const std::string& body) {
    EXPECT_EQ(result.status, status);
    EXPECT_EQ(result.body, body);
    EXPECT_EQ(result.header("Content-Type"), JSON_CONTENT_TYPE);
    EXPECT_TRUE(result.header("Server").starts_with(SERVER_IDENTIFICATION));
  };
  expect(call("GET", "/health", "", {{"Host", "rebound.example:" + std::to_string(port)}}), 403,
         FORBIDDEN);
  expect(call("GET", "/health", "", {{"Host", "127.0.0.1:18792"}}), 403, FORBIDDEN);  // not ours
  // An Origin header is refused even with a matching Host.
  expect(call("POST", "/rescan", "{}", {{"Origin", "https://example.com"}}), 403, FORBIDDEN);
  // Any method other than GET or POST, including one no standard defines, gets 501.
  for (const char* method : {"PUT", "DELETE", "PATCH", "OPTIONS", "BREW"}) {
    expect(call(method, "/status", R"({"state": "BUSY"})"), 501, UNSUPPORTED);
  }
  expect(
      call("GET", "/devices", "", {{"Host", "localhost:" + std::to_string(port)}}), 200,
      R"({"ok": true, "transport_mode": "serial", "selection_required": false, "candidates": []})");
  expect(call("GET", "/health?x=1"), 404, NOT_FOUND);

  // 64 KiB is the largest body read
  std::string largest = R"({"state": "busy"})";
  largest.resize(MAX_BODY_BYTES, ' ');
  expect(call("POST", "/status", largest), 200,
         R"({"ok": true, "accepted_state": "BUSY", "source": "tallyglow"})");
  expect(call("POST", "/status", largest + " "), 413, error("request body too large"));
  // The refused request leaves the BUSY set by the accepted one.
  EXPECT_EQ(state.snapshot()["desired_state"], "BUSY");
}

// A chunked body has no length up front: it is cut off at the same size.
TEST_F(HttpServer, ChunkedBodiesHaveTheSameLimit) {
  const auto chunked = [&](const std::string& text) {
    testing::RawConnection connection(port);
    std::string request =
        "POST /status HTTP/1.1\r\nHost: " + host() +
        "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Each piece of up to 1000 bytes gets a hex size line; for example, 1000 bytes gives "3e8" and
    // the final 537 of a 65537-byte body gives "219".
    for (size_t at = 0; at < text.size(); at += 1000) {
      const std::string piece = text.substr(at, 1000);
      char size[16];
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      request += size + piece + "\r\n";
    }
    // A zero-size chunk ends the body.
    request += "0\r\n\r\n";
    connection.send(request);
    return connection.read_all();
  };
  EXPECT_TRUE(chunked(R"({"state": "idle", "source": "codex"})")
                  .ends_with(R"({"ok": true, "accepted_state": "IDLE", "source": "codex"})"));
  // No Content-Length is announced here, so the limit has to apply while the chunks are read.
  const std::string refused = chunked(std::string(MAX_BODY_BYTES + 1, ' '));
  EXPECT_TRUE(refused.starts_with("HTTP/1.0 413 Payload Too Large\r\n")) << refused;
  EXPECT_TRUE(refused.ends_with(error("request body too large"))) << refused;
}

// A body over the limit is refused from its announced length, before it is sent at all, and
// oversized headers are refused too; the server goes on serving.
TEST_F(HttpServer, OversizedRequestsAreRefusedEarly) {
  testing::RawConnection large_body(port);
  // Only "{" of the announced billion bytes is sent; the 413 must arrive without waiting for the
  // rest.
  ASSERT_TRUE(large_body.send("POST /status HTTP/1.1\r\nHost: " + host() +
                              "\r\nContent-Length: 1000000000\r\n\r\n{"));
  const std::string refused = large_body.read_all();
  EXPECT_TRUE(refused.starts_with("HTTP/1.0 413 Payload Too Large\r\n")) << refused;
  EXPECT_TRUE(refused.ends_with(error("request body too large"))) << refused;

  testing::RawConnection large_head(port);
  // A 9000-byte header line is enough for 431.
  ASSERT_TRUE(large_head.send("GET /health HTTP/1.1\r\nHost: " + host() +
                              "\r\nX-Filler: " + std::string(9000, 'x') + "\r\n\r\n"));
  const std::string too_large = large_head.read_all();
  EXPECT_TRUE(too_large.starts_with("HTTP/1.0 431 Request Header Fields Too Large\r\n"))
      << too_large;

  // Both refusals leave the server able to serve new requests.
  EXPECT_EQ(call("GET", "/devices").status, 200);
}

TEST_F(HttpServer, PostWithoutContentLengthHasAnEmptyBody) {
  testing::RawConnection connection(port);
  ASSERT_TRUE(connection.connected());
  // With no Content-Length and no chunking, the body is read as empty, which /status reports as an
  // empty state.
  connection.send("POST /status HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
  const std::string response = connection.read_all();
  EXPECT_TRUE(response.starts_with("HTTP/1.0 400 Bad Request\r\n")) << response;
  EXPECT_TRUE(response.ends_with("\r\n\r\n" + error("state is empty"))) << response;
}

// Idle and half-sent requests cost a socket each, never a worker: many of them do not hold up
// the health route.
TEST_F(HttpServer, StalledClientsDoNotHoldOthersUp) {
  std::vector<std::unique_ptr<testing::RawConnection>> stalled;
  // Fifty connections stay open at once, each doing nothing or only part of a request.
  for (int i = 0; i < 50; ++i) {
    stalled.push_back(std::make_unique<testing::RawConnection>(port));
    ASSERT_TRUE(stalled.back()->connected());
  }
  stalled[0]->send("POST /status HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: 100\r\n\r\n{");
  stalled[1]->send("GET /health HTTP/1.1\r\nHost: ");
  stalled[2]->send("G");
  // the others send nothing at all

  const auto result = common::http_request(
      "GET", "http://127.0.0.1:" + std::to_string(port) + "/health", {}, "", 2.0);
  EXPECT_EQ(result.status, 200);
  // answered while the stalled requests were still waiting for their time-outs
  for (const auto& connection : stalled) EXPECT_TRUE(connection->nothing_received());
}

// A stop cuts idle connections off and ends serving at once.
TEST_F(HttpServer, StopEndsServingWithConnectionsOpen) {
  // One of the three idle connections has sent part of a request; the others have sent nothing.
  std::vector<std::unique_ptr<testing::RawConnection>> idle;
  for (int i = 0; i < 3; ++i) idle.push_back(std::make_unique<testing::RawConnection>(port));
  idle[0]->send("GET /health HTTP/1.1\r\n");
  holder.stop();
  // join returns even with connections still open, and each of them is then closed by the server.
  server_thread_.join();
  for (const auto& connection : idle) EXPECT_TRUE(connection->closed_by_peer());
  // The listener is gone, so a new call fails to connect.
  EXPECT_THROW(call("GET", "/health"), common::HttpError);
}

TEST_F(HttpServer, SecondServerOnTheSamePortGivesUp) {
  take_logs();
  SharedState other;
  HttpServerHolder other_holder;
  // With the port taken, run_http_server returns at once instead of serving.
  run_http_server(other, HTTP_HOST, port, other_holder);
  // The failed server never registers in its holder, and its own state is asked to stop.
  EXPECT_TRUE(other_holder.empty());
  EXPECT_FALSE(other_holder.wait_until_bound(0ms));
  EXPECT_TRUE(other.is_stop_requested());
  const auto logs = take_logs();
  ASSERT_EQ(logs.size(), 1u);
  // The errno text follows the prefix, so only the start of the record is compared.
  EXPECT_TRUE(logs[0].starts_with(
      "ERROR Local status endpoint bind failed on 127.0.0.1:" + std::to_string(port) + ": [Errno "))
      << logs[0];
  EXPECT_FALSE(state.is_stop_requested());  // the serving instance is not affected
  EXPECT_EQ(call("GET", "/devices").status, 200);
}

TEST(HttpServerHolder, StopBeforeServingEndsTheServerOnceItRuns) {
  testing::TempHome home;
  SharedState state;
  HttpServerHolder holder;
  holder.stop();
  std::thread server([&] { run_http_server(state, HTTP_HOST, 0, holder); });
  // The stop given before the server started still ends it once it runs.
  server.join();  // returns on its own
  // The holder is filled even though the stop came first.
  EXPECT_FALSE(holder.empty());
  holder.stop();  // again, after the end: harmless
}

TEST_F(HttpServer, ConcurrentWritersAndReaders) {
  constexpr int ROUNDS = 20;
  std::atomic<int> failures{0};
  const auto post = [&](const std::string& path, const std::string& body) {
    try {
      if (call("POST", path, body).status != 200) ++failures;
    } catch (const common::HttpError&) {
      ++failures;
    }
  };
  std::vector<std::thread> threads;
  // each setting has one writer, so its last value is known; they still race on config.json
  threads.emplace_back([&] {
    // Running up to and including ROUNDS makes the last brightness 20, the last volume 70, and the
    // last enabled value false, since 20 is even.
    for (int i = 0; i <= ROUNDS; ++i)
      post("/brightness", R"({"brightness": )" + std::to_string(i) + "}");
  });
  threads.emplace_back([&] {
    for (int i = 0; i <= ROUNDS; ++i)
      post("/buzzer", R"({"volume": )" + std::to_string(50 + i) + "}");
  });
  threads.emplace_back([&] {
    for (int i = 0; i <= ROUNDS; ++i)
      post("/buzzer", std::string(R"({"enabled": )") + (i % 2 ? "true" : "false") + "}");
  });
  // The state writers race on desired_state, so no final state is asserted for them.
  for (const char* state_name : {"BUSY", "THINKING", "IDLE"}) {
    threads.emplace_back([&, state_name] {
      for (int i = 0; i < ROUNDS; ++i)
        post("/status", std::string(R"({"state": ")") + state_name + R"(", "source": "codex"})");
    });
  }
  for (int reader = 0; reader < 3; ++reader) {
    threads.emplace_back([&] {
      for (int i = 0; i < ROUNDS; ++i) {
        try {
          const auto result = call("GET", "/health");
          // Readers count a reply that is not parseable JSON as a failure, which catches a torn
          // snapshot.
          if (result.status != 200 || !common::parse_json(result.body)) ++failures;
        } catch (const common::HttpError&) {
          ++failures;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(failures, 0);
  const Json config = read_config();
  // The file and the health reply must agree on each writer's last value.
  EXPECT_EQ(config["brightness_percent"], ROUNDS);
  EXPECT_EQ(config["buzzer_volume_percent"], 50 + ROUNDS);
  EXPECT_EQ(config["buzzer_enabled"], false);
  const Json health = *common::parse_json(call("GET", "/health").body);
  EXPECT_EQ(health["brightness_percent"], ROUNDS);
  EXPECT_EQ(health["buzzer_volume_percent"], 50 + ROUNDS);
  EXPECT_EQ(health["buzzer_enabled"], false);
}

}  // namespace
}  // namespace tallyglow::service
