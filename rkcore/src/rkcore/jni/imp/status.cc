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

Status::Status(const Status& other) { *this = other; }

Status& Status::operator=(const Status& other) {
  if (this == &other)
    return *this;
  jid_ = other.jid_;
  priority_ = other.priority_;
  show_ = other.show_;
  status_ = other.status_;
  nick_ = other.nick_;
  available_ = other.available_;
  error_code_ = other.error_code_;
  error_string_ = other.error_string_;
  feedback_probation_ = other.feedback_probation_;
  know_capabilities_ = other.know_capabilities_;
  voice_capability_ = other.voice_capability_;
  pmuc_capability_ = other.pmuc_capability_;
  video_capability_ = other.video_capability_;
  camera_capability_ = other.camera_capability_;
  is_google_client_ = other.is_google_client_;
  version_ = other.version_;
  sent_time_ = other.sent_time_;
  return *this;
}

Status::~Status() {}

void Status::set_jid(const Jid& jid) { jid_ = jid; }

void Status::set_jid(const Jid* jid) { jid_ = jid != nullptr ? *jid : Jid(); }

std::string Status::ShowStatus() const {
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
