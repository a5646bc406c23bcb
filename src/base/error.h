#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace velmora {

// Payload of an error that callers recognise by type (Error::As<T>), such as the
// dashboard's status error or a network failure's kind.
struct ErrorDetail {
  virtual ~ErrorDetail() = default;
};

// A cheap, copyable failure value. A default-constructed Error means "no failure".
// An error has a text and may wrap a cause; the chain is walked by Is() and As().
class Error {
 public:
  Error() = default;
  explicit Error(std::string text);
  // A failure with a typed payload, recognised later by As<D>().
  template <class D>
  static Error WithDetail(std::string text, D detail, Error cause = {}) {
    return Error(std::move(text), std::make_shared<const D>(std::move(detail)), &kKind<D>,
                 std::move(cause));
  }
  // "words: cause" that keeps cause recognisable (the %w form).
  static Error Wrap(std::string_view words, Error cause);
  // A text of its own that still keeps cause in the chain.
  static Error WithCause(std::string text, Error cause);

  // True when this holds a failure.
  explicit operator bool() const { return node_ != nullptr; }
  bool Ok() const { return node_ == nullptr; }
  // The whole text ("" when there is no failure).
  const std::string& Text() const;
  // The wrapped error, empty when there is none.
  Error Cause() const;

  // True when sentinel (compared by identity, not by text) is this error or one
  // that it wraps, directly or through others.
  bool Is(const Error& sentinel) const;
  // The first payload of type D (exactly D) in the chain, or nullptr.
  template <class D>
  const D* As() const;

 private:
  struct Node;
  // Stands for a payload type, without run-time type information: each type's
  // variable has an address of its own.
  template <class D>
  static constexpr char kKind = 0;
  Error(std::string text, std::shared_ptr<const ErrorDetail> detail, const void* kind, Error cause);
  std::shared_ptr<const Node> node_;
};

struct Error::Node {
  std::string text;
  std::shared_ptr<const ErrorDetail> detail;
  const void* kind;  // kKind of the payload's type
  Error cause;
};

template <class D>
const D* Error::As() const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.node_.get()) {
    if (n->kind == &kKind<D>) return static_cast<const D*>(n->detail.get());
  }
  return nullptr;
}

template <class T>
using Result = std::expected<T, Error>;

// The error of a Result, or no failure.
template <class T>
Error ErrorOf(const Result<T>& r) {
  return r ? Error() : r.error();
}

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}

}  // namespace velmora
