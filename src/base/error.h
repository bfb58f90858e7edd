#pragma once
// Value-based errors with Go-style wrapping: an error's text is its own message, then ": "
// and the text of the error it wraps. A typed payload (API, network, Kubernetes status...)
// can ride on any link of the chain and be found again with as<T>().
#include <any>
#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace quillfen::base {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  template <class T>
  Error(std::string message, T payload)
      : message_(std::move(message)), payload_(std::move(payload)) {}

  // The full text, causes included.
  std::string text() const {
    if (!cause_) return message_;
    std::string inner = cause_->text();
    if (inner.empty()) return message_;
    if (message_.empty()) return inner;
    return message_ + ": " + inner;
  }
  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }

  // First payload of type T along the chain, like Go's errors.As.
  template <class T>
  const T* as() const {
    for (const Error* e = this; e; e = e->cause_.get()) {
      if (auto* p = std::any_cast<T>(&e->payload_)) return p;
    }
    return nullptr;
  }
  template <class T>
  bool is() const {
    return as<T>() != nullptr;
  }

  // Chains `cause` below this error, keeping this error's own payload.
  Error& setCause(Error cause) {
    cause_ = std::make_shared<const Error>(std::move(cause));
    return *this;
  }

  friend Error wrap(Error cause, std::string context);

 private:
  std::string message_;
  std::any payload_;
  std::shared_ptr<const Error> cause_;
};

// "context: cause".
inline Error wrap(Error cause, std::string context) {
  Error e(std::move(context));
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error e) {
  return std::unexpected<Error>(std::move(e));
}
inline std::unexpected<Error> fail(Error cause, std::string context) {
  return std::unexpected<Error>(wrap(std::move(cause), std::move(context)));
}

}  // namespace quillfen::base
