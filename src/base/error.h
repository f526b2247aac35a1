// Failures as values.
//
// An Error carries a human-readable text, an optional machine code, an
// optional identity (for fixed failures that callers recognise), an optional
// typed detail and the cause it wraps. Wrapping produces "context: cause".
#pragma once

#include <fmt/format.h>

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace base {

// Identity of a fixed failure. Compared by address, so declare one per
// failure as a namespace-scope constant: `inline constexpr ErrorKind kFoo{"foo"};`
struct ErrorKind {
  const char* name;
};

class Error {
 public:
  explicit Error(std::string text);

  // A failure with a machine code.
  static Error Coded(std::string code, std::string text);
  // A fixed failure that callers recognise with Is().
  static Error Fixed(const ErrorKind& kind, std::string text);
  // "context: cause", keeping the cause recognisable.
  static Error Wrap(std::string_view context, const Error& cause);
  // A failure whose whole text is given but which still wraps `cause`
  // (for formats that place the cause in the middle).
  static Error WrapText(std::string text, const Error& cause);

  // A copy of this failure with a different code / kind / detail.
  Error WithCode(std::string code) const;
  Error WithKind(const ErrorKind& kind) const;
  template <typename T>
  Error WithDetail(T detail) const {
    Error e = *this;
    e.node_ = std::make_shared<Node>(*node_);
    e.node_->detail = std::move(detail);
    return e;
  }

  const std::string& text() const { return node_->text; }
  // The code of this link only.
  const std::string& code() const { return node_->code; }
  const ErrorKind* kind() const { return node_->kind; }
  // The wrapped failure, or nullptr.
  const Error* cause() const { return node_->cause.get(); }

  // True when this failure or any failure it wraps has `kind`.
  bool Is(const ErrorKind& kind) const;
  // The code of the outermost coded failure in the chain, or "".
  std::string FirstCode() const;
  // The first detail of type T in the chain (outermost first), or nullptr.
  template <typename T>
  const T* As() const {
    for (const Error* e = this; e; e = e->cause()) {
      if (const T* d = std::any_cast<T>(&e->node_->detail)) return d;
    }
    return nullptr;
  }

 private:
  struct Node {
    std::string text;
    std::string code;
    const ErrorKind* kind = nullptr;
    std::any detail;
    std::shared_ptr<const Error> cause;
  };
  std::shared_ptr<Node> node_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}

template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// Wraps the failure of a result with a context; passes success through.
template <typename T>
Result<T> WithContext(std::string_view context, Result<T> r) {
  if (!r) return Fail(Error::Wrap(context, r.error()));
  return r;
}

}  // namespace base

// Returns the failure of `expr` (a Result or Status) from the enclosing
// function, which must return a Result or Status; goes on when it succeeded.
#define RETURN_IF_FAILED(expr)         \
  do {                                 \
    if (auto r_ = (expr); !r_) {       \
      return ::base::Fail(r_.error()); \
    }                                  \
  } while (0)
