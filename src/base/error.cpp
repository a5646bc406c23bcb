/*
 * Builds each failure as an immutable shared node that holds its cause, so copies share one node
 * and Is() follows the causes inwards.
 */
#include "base/error.h"

namespace velmora {

namespace {
const std::string kEmpty;
}

// The default Error() given as cause has no node, which ends the chain.
Error::Error(std::string text)
    : node_(std::make_shared<const Node>(Node{std::move(text), nullptr, nullptr, Error()})) {}

Error::Error(std::string text, std::shared_ptr<const ErrorDetail> detail, const void* kind,
             Error cause)
    : node_(std::make_shared<const Node>(
          Node{std::move(text), std::move(detail), kind, std::move(cause)})) {}

Error Error::Wrap(std::string_view words, Error cause) {
  std::string text(words);
  text += ": ";
  text += cause.Text();
  return Error(std::move(text), nullptr, nullptr, std::move(cause));
}

Error Error::WithCause(std::string text, Error cause) {
  return Error(std::move(text), nullptr, nullptr, std::move(cause));
}

const std::string& Error::Text() const { return node_ ? node_->text : kEmpty; }

Error Error::Cause() const { return node_ ? node_->cause : Error(); }

bool Error::Is(const Error& sentinel) const {
  // An empty sentinel matches only an empty error, never the end of a chain.
  if (!sentinel.node_) return !node_;
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.node_.get()) {
    if (n == sentinel.node_.get()) return true;
  }
  return false;
}

}  // namespace velmora
