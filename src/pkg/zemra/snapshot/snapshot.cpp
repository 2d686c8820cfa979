/*
 * Fetches a camera image through the shared CGI client, asking for 4CIF first and repeating the
 * request without a size only when the device answers 400.
 */
#include "pkg/zemra/snapshot/snapshot.h"

#include <chrono>

namespace snapshot {

errors::Result<std::string> Handler::GetBigSnapshot(std::stop_token ctx,
                                                    const zemra::Device& device) const {
  constexpr std::chrono::seconds kTimeout{10};
  auto sized =
      CgiClient->GetTextRequest(ctx, kTimeout, device, "tarn-cgi/jpg/image.cgi?resolution=4CIF");
  if (sized || !zemra::IsBadRequestError(sized.error())) return sized;
  return CgiClient->GetTextRequest(ctx, kTimeout, device, "tarn-cgi/jpg/image.cgi");
}

}  // namespace snapshot
