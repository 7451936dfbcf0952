#pragma once
// The standard descriptors a process starts with.
namespace tallyglow::platform {

// Opens the null device on each of the descriptors 0, 1 and 2 that the parent left closed. A
// file opened later takes the lowest free descriptor: without this, the app log would become
// standard output and receive everything the program prints. Call first thing in main.
void open_closed_standard_streams();

}  // namespace tallyglow::platform
