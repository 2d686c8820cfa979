// The provisioning's view of the site record, kept in the entity store.
#pragma once

#include <memory>

#include "eventsource/eventsource.h"
#include "provisioning/provisioning.h"

namespace revozoro {

std::shared_ptr<provisioning::SiteStore> NewEntitySiteStore(std::shared_ptr<eventsource::Handler> es);

}  // namespace revozoro
