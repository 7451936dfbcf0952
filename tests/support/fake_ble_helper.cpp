// A stand-in for the BLE helper program in the light service's tests. It takes the real helper's
// command line and follows a script named by TALLYGLOW_FAKE_BLE_HELPER_SCRIPT, one command a
// line:
//   emit {json}        print the JSON line on standard output
//   print text         print text and a line end ("\r" and "\n" in the text stand for CR and LF)
//   stderr text        the same on standard error
//   flood N            print N bytes "x" without a line end
//   wait_action NAME   read action lines until one whose "action" is NAME (exit 0 at the end)
//   sleep MS           pause
//   ignore_term        ignore SIGTERM from here on
//   close_stdin        close standard input (writes to it then fail)
//   exit N             exit with status N
// Its arguments (as one JSON array) and every line read from standard input are appended to the
// file named by TALLYGLOW_FAKE_BLE_HELPER_RECORD, "argv " and "in " before each. After the script
// it reads standard input until it ends, then exits with 0.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

std::string g_record_path;

void record(const std::string& line) {
  if (g_record_path.empty()) return;
  std::ofstream out(g_record_path, std::ios::app | std::ios::binary);
  out << line << '\n';
}

std::string unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == 'r' || text[i + 1] == 'n')) {
      out += text[++i] == 'r' ? '\r' : '\n';
    } else {
      out += text[i];
    }
  }
  return out;
}

// Reads one action line; false at the end of standard input.
bool read_action(std::string& action) {
  std::string line;
  if (!std::getline(std::cin, line)) return false;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  record("in " + line);
  const auto parsed = nlohmann::json::parse(line, nullptr, false);
  action = parsed.is_object() && parsed.contains("action") && parsed["action"].is_string()
               ? parsed["action"].get<std::string>()
               : "";
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const char* record_path = std::getenv("TALLYGLOW_FAKE_BLE_HELPER_RECORD");
  if (record_path != nullptr) g_record_path = record_path;
  nlohmann::json args = nlohmann::json::array();
  for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
  record("argv " + args.dump());

  const char* script_path = std::getenv("TALLYGLOW_FAKE_BLE_HELPER_SCRIPT");
  std::ifstream script(script_path != nullptr ? script_path : "", std::ios::binary);
  std::string line;
  while (std::getline(script, line)) {
    const size_t blank = line.find(' ');
    const std::string command = line.substr(0, blank);
    const std::string rest = blank == std::string::npos ? "" : line.substr(blank + 1);
    if (command == "emit") {
      std::cout << rest << '\n' << std::flush;
    } else if (command == "print") {
      std::cout << unescape(rest) << '\n' << std::flush;
    } else if (command == "stderr") {
      std::cerr << unescape(rest) << '\n' << std::flush;
    } else if (command == "flood") {
      std::cout << std::string(std::stoul(rest), 'x') << std::flush;
    } else if (command == "wait_action") {
      std::string action;
      do {
        if (!read_action(action)) return 0;
      } while (action != rest);
    } else if (command == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(rest)));
    } else if (command == "close_stdin") {
      ::close(0);
    } else if (command == "ignore_term") {
      ::signal(SIGTERM, SIG_IGN);
    } else if (command == "exit") {
      return std::stoi(rest);
    }
  }
  std::string action;
  while (read_action(action)) {
  }
  return 0;
}
