#pragma once

#include <string>
#include <vector>

#include "talk/base/constructormagic.h"

namespace talk_base {

// Holds one secret. Implementations are copied through Copy().
class CryptStringImpl {
 public:
  virtual ~CryptStringImpl() {}
  virtual size_t GetLength() const = 0;
  // Writes the secret's bytes and, when terminate, a NUL after them; dest
  // has room for GetLength() (+ 1 when terminating).
  virtual void CopyTo(char* dest, bool terminate) const = 0;
  virtual std::string UrlEncode() const = 0;
  // A new implementation with the same secret, owned by the caller.
  virtual CryptStringImpl* Copy() const = 0;
  // dest becomes exactly the secret's bytes.
  virtual void CopyRawTo(std::vector<unsigned char>* dest) const = 0;
};

// No secret.
class EmptyCryptStringImpl : public CryptStringImpl {
 public:
  ~EmptyCryptStringImpl() override {}
  size_t GetLength() const override { return 0; }
  void CopyTo(char* dest, bool terminate) const override {
    if (terminate)
      *dest = '\0';
  }
  std::string UrlEncode() const override { return ""; }
  CryptStringImpl* Copy() const override { return new EmptyCryptStringImpl(); }
  void CopyRawTo(std::vector<unsigned char>* dest) const override {
    dest->clear();
  }
};

// The secret as plain text, filled in through password().
class InsecureCryptStringImpl : public CryptStringImpl {
 public:
  std::string& password() { return password_; }
  const std::string& password() const { return password_; }

  ~InsecureCryptStringImpl() override {}
  size_t GetLength() const override { return password_.size(); }
  void CopyTo(char* dest, bool terminate) const override;
  // The text unchanged (no escaping).
  std::string UrlEncode() const override { return password_; }
  CryptStringImpl* Copy() const override;
  void CopyRawTo(std::vector<unsigned char>* dest) const override;

 private:
  std::string password_;
};

// A password value: owns exactly one implementation; copies clone it.
class CryptString {
 public:
  CryptString();
  // Holds impl.Copy(); the caller keeps impl.
  explicit CryptString(const CryptStringImpl& impl);
  CryptString(const CryptString& other);
  CryptString& operator=(const CryptString& other);
  ~CryptString();

  size_t GetLength() const { return impl_->GetLength(); }
  void CopyTo(char* dest, bool terminate) const {
    impl_->CopyTo(dest, terminate);
  }
  // Back to no secret.
  void Clear();

 private:
  CryptStringImpl* impl_;  // owned, never null
};

// A growable character buffer for assembling a secret text. Every buffer it
// gives up (on growth and on destruction) is overwritten with zeros first.
class FormatCryptString {
 public:
  FormatCryptString();
  ~FormatCryptString();

  void Append(const std::string& text);
  void Append(const char* data, size_t length);
  void Append(const CryptString* password);

  // NUL-terminated; valid until the next Append or destruction.
  const char* GetData() const { return storage_; }
  size_t GetLength() const { return length_; }
  size_t GetCapacity() const { return capacity_; }

 private:
  void EnsureStorage(size_t size);

  char* storage_;
  size_t capacity_;
  size_t length_;

  DISALLOW_COPY_AND_ASSIGN(FormatCryptString);
};

// Overwrites size bytes with zeros in a way the compiler may not drop.
void SecureZero(void* data, size_t size);

}  // namespace talk_base
