// The avahi-daemon the DNS-SD tests talk to. Under ctest a fixture starts it
// (scripts/avahi-env.sh) and hands over DBUS_SYSTEM_BUS_ADDRESS; a test binary
// run by hand starts its own for the run.
#pragma once

#include <string>

namespace halvex_test {

struct AvahiEnv {
  std::string dir;         // the script's folder: bus, mode, unavailable
  std::string skipReason;  // non-empty when no daemon could be had
  std::string mode() const;
  // Runs the script with a command on this folder; its exit status.
  int script(const std::string& command) const;
};

// Set up once per process, before any DNS-SD call.
const AvahiEnv& avahiEnv();

}  // namespace halvex_test
