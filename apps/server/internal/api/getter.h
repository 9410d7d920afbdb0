// The interface through which the local API reads the desktop context.
#ifndef RUVO_API_GETTER_H_
#define RUVO_API_GETTER_H_

#include "ctxsnap/ctxsnap.h"

namespace ruvo::api {

// Hands out the current desktop snapshot. Implementations are safe to call from any number of
// threads at once and never block on a refresh.
class Getter {
 public:
  virtual ~Getter() = default;

  // The current snapshot: a shared, read-only reference, never null.
  virtual ctxsnap::SnapshotPtr Get() const = 0;
};

}  // namespace ruvo::api

#endif  // RUVO_API_GETTER_H_
