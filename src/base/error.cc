/*
 * Builds chained failures: each Error shares one Node holding text, code, optional data and the
 * wrapped cause. Wrapping copies the cause into the new node, and the classifiers walk that chain
 * from the outermost link inward.
 */
#include "base/error.h"

namespace base {

Error::Error(std::string text) : node_(std::make_shared<Node>()) { node_->text = std::move(text); }

Error::Error(Code code, std::string text) : Error(std::move(text)) { node_->code = code; }

Error Error::Wrap(std::string_view context, const Error& cause) {
  return WrapText(fmt::format("{}: {}", context, cause.text()), cause);
}

Error Error::WrapText(std::string text, const Error& cause) {
  Error e(std::move(text));
  e.node_->cause = std::make_shared<const Error>(cause);
  return e;
}

// Copies the node first, so other copies sharing the old node keep their code.
Error Error::WithCode(Code code) const {
  Error e = *this;
  e.node_ = std::make_shared<Node>(*node_);
  e.node_->code = code;
  return e;
}

bool Error::Is(Code code) const {
  // Empty code never matches, otherwise every code-less link would count as a hit.
  if (code.empty()) return false;
  for (const Error* e = this; e; e = e->cause()) {
    if (e->code() == code) return true;
  }
  return false;
}

Code CodeOf(const Error& e) {
  for (const Error* link = &e; link; link = link->cause()) {
    if (!link->code().empty()) return link->code();
  }
  return Code();
}

// The outermost link wins; within one link, the first matching entry of `among` is returned.
Code CodeOf(const Error& e, std::span<const Code> among) {
  for (const Error* link = &e; link; link = link->cause()) {
    for (Code c : among) {
      if (!c.empty() && link->code() == c) return c;
    }
  }
  return Code();
}

}  // namespace base
