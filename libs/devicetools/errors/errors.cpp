/*
 * Builds errors that carry one of the library's kinds; the Detail overloads reduce their value to
 * text and end in the string_view one.
 */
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
  // The formatted number is a temporary that lives until the call returns, which is long enough
  // because the text is copied into a new string there.
  return Detail(kind, std::string_view(fmt::format("{}", detail)));
}

errors::Error Join(const std::vector<errors::Error>& errs) { return errors::Join(errs); }

errors::Error ServerFailure(int status) {
  return errors::Join({Detail(ErrUnexpectedResponse, status), Kind(ErrUnavailable)});
}

bool IsKind(const errors::Error& err, const errors::Sentinel& kind) { return err.Is(kind); }

}  // namespace devicetools::errkind
