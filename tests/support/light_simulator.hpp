#pragma once
// A stand-in for the light on a pseudo-terminal, for tests and benchmarks.
//
// The simulator owns a pseudo-terminal pair and offers its terminal side under a stable name: a
// symbolic link `<dir>/ttyACM-sim` to the current /dev/pts/N, listed in `<dir>/ports.json` as an
// ESP32-C3 USB serial port (`[]` while unplugged). The program under test finds it through
// TALLYGLOW_SERIAL_PORTS_FILE and opens the link like a real port. A background thread records
// every line the program writes; the test can make the light print, stop reading, vanish and come
// back.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tallyglow::testing {

// One line the light received (line feed removed, a carriage return before it too).
struct ReceivedLine {
  std::string text;
  std::chrono::steady_clock::time_point at;  // when its line feed arrived
};

class LightSimulator {
 public:
  // Plugs a light in. The link and the ports file are created in `dir` (created when missing).
  explicit LightSimulator(std::filesystem::path dir);
  // Unplugs.
  ~LightSimulator();
  LightSimulator(const LightSimulator&) = delete;
  LightSimulator& operator=(const LightSimulator&) = delete;

  // The stable device name the program opens.
  const std::filesystem::path& device() const { return device_; }
  // The port list for TALLYGLOW_SERIAL_PORTS_FILE.
  const std::filesystem::path& ports_file() const { return ports_file_; }

  // Every line received so far, across plugs, in order of arrival.
  std::vector<ReceivedLine> lines() const;
  // The texts of lines().
  std::vector<std::string> texts() const;
  // Wait until a line equal to `text` has been received / until `count` lines have been; false
  // when the time-out passed first.
  bool wait_for_line(std::string_view text, std::chrono::milliseconds timeout);
  bool wait_for_lines(std::size_t count, std::chrono::milliseconds timeout);

  // Writes `bytes` to the program, as the light's own output ("boot ok\r\nready\r\n").
  // Throws std::runtime_error while unplugged or when the program does not take them.
  void send(std::string_view bytes);

  // The light stops reading: its terminal's output is suspended, so the program's writes find no
  // room and time out. resume() lets them flow again. The choice survives a replug.
  void stall();
  void resume();

  // The light vanishes: the pair is closed (the program's reads and writes fail), the link is
  // removed and the ports file lists nothing. replug() brings it back on a new pair.
  void unplug();
  void replug();
  bool plugged() const;

 private:
  void plug_in();
  void pull_out();
  void apply_flow();
  void write_ports_file(bool listed) const;
  void reader_loop(int master_fd, int wake_fd);
  void take_bytes(std::string_view bytes);

  std::filesystem::path dir_;
  std::filesystem::path device_;
  std::filesystem::path ports_file_;

  mutable std::mutex pair_mutex_;  // the pair: descriptors, reader thread, stall choice
  int master_fd_ = -1;
  int slave_fd_ = -1;  // held open so the pair lives while the program has the port closed
  int wake_pipe_[2] = {-1, -1};
  std::thread reader_;
  bool stalled_ = false;

  mutable std::mutex lines_mutex_;
  std::condition_variable lines_changed_;
  std::vector<ReceivedLine> lines_;
  std::string partial_;
};

}  // namespace tallyglow::testing
