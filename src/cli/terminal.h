// Whether the program talks to a person: commands prompt only on a terminal.
#pragma once

namespace korvanta::cli {

// Whether standard output is a terminal.
bool isTerminal();

}  // namespace korvanta::cli
