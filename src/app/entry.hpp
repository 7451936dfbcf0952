#pragma once
// The executable's entry: the app log's start line and dispatch through the command table.
#include <string>
#include <vector>

namespace tallyglow::app {

using Args = std::vector<std::string>;
using ModeFunction = int (*)(const Args& args);

// One row of the command table: the lower-case command word and the mode it runs.
struct Command {
  const char* name;
  ModeFunction run;
};

// Opens the app log, writes "App start mode=... pid=... argv=[...] frozen=True", then runs the row
// whose name is the lower-cased first argument ("ui" when there is none). A word not in the table
// prints "Unknown command: <word>" and gives 1.
int run_main(const Args& args, const std::vector<Command>& table);

}  // namespace tallyglow::app
