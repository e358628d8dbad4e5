/*
 * Wipes secret memory and implements the copying side of the password classes. CryptString owns
 * one implementation and swaps it for a fresh copy on assignment and Clear. FormatCryptString
 * builds a NUL-terminated text in a buffer that doubles as needed and zeroes every buffer before
 * it is freed.
 */
#include "talk/base/cryptstring.h"

#include <string.h>

namespace talk_base {

void SecureZero(void* data, size_t size) {
  // A plain memset before free is a dead store the optimiser may remove.
  explicit_bzero(data, size);
}

void InsecureCryptStringImpl::CopyTo(char* dest, bool terminate) const {
  // dest must hold the secret's length, plus one byte when terminate is set.
  memcpy(dest, password_.data(), password_.size());
  if (terminate)
    dest[password_.size()] = '\0';
}

CryptStringImpl* InsecureCryptStringImpl::Copy() const {
  InsecureCryptStringImpl* copy = new InsecureCryptStringImpl;
  // The copy gets its own std::string holding the same plain text.
  copy->password() = password_;
  return copy;
}

void InsecureCryptStringImpl::CopyRawTo(
    std::vector<unsigned char>* dest) const {
  dest->resize(password_.size());
  // The copy is skipped for an empty secret, whose vector has no storage to write into.
  if (!password_.empty())
    memcpy(dest->data(), password_.data(), password_.size());
}

CryptString::CryptString() : impl_(new EmptyCryptStringImpl) {}

CryptString::CryptString(const CryptStringImpl& impl) : impl_(impl.Copy()) {}

CryptString::CryptString(const CryptString& other)
    : impl_(other.impl_->Copy()) {}

CryptString& CryptString::operator=(const CryptString& other) {
  if (this != &other) {
    CryptStringImpl* old = impl_;
    // The new copy is made before the old implementation is deleted, and the self-check keeps a
    // self-assignment from copying itself.
    impl_ = other.impl_->Copy();
    delete old;
  }
  return *this;
}

CryptString::~CryptString() {
  delete impl_;
}

void CryptString::Clear() {
  CryptStringImpl* old = impl_;
  impl_ = new EmptyCryptStringImpl;
  delete old;
}

FormatCryptString::FormatCryptString()
    : storage_(new char[32]), capacity_(32), length_(0) {
  storage_[0] = '\0';
}

FormatCryptString::~FormatCryptString() {
  if (capacity_) {
    SecureZero(storage_, capacity_);
  }
  delete[] storage_;
}

void FormatCryptString::Append(const std::string& text) {
  Append(text.data(), text.length());
}

void FormatCryptString::Append(const char* data, size_t length) {
  // The extra byte holds the terminator written below.
  EnsureStorage(length_ + length + 1);
  memcpy(storage_ + length_, data, length);
  length_ += length;
  storage_[length_] = '\0';
}

void FormatCryptString::Append(const CryptString* password) {
  size_t len = password->GetLength();
  EnsureStorage(length_ + len + 1);
  // CopyTo writes its own terminator, so length_ counts only the secret's bytes.
  password->CopyTo(storage_ + length_, true);
  length_ += len;
}

void FormatCryptString::EnsureStorage(size_t size) {
  if (capacity_ >= size)
    return;
  size_t new_capacity = capacity_ ? capacity_ : 1;
  // Capacity doubles until the request fits. For example, 32 bytes hold 31 characters plus the
  // terminator, one more character needs 33 and so gives 64, and 101 bytes need 32 → 64 → 128.
  while (new_capacity < size)
    new_capacity *= 2;
  char* new_storage = new char[new_capacity];
  // Only length_ bytes are copied, because the calling Append rewrites the terminator.
  memcpy(new_storage, storage_, length_);
  // The old buffer may hold part of the secret, so it is zeroed before it is freed.
  SecureZero(storage_, capacity_);
  delete[] storage_;
  storage_ = new_storage;
  capacity_ = new_capacity;
}

}  // namespace talk_base
