// Binding of request bodies, shared by the handlers.
#pragma once

#include "server/http/context.hpp"
#include "server/model/json.hpp"

namespace vorn::controller {

// The body as a record, read by its content type: a form body by its fields, any other as JSON.
template <class R>
Result<R> ReadBody(const http::Context& ctx) {
  if (ctx.HasFormBody()) return model::FromForm<R>(utils::url::ParseForm(ctx.Body));
  return model::Unmarshal<R>(ctx.Body);
}

// The strict binding of a body: a failure is recorded on the request (the request log writes
// it) and the answer's status becomes 400.
template <class R>
Result<R> BindBody(http::Context& ctx) {
  auto body = ReadBody<R>(ctx);
  if (!body) ctx.AbortWithError(400, body.error().text());
  return body;
}

}  // namespace vorn::controller
