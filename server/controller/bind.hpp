// Binding of request bodies, shared by the handlers.
#pragma once

#include "server/http/context.hpp"
#include "server/model/json.hpp"

namespace vorn::controller {

// The strict binding of a JSON body: a failure is recorded on the request (the request log
// writes it) and the answer's status becomes 400.
template <class R>
vorn::Error BindJSON(http::Context& ctx, R& out) {
  auto err = model::Unmarshal(ctx.Body, out);
  if (err) ctx.AbortWithError(400, err.text());
  return err;
}

}  // namespace vorn::controller
