// Starting the viewer window's own program from the command-line one.
#pragma once

namespace tabrix::app {

// The name of the window program, installed beside `tabrix`.
inline constexpr const char* kWindowProgram = "tabrix-window";

// Replaces this process with the window program beside the running
// executable, handing it argv unchanged; returns only when that fails, with
// the exit status after printing why.
int execWindowProgram(char** argv);

}  // namespace tabrix::app
