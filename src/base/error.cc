/*
 * Builds error nodes and searches the trees they form. Nodes are immutable and hold their causes
 * by shared pointer, so wrapping or joining never copies a cause's node. The searches recurse
 * depth first through the causes and stop at the first match.
 */
#include "base/error.h"

namespace vorel {

ErrorNode::ErrorNode(std::string text) : text_(std::move(text)) {}

ErrorNode::ErrorNode(std::string text, std::vector<Error> causes)
    : text_(std::move(text)), causes_(std::move(causes)) {}

const std::string& Error::text() const {
  // The function returns a reference, so the empty case needs a string that outlives the call.
  static const std::string kEmpty;
  return node_ ? node_->text() : kEmpty;
}

Error Error::cause() const {
  if (!node_ || node_->causes().empty()) return Error();
  return node_->causes().front();
}

bool Error::is(const Error& target) const {
  // With either side empty, they match only if both are: "no error" is never found inside a real
  // one.
  if (!node_ || !target.node_) return !node_ && !target.node_;
  if (node_ == target.node_) return true;
  for (const Error& c : node_->causes()) {
    if (c.is(target)) return true;
  }
  return false;
}

Error makeError(std::string text) { return Error(std::make_shared<const ErrorNode>(std::move(text))); }

Error join(const std::vector<Error>& errors) {
  std::vector<Error> kept;
  for (const Error& e : errors) {
    // Copies the handle, not the node, so is() still recognises each part after joining.
    if (e) kept.push_back(e);
  }
  if (kept.empty()) return Error();
  if (kept.size() == 1) return kept.front();
  std::string text;
  for (const Error& e : kept) {
    if (!text.empty()) text += '\n';
    text += e.text();
  }
  return Error(std::make_shared<const ErrorNode>(std::move(text), std::move(kept)));
}

SystemError::SystemError(std::string op, std::string object, std::error_code code)
    : ErrorNode(object.empty() ? op + ": " + code.message() : op + " " + object + ": " + code.message()),
      code_(code) {}

Error systemError(std::string op, std::string object, std::error_code code) {
  return makeTypedError<SystemError>(std::move(op), std::move(object), code);
}

Error errnoError(std::string op, std::string object, int err) {
  return systemError(std::move(op), std::move(object), std::error_code(err, std::generic_category()));
}

bool isNotExist(const Error& err) {
  // Walk every branch: a joined error counts when any of its parts is a missing file.
  if (!err) return false;
  if (auto* sys = dynamic_cast<const SystemError*>(err.node())) {
    // Comparing with std::errc goes through the code's category, so a system-category code that
    // maps to this condition matches as well as a generic one from errnoError.
    if (sys->code() == std::errc::no_such_file_or_directory) return true;
  }
  for (const Error& c : err.node()->causes()) {
    if (isNotExist(c)) return true;
  }
  return false;
}

}  // namespace vorel
