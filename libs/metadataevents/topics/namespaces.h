// The two namespaces of device event topics: ONVIF's for its version 1.0 topics and the
// maker's own. Topics in event JSON carry them in brackets ("[<uri>]:Device/Trigger/Relay"),
// as the devices' metadata streams declare them.
#pragma once

namespace metadataevents::topics {

inline constexpr char kOnvifTopicNamespace[] = "http://www.onvif.org/ver10/topics";
inline constexpr char kMakerTopicNamespace[] = "http://www.tarn.example/2009/event/topics";

}  // namespace metadataevents::topics
