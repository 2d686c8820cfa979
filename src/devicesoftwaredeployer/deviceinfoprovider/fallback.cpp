/*
 * Holds the built-in list of supported applications that SupportedApplications returns when a
 * fetch fails and its cache is empty.
 */
#include "devicesoftwaredeployer/deviceinfoprovider/deviceinfoprovider.h"

namespace deviceinfoprovider {

// The list is built on the first call, which C++ makes thread-safe for a local static, and is
// never changed afterwards. Callers on different threads can therefore share the reference without
// a lock.
const std::vector<types::SupportedApplication>& Handler::FallbackSupportedApplications() {
  // Each entry gives ID, name, hidden and allowDowngrade, in that order: 413156 is hidden and may
  // be downgraded, 46775 is neither. The tests expect 28 entries with 143440 first, so adding,
  // removing or reordering entries can break them.
  static const std::vector<types::SupportedApplication> kList = {
      {143440, "TARN Kess Trivane 4", false, false},
      {48170, "TARN Stir Rowan", false, false},
      {46775, "TARN Hove Relm", false, false},
      {47775, "TARN Pali Stow", false, false},
      {413156, "TARN QIVS", true, true},
      {413622, "TARN WebRTC Streaming", true, true},
      {413899, "Partner Application 413899", true, false},
      {413902, "TARN Media Push", true, true},
      {413944, "Partner Application 413944", true, false},
      {414062, "Partner Application 414062", true, false},
      {414111, "Partner Application 414111", true, false},
      {414150, "Container Runtime", true, false},
      {328106, "TARN Device Diagnostics", true, false},
      {414262, "TARN Device Access Service", true, false},
      {414268, "TARN Device Reset Tool", true, false},
      {414473, "Partner Application 414473", true, false},
      {412806, "TARN Vant Relix", true, false},
      {414421, "Partner Application 414421", true, false},
      {8546, "TARN Kess Trivane 2", false, false},
      {46396, "TARN Kess Trivane 3", false, false},
      {346005, "TARN Veilon", false, false},
      {412581, "TARN Mienor", false, false},
      {220303, "TARN Quorix", false, false},
      {211490, "TARN Tallyon", false, false},
      {211492, "TARN Waitrel", false, false},
      {333330, "TARN Tagrion", false, false},
      {414821, "Partner Application 414821", true, false},
      {414839, "TARN Site Controller Upgrader", true, false},
  };
  return kList;
}

}  // namespace deviceinfoprovider
