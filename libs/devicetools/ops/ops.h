// Device operations that work across device generations: a snapshot scaled to a chosen size,
// the NTP mode, the time zone and a text overlay. A Client detects the device's API support
// once, at creation; each operation then picks the legacy parameter CGI or the JSON API from
// its own requirement list, or refuses with ErrDeviceNotSupported.
//
// Failures: ErrInvalidArgument for caller values (device URL, NTP mode, zone name),
// ErrDeviceNotSupported for refusals, ErrOpUnexpectedResponse and ErrFailedParsingResponse
// (with the cause) for answers that cannot be used; errors of the device API calls of NTP,
// time zone and overlay reach the caller unchanged. On the parameter CGI, which takes one NTP
// server, further servers are reported with ErrExtraNTPServersNotSet after the first one is
// set.
//
// Thread-safety: a Client is used by one thread at a time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"
#include "devicetools/fetch/client.h"
#include "devicetools/ops/image.h"
#include "devicetools/support/support.h"

namespace devicetools::ops {

using fetch::Context;

enum Operation : int {
  kOperationNTP = 1,
  kOperationTimeZone = 2,
  kOperationTextOverlay = 3,
  kOperationReserved = 4,  // a requirement list without an operation here
};

// Disable wins over DHCP, DHCP over Servers.
struct NTPMode {
  bool Disable = false;
  bool DHCP = false;
  std::vector<std::string> Servers;
};

struct Resolution {
  int Width = 0;
  int Height = 0;
};

enum TextOverlayColor : int {
  kColorDefault = 0,
  kColorBlack = 1,
  kColorRed = 2,
  kColorSemiTransparent = 3,
  kColorTransparent = 4,
  kColorWhite = 5,
};

enum TextOverlayPosition : int {
  kPositionDefault = 0,
  kPositionBottom = 1,
  kPositionBottomLeft = 2,
  kPositionBottomRight = 3,
  kPositionTop = 4,
  kPositionTopLeft = 5,
  kPositionTopRight = 6,
};

class Client {
 public:
  // What the device offered at creation.
  support::ApiSupport APISupport;

  // True when every operation has a requirement list that this device meets (an empty list
  // is true, an unknown operation false).
  bool IsSupported(const std::vector<Operation>& operations) const;

  // A snapshot of exactly width x height: the device's listed resolution nearest in pixel
  // count, decoded (libjpeg scaling) and, when not already that size, resized.
  errors::Result<Image> GetSnapshot(Context ctx, int width, int height) const;

  errors::Status SetNTP(Context ctx, const NTPMode& mode) const;
  errors::Status SetTimeZone(Context ctx, std::string_view zone) const;
  errors::Status SetTextOverlay(Context ctx, std::string_view text, TextOverlayColor text_color,
                                TextOverlayColor background_color, TextOverlayColor outline_color,
                                TextOverlayPosition position, int font_size) const;

 private:
  friend errors::Result<Client> NewClientFromFetch(Context ctx, fetch::Client c);
  fetch::Client client_;
};

// A client of the device at url with the process-wide transport, no time-out and the
// header "Tarn-Orig-sw: true"; serial, when given, is the one its challenges must name.
errors::Result<Client> NewClient(Context ctx, std::string_view username, std::string_view password,
                                 std::string_view url, std::string_view serial = {});
// Detects the device's support through c.
errors::Result<Client> NewClientFromFetch(Context ctx, fetch::Client c);

// "{false true [a b]}": the mode as error details write it.
std::string FormatNTPMode(const NTPMode& mode);

// Whether the zone is one devices are configured with.
bool IsKnownZone(std::string_view zone);

}  // namespace devicetools::ops
