// The policy inputs (CreatePolicyInput, UpdatePolicyInput and their nested inputs) decoded
// from the coerced argument value the executor hands a resolver (absent members stay
// absent; DayTime values arrive as the scalar's "HH:MM" text). Validation has checked the
// shape; a value that still does not fit fails with a message naming the field.
#pragma once

#include "api/devicemanagement/model.h"
#include "base/errors/errors.h"
#include "graphql/error.h"

namespace devicemanagement {

errors::Result<TarnSettingsInput> DecodeTarnSettingsInput(const graphql::Json& v);
errors::Result<CreatePolicyInput> DecodeCreatePolicyInput(const graphql::Json& v);
errors::Result<UpdatePolicyInput> DecodeUpdatePolicyInput(const graphql::Json& v);

}  // namespace devicemanagement
