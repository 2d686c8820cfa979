// Error values shared by every package.
//
// An Error carries its full message text, an optional identity (a Sentinel, compared by
// address, like ErrNotFound) and the error it wraps. Wrapping adds context in front of the
// cause's text ("failed to get policy: <cause>") and keeps the cause reachable, so callers can
// ask Is(err, ErrNotFound) however deep the sentinel sits. A joined error keeps every part
// reachable. An error may also carry one value of any copyable type (a device's status record,
// say) for callers that need more than an identity. Errors are immutable values and cheap to
// copy; they are safe to share between threads.
#pragma once

#include <fmt/format.h>

#include <any>
#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace errors {

// An error identity. Declare one per distinguishable failure, at namespace scope:
//   inline const errors::Sentinel ErrNotFound{"not found"};
struct Sentinel {
  std::string_view text;
};

class Error {
 public:
  // A plain error with this text and no identity.
  explicit Error(std::string message);
  // The sentinel itself: its text, its identity.
  Error(const Sentinel& sentinel);  // NOLINT(google-explicit-constructor)

  // "<context>: <cause>", keeping cause as the wrapped error.
  static Error Wrap(Error cause, std::string_view context);
  // The full text given here, keeping cause as the wrapped error (for messages where the
  // cause does not stand at the end).
  static Error WithText(Error cause, std::string text);
  // A sentinel's identity with a text of its own ("not found: Device ABC").
  static Error Of(const Sentinel& sentinel, std::string text);
  // The parts' texts one per line; Is matches the identity of any part.
  static Error Join(std::vector<Error> parts);
  // This error carrying value; Data<T>() hands it back.
  template <class T>
  static Error WithData(Error e, T value) {
    Impl impl = *e.impl_;
    impl.data = std::move(value);
    return Error(std::make_shared<const Impl>(std::move(impl)));
  }

  const std::string& Message() const { return impl_->message; }
  const std::string& what() const { return impl_->message; }
  const Sentinel* Identity() const { return impl_->sentinel; }
  // The wrapped error, or nullptr.
  const Error* Cause() const { return impl_->cause ? impl_->cause.get() : nullptr; }

  // The errors joined into this one (empty unless made by Join).
  const std::vector<Error>& Parts() const { return impl_->parts; }
  // The value this error itself carries, or nullptr (wrapping errors do not pass it on).
  template <class T>
  const T* Data() const {
    return std::any_cast<T>(&impl_->data);
  }

  // True when this error or any error it wraps or joins has the sentinel's identity.
  bool Is(const Sentinel& sentinel) const;

 private:
  struct Impl {
    std::string message;
    const Sentinel* sentinel = nullptr;
    std::shared_ptr<const Error> cause;
    std::vector<Error> parts;
    std::any data;
  };
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

inline bool Is(const Error& e, const Sentinel& s) { return e.Is(s); }
inline Error Join(std::vector<Error> parts) { return Error::Join(std::move(parts)); }

template <class T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> Fail(Error e) { return tl::unexpected<Error>(std::move(e)); }
inline tl::unexpected<Error> Fail(std::string message) {
  return tl::unexpected<Error>(Error(std::move(message)));
}
template <class... Args>
tl::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return Fail(Error(fmt::format(f, std::forward<Args>(args)...)));
}
// "<context>: <cause>" as an unexpected result.
inline tl::unexpected<Error> Wrap(Error cause, std::string_view context) {
  return tl::unexpected<Error>(Error::Wrap(std::move(cause), context));
}
template <class... Args>
tl::unexpected<Error> Wrapf(Error cause, fmt::format_string<Args...> f, Args&&... args) {
  return Wrap(std::move(cause), fmt::format(f, std::forward<Args>(args)...));
}

inline Status Ok() { return {}; }

}  // namespace errors

template <>
struct fmt::formatter<errors::Error> : fmt::formatter<std::string_view> {
  auto format(const errors::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
