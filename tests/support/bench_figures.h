// Figures the benches share: a percentile, the port a bundle's stream
// listens on as its log tells it, and the CPUs a thread may run on.
#pragma once

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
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

// How many CPUs a /proc "Cpus_allowed_list" value ("0-3,8") names.
inline int allowedCpus(const std::string& list) {
  int count = 0;
  std::stringstream in(list);
  for (std::string part; std::getline(in, part, ',');) {
    int a = 0, b = 0;
    if (std::sscanf(part.c_str(), "%d-%d", &a, &b) == 2)
      count += b - a + 1;
    else if (std::sscanf(part.c_str(), "%d", &a) == 1)
      ++count;
  }
  return count;
}

}  // namespace halvex_test
