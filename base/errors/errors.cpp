/*
 * Builds immutable error values and searches them for an identity. Each constructor or factory
 * fills a fresh shared Impl, and Is then follows causes and joined parts through it.
 */
#include "base/errors/errors.h"

namespace errors {

Error::Error(std::string message)
    : impl_(std::make_shared<const Impl>(Impl{std::move(message), nullptr, nullptr, {}, {}})) {}

Error::Error(const Sentinel& sentinel)
    : impl_(std::make_shared<const Impl>(
          Impl{std::string(sentinel.text), &sentinel, nullptr, {}, {}})) {}

Error Error::Wrap(Error cause, std::string_view context) {
  // The text is made first because the next line moves cause away.
  std::string text = fmt::format("{}: {}", context, cause.Message());
  return WithText(std::move(cause), std::move(text));
}

Error Error::WithText(Error cause, std::string text) {
  return Error(std::make_shared<const Impl>(
      Impl{std::move(text), nullptr, std::make_shared<const Error>(std::move(cause)), {}, {}}));
}

Error Error::Of(const Sentinel& sentinel, std::string text) {
  return Error(std::make_shared<const Impl>(Impl{std::move(text), &sentinel, nullptr, {}, {}}));
}

Error Error::Join(std::vector<Error> parts) {
  std::string text;
  for (const auto& p : parts) {
    // The separator depends on the text so far, so leading parts with empty messages add no blank
    // line.
    if (!text.empty()) text += '\n';
    text += p.Message();
  }
  return Error(
      std::make_shared<const Impl>(Impl{std::move(text), nullptr, nullptr, std::move(parts), {}}));
}

bool Error::Is(const Sentinel& sentinel) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    // Identity is the sentinel's address; equal texts do not match.
    if (e->Identity() == &sentinel) return true;
    for (const auto& p : e->Parts()) {
      if (p.Is(sentinel)) return true;
    }
  }
  return false;
}

}  // namespace errors
