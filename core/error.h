#pragma once
// Errors are texts: the UI reads words in them. A wrapped error keeps its cause.
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace zv {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}

  // "prefix: %w" — the text is prefix + ": " + the cause's text, and the cause stays reachable.
  static Error wrap(std::string_view prefix, Error cause) {
    Error e(std::string(prefix) + ": " + cause.text_);
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }
  // A prefix that already carries its own separator ("upload failed with status 401: ").
  static Error wrapRaw(std::string_view prefix, Error cause) {
    Error e(std::string(prefix) + cause.text_);
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  const std::string& text() const noexcept { return text_; }
  const std::string& message() const noexcept { return text_; }
  const Error* cause() const noexcept { return cause_.get(); }
  // The innermost error of the chain.
  const Error& root() const noexcept {
    const Error* e = this;
    while (e->cause_) e = e->cause_.get();
    return *e;
  }
  bool operator==(const Error& o) const noexcept { return text_ == o.text_; }

 private:
  std::string text_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }
inline std::unexpected<Error> failWrap(std::string_view prefix, Error cause) {
  return std::unexpected(Error::wrap(prefix, std::move(cause)));
}

}  // namespace zv
