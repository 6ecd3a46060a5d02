// What the system asks of the operating system itself, outside the media
// frameworks: where the user's logs belong, and a clock for intervals.
#pragma once

#include <string>

// The folder that holds the log file, without a trailing slash. macOS:
// $HOME/Library/Logs, never created. Linux: $XDG_STATE_HOME/halvex, else
// $HOME/.local/state/halvex, made 0700 (with its missing parents) when absent.
// HOME unset counts as "/tmp". Empty when the folder cannot be made.
std::string qzLogFolder();

// Seconds on a clock that never steps, for intervals; no relation to the
// wall clock.
double qzMonotonicSeconds();
