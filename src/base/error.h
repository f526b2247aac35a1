// Failures as values.
//
// An Error carries a text for people, a machine code for programs, the
// failure it wraps and, rarely, data that goes with its code (a status line,
// a retry delay). Wrapping produces "context: cause" and keeps the cause's
// code reachable. Callers classify failures by code only: Is() and CodeOf().
#pragma once

#include <fmt/format.h>

#include <any>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace base {

// What kind of failure an Error is. Each code is declared once, as a
// constant in the header of the package that owns it:
// `inline constexpr base::Code kWrite{"write"};`; a package that answers with
// a code of a package below it uses that constant. Codes compare by name, so
// a name means one thing across the program: the codes the page reads are
// spelled as the page knows them ("busy", "write"); codes only programs read
// carry their package ("esp.timeout").
class Code {
 public:
  constexpr Code() = default;
  constexpr explicit Code(const char* name) : name_(name) {}
  constexpr const char* name() const { return name_; }
  constexpr bool empty() const { return name_[0] == '\0'; }
  // Codes only programs read have a dotted name; the page reads the others.
  constexpr bool internal() const {
    return std::string_view(name_).find('.') != std::string_view::npos;
  }
  friend constexpr bool operator==(Code a, Code b) {
    return std::string_view(a.name_) == std::string_view(b.name_);
  }
  template <typename Stream>
  friend Stream& operator<<(Stream& os, Code c) {
    return os << c.name_;
  }

 private:
  const char* name_ = "";
};

// Codes that packages on different floors answer with, as the page reads
// them: a manager refuses a second operation as busy, a request that cannot
// be understood is refused as request, a failed connection is network, what
// was asked for and is not there is not_found, a disk too full for what is
// written is disk_space, and a failure without a code of its own reaches the
// page as other.
inline constexpr Code kBusy{"busy"};
inline constexpr Code kDiskSpace{"disk_space"};
inline constexpr Code kNetwork{"network"};
inline constexpr Code kNotFound{"not_found"};
inline constexpr Code kOther{"other"};
inline constexpr Code kRequest{"request"};

class Error {
 public:
  // A failure without a code of its own.
  explicit Error(std::string text);
  Error(Code code, std::string text);

  // "context: cause", keeping the cause and its code.
  static Error Wrap(std::string_view context, const Error& cause);
  // A failure whose whole text is given but which still wraps `cause`
  // (for formats that place the cause in the middle).
  static Error WrapText(std::string text, const Error& cause);

  // A copy of this failure with another code.
  Error WithCode(Code code) const;
  // A copy carrying `data` beside its code (never a way to classify).
  template <typename T>
  Error WithData(T data) const {
    Error e = *this;
    e.node_ = std::make_shared<Node>(*node_);
    e.node_->data = std::move(data);
    return e;
  }

  const std::string& text() const { return node_->text; }
  // The code of this link only; CodeOf() reads the chain.
  Code code() const { return node_->code; }
  // The wrapped failure, or nullptr.
  const Error* cause() const { return node_->cause.get(); }

  // True when this failure or any failure it wraps has `code`.
  bool Is(Code code) const;
  // The first data of type T in the chain (outermost first), or nullptr.
  template <typename T>
  const T* Data() const {
    for (const Error* e = this; e; e = e->cause()) {
      if (const T* d = std::any_cast<T>(&e->node_->data)) return d;
    }
    return nullptr;
  }

 private:
  struct Node {
    std::string text;
    Code code;
    std::any data;
    std::shared_ptr<const Error> cause;
  };
  std::shared_ptr<Node> node_;
};

// The code of the outermost coded failure in the chain; an empty Code when
// no link has one.
Code CodeOf(const Error& e);
// The outermost code in the chain that is one of `among` (a package's
// closed set, say); an empty Code when none is.
Code CodeOf(const Error& e, std::span<const Code> among);

// The value of a call that can fail. A dropped Result is a compiler warning:
// discard one only on purpose, with `(void)` and a comment saying why.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(std::expected<T, Error> e) : std::expected<T, Error>(std::move(e)) {}
};
using Status = Result<void>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}
inline std::unexpected<Error> Fail(Code code, std::string text) {
  return std::unexpected<Error>(Error(code, std::move(text)));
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

// Evaluates `expr` (a Result); returns its failure from the enclosing
// function, or moves its value into `lhs`, which may declare a variable:
//   ASSIGN_OR_RETURN(auto data, ReadFile(path));
#define ASSIGN_OR_RETURN(lhs, expr) \
  ASSIGN_OR_RETURN_IMPL_(BASE_CONCAT_(result_, __LINE__), lhs, expr)
#define ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)           \
  auto tmp = (expr);                                     \
  if (!tmp) return ::base::Fail(std::move(tmp).error()); \
  lhs = std::move(*tmp)
#define BASE_CONCAT_(a, b) BASE_CONCAT_INNER_(a, b)
#define BASE_CONCAT_INNER_(a, b) a##b
