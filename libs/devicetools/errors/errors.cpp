#include "devicetools/errors/errors.h"

#include <fmt/format.h>

namespace devicetools::errkind {

errors::Error Kind(const errors::Sentinel& kind) { return errors::Error(kind); }

errors::Error Detail(const errors::Sentinel& kind, std::string_view detail) {
  return errors::Error::Of(kind, fmt::format("{}, {}", kind.text, detail));
}

errors::Error Detail(const errors::Sentinel& kind, const errors::Error& detail) {
  return Detail(kind, std::string_view(detail.Message()));
}

errors::Error Detail(const errors::Sentinel& kind, int64_t detail) {
  return Detail(kind, std::string_view(fmt::format("{}", detail)));
}

errors::Error Join(const std::vector<errors::Error>& errs) {
  std::string text;
  for (const auto& e : errs) {
    if (!text.empty()) text += '\n';
    text += e.Message();
  }
  if (errs.empty()) return errors::Error(std::move(text));
  return errors::Error::WithText(errs.front(), std::move(text));
}

errors::Error ServerFailure(int status) {
  return errors::Error::WithText(
      errors::Error(ErrUnavailable),
      fmt::format("{}\n{}", Detail(ErrUnexpectedResponse, status).Message(), ErrUnavailable.text));
}

bool IsKind(const errors::Error& err, const errors::Sentinel& kind) {
  if (err.Is(kind)) return true;
  return &kind == &ErrUnexpectedResponse && err.Is(ErrUnavailable);
}

}  // namespace devicetools::errkind
