/*
 * Turns change events of the site record into calls on two components. One gets a bare
 * notification and the other the flag's values before and after the change. Each callback owns a
 * shared reference to its target, so the target lives at least as long as the callback.
 */
#include "program/revozoro/siteevents.h"

#include "types/site.h"

namespace revozoro {

eventsource::Follower FollowSiteChanges(eventsource::Stream<eventsource::Event> site_events,
                                        std::shared_ptr<scdiscovery::ChangeQueue> changes) {
  return eventsource::Follow(
      std::move(site_events),
      [changes = std::move(changes)](const eventsource::Event&) { changes->Notify(); });
}

eventsource::Follower FollowAllowBasicAuth(
    eventsource::Stream<eventsource::Event> site_events,
    std::shared_ptr<httpnet::AuthenticationObserver> observer) {
  return eventsource::Follow(std::move(site_events),
                             [observer = std::move(observer)](const eventsource::Event& e) {
                               // A side of the event that carries no site leaves its field as
                               // AllowBasicChange initialises it.
                               httpnet::AllowBasicChange c;
                               if (const auto* b = e.Before<types::Site>())
                                 c.before = b->AllowBasicAuth;
                               if (const auto* a = e.After<types::Site>())
                                 c.after = a->AllowBasicAuth;
                               observer->OnSiteChange(c);
                             });
}

}  // namespace revozoro
