#include "base/error.h"

namespace base {

Error::Error(std::string text) : node_(std::make_shared<Node>()) { node_->text = std::move(text); }

Error Error::Coded(std::string code, std::string text) {
  Error e(std::move(text));
  e.node_->code = std::move(code);
  return e;
}

Error Error::Fixed(const ErrorKind& kind, std::string text) {
  Error e(std::move(text));
  e.node_->kind = &kind;
  return e;
}

Error Error::Wrap(std::string_view context, const Error& cause) {
  return WrapText(fmt::format("{}: {}", context, cause.text()), cause);
}

Error Error::WrapText(std::string text, const Error& cause) {
  Error e(std::move(text));
  e.node_->cause = std::make_shared<const Error>(cause);
  return e;
}

Error Error::WithCode(std::string code) const {
  Error e = *this;
  e.node_ = std::make_shared<Node>(*node_);
  e.node_->code = std::move(code);
  return e;
}

Error Error::WithKind(const ErrorKind& kind) const {
  Error e = *this;
  e.node_ = std::make_shared<Node>(*node_);
  e.node_->kind = &kind;
  return e;
}

bool Error::Is(const ErrorKind& kind) const {
  for (const Error* e = this; e; e = e->cause()) {
    if (e->kind() == &kind) return true;
  }
  return false;
}

std::string Error::FirstCode() const {
  for (const Error* e = this; e; e = e->cause()) {
    if (!e->code().empty()) return e->code();
  }
  return "";
}

}  // namespace base
