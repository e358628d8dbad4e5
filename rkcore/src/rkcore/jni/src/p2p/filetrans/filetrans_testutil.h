#pragma once

// Test doubles for peer file transfer: a client that records what reaches
// the application, and a tunnel stream whose reads and writes the test
// scripts. Test thread only.

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "rkcore/src/rkcore/export/localservice_testutil.h"
#include "rkcore/src/rkcore/jni/src/p2p/filetrans/filetransclient.h"
#include "talk/base/stream.h"

namespace filetranstest {

class RecordingClient : public FileTransClient {
 public:
  explicit RecordingClient(const std::string& jid = "") : jid(jid) {}
  int GetMyJID(std::string& out) override {
    if (jid.empty())
      return -1;
    out = jid;
    return 0;
  }
  std::string ServiceDomain() override { return domain; }
  void OnFileTransferState(unsigned int id, int state) override {
    states.push_back(std::make_pair(id, state));
  }
  void OnFileTransferProgress(unsigned int id, unsigned long rate,
                              unsigned long transferred,
                              unsigned long total) override {
    progress.push_back(Progress{id, rate, transferred, total});
  }
  // The states reported for one transfer, in order.
  std::vector<int> StatesOf(unsigned int id) const;

  struct Progress {
    unsigned int id;
    unsigned long rate, transferred, total;
  };
  std::string jid;
  std::string domain = "rokva.test";
  std::vector<std::pair<unsigned int, int> > states;
  std::vector<Progress> progress;
};

// A tunnel stream played by the test. Reads take from a script of steps
// (bytes, or a result without bytes); an empty script blocks. Writes take
// at most `write_room` bytes in all before blocking, or answer
// `write_result` when that is not success.
class ScriptedStream : public talk_base::StreamInterface {
 public:
  struct Step {
    talk_base::StreamResult result;
    std::string bytes;
  };
  explicit ScriptedStream(talk_base::StreamState state = talk_base::SS_OPEN)
      : state_(state) {
    ++live_;
  }
  ~ScriptedStream() override { --live_; }

  talk_base::StreamState GetState() const override { return state_; }
  talk_base::StreamResult Read(void* buffer, size_t len, size_t* read,
                               int* error) override;
  talk_base::StreamResult Write(const void* data, size_t len,
                                size_t* written, int* error) override;
  void Close() override {
    state_ = talk_base::SS_CLOSED;
    ++closes;
  }

  void Fire(int events, int error = 0) { SignalEvent(this, events, error); }
  void Feed(const std::string& bytes) {
    script.push_back(Step{talk_base::SR_SUCCESS, bytes});
  }
  void FeedResult(talk_base::StreamResult result) {
    script.push_back(Step{result, ""});
  }

  static int live() { return live_; }

  std::deque<Step> script;
  std::string written;
  std::vector<size_t> write_sizes;  // what each Write call was offered
  size_t write_room = 1 << 30;
  talk_base::StreamResult write_result = talk_base::SR_SUCCESS;
  size_t bytes_read = 0;
  int closes = 0;

 private:
  talk_base::StreamState state_;
  static int live_;
};

// The id attribute of the last iq in what a client wrote ("" without one).
std::string LastIqId(const std::string& written);

// Follows a host's output line by line (a transfer prints a trace line per
// piece, so every wait reads only what is new): the file states and the
// progress reports of every transfer.
class Follow {
 public:
  explicit Follow(rktest::Host* host) : host_(host) {}

  // Takes in what arrived, waiting up to wait_ms for a first new line.
  void Pull(int wait_ms);
  // True once `id` reported `state` (within timeout_ms).
  bool WaitState(unsigned int id, int state, int timeout_ms);
  const std::vector<int>& States(unsigned int id) { return states_[id]; }
  unsigned long Transferred(unsigned int id) { return transferred_[id]; }
  size_t Reports(unsigned int id) { return reports_[id]; }

 private:
  void Take(const std::string& line);

  rktest::Host* host_;
  size_t next_ = 0;
  std::map<unsigned int, std::vector<int> > states_;
  std::map<unsigned int, unsigned long> transferred_;
  std::map<unsigned int, size_t> reports_;
};

// A file of `size` bytes of a fixed pattern; its contents.
std::string WritePattern(const std::string& path, size_t size, int seed = 0);
std::string ReadAll(const std::string& path);

}  // namespace filetranstest
