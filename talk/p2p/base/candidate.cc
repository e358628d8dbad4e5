/*
 * Defines the three candidate type strings, converts a candidate's preference and generation to
 * and from decimal text, and compares candidates field by field.
 */
#include "talk/p2p/base/candidate.h"

#include <sstream>

namespace cricket {

const char LOCAL_PORT_TYPE[] = "local";
const char STUN_PORT_TYPE[] = "stun";
const char RELAY_PORT_TYPE[] = "relay";

// The stream's default precision is used, so 0.123456789 becomes "0.123457" and reads back
// slightly different.
std::string Candidate::preference_str() const {
  std::ostringstream ost;
  ost << preference_;
  return ost.str();
}

void Candidate::set_preference_str(const std::string& preference) {
  std::istringstream ist(preference);
  // A failed extraction writes 0; the value must stay as it was instead.
  float value;
  if (ist >> value) preference_ = value;
}

std::string Candidate::generation_str() const {
  std::ostringstream ost;
  ost << generation_;
  return ost.str();
}

void Candidate::set_generation_str(const std::string& generation) {
  std::istringstream ist(generation);
  uint32 value;
  // Extraction stops at the first non-digit, so "3abc" sets 3; "abc" keeps the old generation.
  if (ist >> value) generation_ = value;
}

bool Candidate::IsEquivalent(const Candidate& other) const {
  return name_ == other.name_ && protocol_ == other.protocol_ &&
         address_ == other.address_ && username_ == other.username_ &&
         password_ == other.password_ && type_ == other.type_ &&
         generation_ == other.generation_;
}

}  // namespace cricket
