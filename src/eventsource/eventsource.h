// The entity store's public header: include this one.
//
// describe.h   how record types are declared (BOOST_DESCRIBE_STRUCT + EVENTSOURCE_FIELDS)
// handler.h    the store: registration, transactions, observation, changed-row feed
// transaction.h reads, writes, commit; Iterator and OrderedMap
// event.h      change events; observable.h the streams that carry them
// snapshot_cache.h  a computed value shared by read transactions until its types change
// follow.h     a thread that hands each event of a stream to a callback (bounded or not)
#pragma once

#include "eventsource/describe.h"
#include "eventsource/event.h"
#include "eventsource/follow.h"
#include "eventsource/handler.h"
#include "eventsource/msgpack_pool.h"
#include "eventsource/observable.h"
#include "eventsource/snapshot_cache.h"
#include "eventsource/transaction.h"
