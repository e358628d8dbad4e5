#pragma once

// A presence record: the own presence that the login client sends, and the
// shape the presence writer turns into a stanza.

#include <string>

#include "talk/xmpp/jid.h"

namespace buzz {

class Status {
 public:
  enum Show {
    SHOW_NONE = 0,
    SHOW_OFFLINE = 1,
    SHOW_XA = 2,
    SHOW_AWAY = 3,
    SHOW_DND = 4,
    SHOW_ONLINE = 5,
    SHOW_CHAT = 6,
  };

  Status();
  Status(const Status& other) = default;
  Status& operator=(const Status& other) = default;
  ~Status() = default;

  const Jid& jid() const { return jid_; }
  void set_jid(const Jid& jid);
  void set_jid(const Jid* jid);  // null: an empty JID
  int priority() const { return priority_; }
  void set_priority(int priority) { priority_ = priority; }
  Show show() const { return show_; }
  void set_show(Show show) { show_ = show; }
  const std::string& status() const { return status_; }
  void set_status(const std::string& status) { status_ = status; }
  const std::string& nick() const { return nick_; }
  void set_nick(const std::string& nick) { nick_ = nick; }
  bool available() const { return available_; }
  void set_available(bool available) { available_ = available; }
  int error_code() const { return error_code_; }
  const std::string& error_string() const { return error_string_; }
  void set_error(int code, const std::string& text) {
    error_code_ = code;
    error_string_ = text;
  }
  bool feedback_probation() const { return feedback_probation_; }
  void set_feedback_probation(bool f) { feedback_probation_ = f; }
  bool know_capabilities() const { return know_capabilities_; }
  void set_know_capabilities(bool f) { know_capabilities_ = f; }
  bool voice_capability() const { return voice_capability_; }
  void set_voice_capability(bool f) { voice_capability_ = f; }
  bool pmuc_capability() const { return pmuc_capability_; }
  void set_pmuc_capability(bool f) { pmuc_capability_ = f; }
  bool video_capability() const { return video_capability_; }
  void set_video_capability(bool f) { video_capability_ = f; }
  bool camera_capability() const { return camera_capability_; }
  void set_camera_capability(bool f) { camera_capability_ = f; }
  bool is_google_client() const { return is_google_client_; }
  void set_is_google_client(bool f) { is_google_client_ = f; }
  const std::string& version() const { return version_; }
  void set_version(const std::string& version) { version_ = version; }
  const std::string& sent_time() const { return sent_time_; }
  void set_sent_time(const std::string& time) { sent_time_ = time; }

  // "Offline", "Chatty", "Busy", "Idle" or "Available".
  std::string ShowStatus() const;
  // Runs of bytes 0x00 to 0x20 become one blank; leading blanks and one
  // trailing blank are dropped.
  static std::string TrimStatus(const std::string& s);
  // The status text, minus the automatic texts of two old clients.
  std::string QuietStatus() const;
  bool HasQuietStatus() const;
  std::string ExplicitStatus() const;
  // Takes n; without its capability knowledge, keeps our own capability
  // flags, client kind and version.
  void UpdateWith(const Status& n);

 private:
  Jid jid_;
  int priority_;
  Show show_;
  std::string status_;
  std::string nick_;
  bool available_;
  int error_code_;
  std::string error_string_;
  bool feedback_probation_;
  bool know_capabilities_;
  bool voice_capability_;
  bool pmuc_capability_;
  bool video_capability_;
  bool camera_capability_;
  bool is_google_client_;
  std::string version_;
  std::string sent_time_;
};

}  // namespace buzz
