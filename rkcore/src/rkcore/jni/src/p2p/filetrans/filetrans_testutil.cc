/*
 * Implements the test doubles. RecordingClient filters its recorded states by transfer.
 * ScriptedStream plays a queue of read steps and records every write attempt. Follow turns a
 * host's output lines into per-transfer states and progress. The file helpers write and read whole
 * files. Follow keeps next_, so each Pull reads only lines after the last one taken.
 */
#include "rkcore/src/rkcore/jni/src/p2p/filetrans/filetrans_testutil.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace filetranstest {

// The number of ScriptedStreams constructed minus those destroyed, so a test can check none
// leaked.
int ScriptedStream::live_ = 0;

std::vector<int> RecordingClient::StatesOf(unsigned int id) const {
  std::vector<int> out;
  for (const auto& s : states)
    if (s.first == id)
      out.push_back(s.second);
  return out;
}

talk_base::StreamResult ScriptedStream::Read(void* buffer, size_t len,
                                             size_t* read, int* error) {
  if (error != nullptr)
    *error = 0;
  if (script.empty())
    return talk_base::SR_BLOCK;
  Step& step = script.front();
  // A result step is used up whole. SR_ERROR also reports error 5.
  if (step.result != talk_base::SR_SUCCESS) {
    talk_base::StreamResult result = step.result;
    script.pop_front();
    if (error != nullptr && result == talk_base::SR_ERROR)
      *error = 5;
    return result;
  }
  // A bytes step can be drained over several reads. A read of 4 on "abcdef" returns "abcd" and
  // leaves "ef" at the front.
  size_t n = std::min(len, step.bytes.size());
  memcpy(buffer, step.bytes.data(), n);
  step.bytes.erase(0, n);
  if (step.bytes.empty())
    script.pop_front();
  bytes_read += n;
  if (read != nullptr)
    *read = n;
  return talk_base::SR_SUCCESS;
}

talk_base::StreamResult ScriptedStream::Write(const void* data, size_t len,
                                              size_t* written_out,
                                              int* error) {
  // Every offered length is recorded, even when the write is refused.
  write_sizes.push_back(len);
  if (error != nullptr)
    *error = write_result == talk_base::SR_ERROR ? 32 : 0;
  if (write_result != talk_base::SR_SUCCESS)
    return write_result;
  if (write_room == 0)
    return talk_base::SR_BLOCK;
  // write_room is a budget across all calls. With room 10, writes of 6 and 6 take 6 and then 4,
  // and the next write blocks.
  size_t n = std::min(len, write_room);
  write_room -= n;
  written.append(static_cast<const char*>(data), n);
  if (written_out != nullptr)
    *written_out = n;
  return talk_base::SR_SUCCESS;
}

std::string LastIqId(const std::string& written) {
  // Takes the last "<iq ". From `<iq type="set" id="7">` it returns "7"; an iq without an id gives
  // "".
  size_t iq = written.rfind("<iq ");
  size_t at = iq == std::string::npos ? iq : written.find(" id=\"", iq);
  if (at == std::string::npos)
    return "";
  return written.substr(at + 5, written.find('"', at + 5) - at - 5);
}

void Follow::Pull(int wait_ms) {
  // Only the first wait uses wait_ms. Later rounds wait 0, so the loop drains what is there and
  // stops at the first miss.
  for (int wait = wait_ms;; wait = 0) {
    int i = host_->WaitFor([](const std::string&) { return true; }, wait,
                           next_);
    if (i < 0)
      return;
    next_ = static_cast<size_t>(i) + 1;
    Take(host_->Line(i));
  }
}

bool Follow::WaitState(unsigned int id, int state, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // States already seen count, so a state reported before the call satisfies it at once.
    for (int s : states_[id])
      if (s == state)
        return true;
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    // The deadline is checked between pulls, so a wait can run up to about 100 ms past it.
    Pull(100);
  }
}

void Follow::Take(const std::string& line) {
  unsigned int id = 0;
  int state = 0;
  unsigned long rate = 0, done = 0, total = 0;
  // Lines in any other form are ignored.
  if (sscanf(line.c_str(), "filestate %u %d", &id, &state) == 2) {
    states_[id].push_back(state);
  } else if (sscanf(line.c_str(), "fileprogress %u %lu %lu %lu", &id, &rate,
                    &done, &total) == 4) {
    transferred_[id] = done;
    ++reports_[id];
  }
}

std::string WritePattern(const std::string& path, size_t size, int seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 9)) & 0xff);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // Write failures are not reported; the returned bytes are the intended contents.
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing file reads as empty.
  return std::string(std::istreambuf_iterator<char>(in),
                     std::istreambuf_iterator<char>());
}

}  // namespace filetranstest
