// Binding of request bodies, shared by the handlers.
#pragma once

#include "server/http/context.hpp"
#include "server/model/json.hpp"

namespace vorn::controller {

// The body as a record, read by its content type: a form body by its fields, any other as JSON.
template <class R>
vorn::Error ReadBody(const http::Context& ctx, R& out) {
  if (ctx.HasFormBody()) return model::FromForm(utils::url::ParseForm(ctx.Body), out);
  return model::Unmarshal(ctx.Body, out);
}

// The strict binding of a body: a failure is recorded on the request (the request log writes
// it) and the answer's status becomes 400.
template <class R>
vorn::Error BindBody(http::Context& ctx, R& out) {
  auto err = ReadBody(ctx, out);
  if (err) ctx.AbortWithError(400, err.text());
  return err;
}

}  // namespace vorn::controller
