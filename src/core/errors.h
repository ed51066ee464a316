// The one error hierarchy of the system. Every unexpected failure that a log line or the page
// may show is one of these (or a plain std::exception), and renders itself as Kind('message').
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace core {

// Base of the system's own errors: a message and the name of its kind.
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}
  virtual const char* kind() const noexcept { return "Error"; }
};

// A value that is present but not acceptable (a bad build environment, a bad version line).
class ValueError : public Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "ValueError"; }
};

// Bytes that had to be UTF-8 and are not (a decoding error is a kind of value error).
class UnicodeDecodeError : public ValueError {
 public:
  using ValueError::ValueError;
  const char* kind() const noexcept override { return "UnicodeDecodeError"; }
};

// JSON text that cannot be read (a byte-order mark, a syntax error).
class JSONDecodeError : public ValueError {
 public:
  using ValueError::ValueError;
  const char* kind() const noexcept override { return "JSONDecodeError"; }
};

// A name looked up in a table or an object that does not hold it.
class KeyError : public Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "KeyError"; }
};

// A value of the wrong type where the shape of a document is fixed (a list where an object belongs).
class TypeError : public Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "TypeError"; }
};

// An operating-system call failed; carries errno.
class OSError : public Error {
 public:
  OSError(int err, const std::string& message) : Error(message), errno_(err) {}
  const char* kind() const noexcept override { return "OSError"; }
  int error_number() const noexcept { return errno_; }
  // Builds "<what>: <strerror>" for errno `err`.
  static OSError from_errno(int err, std::string_view what);

 private:
  int errno_;
};

// The kind name of any exception: ours know it; standard ones get a fixed mapping.
std::string kind_of(const std::exception& e);

// Kind('message'), the message in its quoted form. Never throws.
std::string repr(const std::exception& e);

}  // namespace core
