// The start-up's followers of the Site records: each hands the site's change events to a
// component that keeps in step with them. A follower runs on a thread of its own until it is
// stopped or destroyed (eventsource::Follow); pass a stream opened before the component read
// the record, so that no change in between is missed.
#pragma once

#include <memory>

#include "eventsource/eventsource.h"
#include "eventsource/follow.h"
#include "pkg/httpnet/observer.h"
#include "pkg/scdiscovery/server.h"

namespace revozoro {

// Notifies the LAN announcer's queue of every change of the site record.
eventsource::Follower FollowSiteChanges(eventsource::Stream<eventsource::Event> site_events,
                                        std::shared_ptr<scdiscovery::ChangeQueue> changes);

// Keeps the observer's allow-Basic flag in step with the site record's AllowBasicAuth.
eventsource::Follower FollowAllowBasicAuth(
    eventsource::Stream<eventsource::Event> site_events,
    std::shared_ptr<httpnet::AuthenticationObserver> observer);

}  // namespace revozoro
