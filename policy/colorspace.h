// The signal colour spaces: the parameter's choice index, the name in the
// metadata and the TXT record, the label of the choice, the H.273 tags and the
// luma coefficients of the matrix, in one table.
#pragma once

enum class Colorspace : int { Rec709 = 0, Rec2100PQ = 1, Rec2100HLG = 2 };

struct ColorspaceInfo {
  Colorspace colorspace;
  const char* name;
  const char* label;
  int primaries, transfer, matrix;  // H.273 code points
  float kr, kb;
};

inline constexpr ColorspaceInfo kQZColorspaces[] = {
    {Colorspace::Rec709, "rec709", "Rec.709", 1, 1, 1, 0.2126f, 0.0722f},
    {Colorspace::Rec2100PQ, "rec2100pq", "Rec.2100 PQ (HDR)", 9, 16, 9, 0.2627f, 0.0593f},
    {Colorspace::Rec2100HLG, "rec2100hlg", "Rec.2100 HLG (HDR)", 9, 18, 9, 0.2627f, 0.0593f},
};
inline constexpr int kQZColorspaceCount = int(sizeof kQZColorspaces / sizeof kQZColorspaces[0]);
static_assert([] {
  for (int i = 0; i < kQZColorspaceCount; ++i)
    if (int(kQZColorspaces[i].colorspace) != i) return false;
  return true;
}(), "the table is in choice order");

// The parameter's choice index; any other value is Rec.709.
constexpr Colorspace qzColorspaceFromIndex(int index) {
  return index >= 0 && index < kQZColorspaceCount ? kQZColorspaces[index].colorspace : Colorspace::Rec709;
}

constexpr const ColorspaceInfo& qzColorspaceInfo(Colorspace c) {
  const int i = int(c);
  return kQZColorspaces[i >= 0 && i < kQZColorspaceCount ? i : 0];
}
