#include "talk/base/stream.h"

namespace talk_base {

StreamInterface::StreamInterface() {}

StreamInterface::~StreamInterface() {}

const void* StreamInterface::GetReadData(size_t* /*data_len*/) {
  return nullptr;
}

void* StreamInterface::GetWriteBuffer(size_t* /*buf_len*/) {
  return nullptr;
}

bool StreamInterface::SetPosition(size_t /*position*/) {
  return false;
}

bool StreamInterface::GetPosition(size_t* /*position*/) const {
  return false;
}

bool StreamInterface::GetSize(size_t* /*size*/) const {
  return false;
}

bool StreamInterface::GetAvailable(size_t* /*size*/) const {
  return false;
}

bool StreamInterface::GetWriteRemaining(size_t* /*size*/) const {
  return false;
}

bool StreamInterface::ReserveSize(size_t /*size*/) {
  return true;
}

StreamResult StreamInterface::WriteAll(const void* data, size_t data_len,
                                       size_t* written, int* error) {
  StreamResult result = SR_SUCCESS;
  size_t total_written = 0, current_written;
  while (total_written < data_len) {
    result = Write(static_cast<const char*>(data) + total_written,
                   data_len - total_written, &current_written, error);
    if (result != SR_SUCCESS)
      break;
    total_written += current_written;
  }
  if (written)
    *written = total_written;
  return result;
}

StreamResult StreamInterface::ReadAll(void* buffer, size_t buffer_len,
                                      size_t* read, int* error) {
  StreamResult result = SR_SUCCESS;
  size_t total_read = 0, current_read;
  while (total_read < buffer_len) {
    result = Read(static_cast<char*>(buffer) + total_read,
                  buffer_len - total_read, &current_read, error);
    if (result != SR_SUCCESS)
      break;
    total_read += current_read;
  }
  if (read)
    *read = total_read;
  return result;
}

StreamResult StreamInterface::ReadLine(std::string* line) {
  line->clear();
  StreamResult result = SR_SUCCESS;
  while (true) {
    char ch;
    result = Read(&ch, sizeof(ch), nullptr, nullptr);
    if (result != SR_SUCCESS)
      break;
    if (ch == '\n')
      break;
    line->push_back(ch);
  }
  if (!line->empty())
    result = SR_SUCCESS;
  return result;
}

}  // namespace talk_base
