// Errors as values.
//
// An Error is either empty (no error) or a shared, immutable node with a text and, optionally, the
// errors it wraps. Identity survives wrapping: is() walks the chain comparing nodes, so a fixed error
// made once (see fixedError) is recognised however deeply it was wrapped, and as<T>() finds a typed
// error (a subclass of ErrorNode) the same way. join() bundles independent failures into one error
// whose text is theirs joined by newlines, and whose chain branches into all of them.
//
// Errors are cheap to copy (one shared pointer) and safe to share between threads.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace vorel {

class Error;

// The payload of an error. Subclass it for a typed error that callers look for with as<T>().
class ErrorNode {
 public:
  // Two constructors rather than a defaulted argument: the default would need Error complete here.
  explicit ErrorNode(std::string text);
  ErrorNode(std::string text, std::vector<Error> causes);
  virtual ~ErrorNode() = default;
  ErrorNode(const ErrorNode&) = delete;
  ErrorNode& operator=(const ErrorNode&) = delete;

  const std::string& text() const { return text_; }
  const std::vector<Error>& causes() const { return causes_; }

 private:
  std::string text_;
  std::vector<Error> causes_;
};

class Error {
 public:
  Error() = default;  // no error
  explicit Error(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {}

  explicit operator bool() const { return node_ != nullptr; }
  // The full text; empty for no error.
  const std::string& text() const;
  const ErrorNode* node() const { return node_.get(); }
  // The first wrapped error, or no error.
  Error cause() const;

  // True when `target` is this error or anything it wraps (compared by identity).
  bool is(const Error& target) const;

  // The first error of type T in the chain (depth first), or nullptr.
  template <typename T>
  const T* as() const {
    if (!node_) return nullptr;
    if (auto* t = dynamic_cast<const T*>(node_.get())) return t;
    for (const Error& c : node_->causes()) {
      if (auto* t = c.as<T>()) return t;
    }
    return nullptr;
  }

 private:
  std::shared_ptr<const ErrorNode> node_;
};

// A new error with this text, wrapping nothing.
Error makeError(std::string text);

// A fixed error: keep the returned value (in a function-local static) and compare with is().
inline Error fixedError(std::string text) { return makeError(std::move(text)); }

// A new error of a typed node, e.g. makeTypedError<RedeemError>(status, code).
template <typename T, typename... Args>
Error makeTypedError(Args&&... args) {
  return Error(std::make_shared<const T>(std::forward<Args>(args)...));
}

// An error with the formatted text that wraps `cause` (the %w of the text). The cause is normally
// also one of the format arguments, so that its text appears where the format puts it:
//   wrapf(err, "parse {}: {}", path, err)
template <typename... Args>
Error wrapf(const Error& cause, fmt::format_string<Args...> format, Args&&... args) {
  return Error(std::make_shared<const ErrorNode>(fmt::format(format, std::forward<Args>(args)...),
                                                 std::vector<Error>{cause}));
}

// An error with the formatted text, wrapping nothing (%v of any errors in it).
template <typename... Args>
Error errorf(fmt::format_string<Args...> format, Args&&... args) {
  return makeError(fmt::format(format, std::forward<Args>(args)...));
}

// Independent failures as one error: empty ones are dropped; none left gives no error; a single
// one is returned as it is; otherwise the texts are joined by newlines and all stay reachable.
Error join(const std::vector<Error>& errors);

// An operating-system failure, with the operation and the object it concerned:
// "open /var/lib/vorel/voreld.json: No such file or directory".
class SystemError : public ErrorNode {
 public:
  SystemError(std::string op, std::string object, std::error_code code);
  const std::error_code& code() const { return code_; }

 private:
  std::error_code code_;
};

Error systemError(std::string op, std::string object, std::error_code code);
// From errno, for the POSIX calls.
Error errnoError(std::string op, std::string object, int err);

// True when the chain holds an operating-system "file or folder does not exist" failure.
bool isNotExist(const Error& err);

}  // namespace vorel

template <>
struct fmt::formatter<vorel::Error> : fmt::formatter<std::string_view> {
  auto format(const vorel::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
