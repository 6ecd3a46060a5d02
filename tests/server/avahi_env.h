// The avahi-daemon the DNS-SD tests talk to. Under ctest a fixture starts it
// (scripts/avahi-env.sh) and hands over DBUS_SYSTEM_BUS_ADDRESS; a test binary
// run by hand starts its own for the run. Tests that stop and restart the
// daemon take one of their own instead, which nothing else shares.
#pragma once

#include <string>

namespace halvex_test {

struct AvahiEnv {
  std::string dir;         // the script's folder: bus, mode, unavailable
  std::string skipReason;  // non-empty when no daemon could be had
  std::string mode() const;
  // Runs the script with a command on this folder; its exit status.
  int script(const std::string& command, const std::string& extra = "") const;
};

// Set up once per process, before any DNS-SD call; a process uses one of
// the two only (the bus address is read once).
const AvahiEnv& avahiEnv();
const AvahiEnv& privateAvahiEnv();

}  // namespace halvex_test
