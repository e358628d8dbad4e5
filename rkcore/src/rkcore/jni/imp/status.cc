/*
 * Implements the presence record: its defaults, the show text, the whitespace trimming of status
 * text, the hiding of two old clients' automatic texts, and merging with a newer record.
 * QuietStatus feeds both HasQuietStatus and ExplicitStatus; ExplicitStatus falls back on
 * ShowStatus when the quiet text is empty.
 */
#include "rkcore/src/rkcore/jni/imp/status.h"

namespace buzz {

Status::Status()
    : priority_(0),
      show_(SHOW_NONE),
      available_(false),
      error_code_(0),
      feedback_probation_(false),
      know_capabilities_(false),
      voice_capability_(false),
      pmuc_capability_(false),
      video_capability_(false),
      camera_capability_(false),
      is_google_client_(false) {}

void Status::set_jid(const Jid& jid) { jid_ = jid; }

void Status::set_jid(const Jid* jid) { jid_ = jid != nullptr ? *jid : Jid(); }

std::string Status::ShowStatus() const {
  // An unavailable record reads "Offline" whatever its show value is.
  if (!available_)
    return "Offline";
  switch (show_) {
    case SHOW_CHAT:
      return "Chatty";
    case SHOW_DND:
      return "Busy";
    case SHOW_XA:
    case SHOW_AWAY:
      return "Idle";
    default:
      return "Available";
  }
}

std::string Status::TrimStatus(const std::string& s) {
  std::string out;
  // Example: "  a\t\tb " becomes "a b". The leading blanks are skipped, the two tabs collapse into
  // one blank, and the final blank is added and then popped.
  bool in_space = true;  // drops leading blanks
  for (unsigned char c : s) {
    if (c <= 0x20) {
      if (!in_space)
        out += ' ';
      in_space = true;
    } else {
      out += static_cast<char>(c);
      in_space = false;
    }
  }
  if (!out.empty() && out.back() == ' ')
    out.pop_back();
  return out;
}

std::string Status::QuietStatus() const {
  const std::string& resource = jid_.resource();
  // Matches are substrings of the resource. For example, a resource containing "Psi" with status
  // "Online" gives an empty quiet text.
  if (resource.find("Psi") != std::string::npos &&
      (status_ == "Online" || status_.find("Auto Status") != std::string::npos))
    return std::string();
  if (resource.find("Gaim") != std::string::npos &&
      status_ == "Sorry, I ran out for a bit!")
    return std::string();
  return TrimStatus(status_);
}

bool Status::HasQuietStatus() const {
  return !status_.empty() && !QuietStatus().empty();
}

std::string Status::ExplicitStatus() const {
  std::string quiet = QuietStatus();
  return quiet.empty() ? ShowStatus() : quiet;
}

void Status::UpdateWith(const Status& n) {
  if (n.know_capabilities()) {
    *this = n;
    return;
  }
  // Only know_capabilities, voice_capability, is_google_client and version survive the assignment.
  // The pmuc, video and camera flags, the jid and the sent time all come from n.
  bool know = know_capabilities_, voice = voice_capability_,
       kind = is_google_client_;
  std::string version = version_;
  *this = n;
  know_capabilities_ = know;
  voice_capability_ = voice;
  is_google_client_ = kind;
  version_ = version;
}

}  // namespace buzz
