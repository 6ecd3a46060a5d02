// Figures the benches share: a percentile, and the port a bundle's stream
// listens on as its log tells it.
#pragma once

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace halvex_test {

// Nearest-rank percentile, p in [0, 1]; 0 for no samples.
inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

// The last "listening on port" line of a log; 0 when there is none.
inline unsigned latestListeningPort(const std::filesystem::path& log) {
  std::ifstream in(log);
  unsigned p = 0;
  for (std::string l; std::getline(in, l);) std::sscanf(l.c_str(), "HALVEX: listening on port %u", &p);
  return p;
}

}  // namespace halvex_test
