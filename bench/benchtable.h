#pragma once
// The figures of a benchmark's table, where a negative value stands for one
// that was not measured.

#include <stdio.h>

#include <algorithm>
#include <string>
#include <vector>

namespace rkbench {

// The value printed with the printf format, or "-".
inline std::string Figure(double value, const char* format) {
  if (value < 0)
    return "-";
  char text[32];
  snprintf(text, sizeof(text), format, value);
  return text;
}

// The median of the measured values, or -1 when there is none.
inline double Median(std::vector<double> values) {
  values.erase(std::remove_if(values.begin(), values.end(), [](double v) { return v < 0; }),
               values.end());
  if (values.empty())
    return -1;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace rkbench
