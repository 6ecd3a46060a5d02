// Short names of the three signal colour spaces, by colour-space index.
#pragma once

inline constexpr const char* kQZColorspaceNames[3] = {"rec709", "rec2100pq", "rec2100hlg"};
