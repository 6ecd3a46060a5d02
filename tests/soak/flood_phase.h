// A flood phase for the soak: hundreds of connections that never read
// (small receive buffers) and threads that connect and close as fast as
// they can, against one instance's port, beside the soak's own receivers.
// It judges what the flood may cost the host: threads, memory, and that the
// connections beyond the receiver limit are refused at once.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace soak {

struct FloodFigures {
  int connections = 0;   // never-readers opened
  int refused = 0;       // of them, closed by the server before any byte
  long churned = 0;      // connects and closes of the churn threads
  int threadsBefore = 0, threadsPeak = 0;
  double rssGrowthMiB = 0;  // peak over the phase's start
  double seconds = 0;
};

class FloodPhase {
 public:
  // Connects and churns on threads of its own. fail is called with a
  // message for each failed check.
  FloodPhase(unsigned port, int neverReaders, std::function<void(const std::string&)> fail);
  ~FloodPhase();
  FloodPhase(const FloodPhase&) = delete;
  FloodPhase& operator=(const FloodPhase&) = delete;

  // Tells the flood to end, without waiting: the caller's render loop goes on.
  void stop();
  // Waits for the flood to end, closes every connection, judges and returns
  // the figures.
  FloodFigures finish();

 private:
  struct State;
  std::unique_ptr<State> s;
};

}  // namespace soak
