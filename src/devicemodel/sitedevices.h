// What the catalogue needs of the site's devices: the stored records of the devices on the
// site, and the change events of device records from now on. StoreSiteDevices reads both from
// the entity store; the device inventory can stand in for it.
//
// Thread-safety: List and Observe may be called from any thread; a stream belongs to the
// thread that reads it.
#pragma once

#include <vector>

#include "base/errors/errors.h"
#include "eventsource/eventsource.h"
#include "types/device.h"

namespace devicemodel {

class SiteDevices {
 public:
  virtual ~SiteDevices() = default;
  // Every stored device with IsPartOfSite true.
  virtual errors::Result<std::vector<types::Device>> List() = 0;
  // Change events of Device records committed after the call.
  virtual eventsource::Stream<eventsource::Event> Observe() = 0;
};

class StoreSiteDevices : public SiteDevices {
 public:
  explicit StoreSiteDevices(eventsource::Handler& store) : store_(store) {}
  errors::Result<std::vector<types::Device>> List() override;
  eventsource::Stream<eventsource::Event> Observe() override;

 private:
  eventsource::Handler& store_;
};

}  // namespace devicemodel
