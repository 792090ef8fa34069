/*
 * Writes the API's JSON answers and reads the paging parameters of a query. Each answer fills an
 * envelope struct, which a table of fields turns into members for one shared writer to marshal and
 * send with HTTP status 200. Success and failure therefore differ in the body's code member, not
 * in the status passed on.
 */
#include "server/features/common/response.hpp"

#include <boost/json.hpp>

#include "server/model/fieldtable.hpp"

#include "server/utils/jsonutil.hpp"
#include "server/utils/strings.hpp"

namespace vorn::response {
namespace {

using namespace model::fields;

// {"code","data","msg"}
struct Envelope {
  int64_t Code = 0;
  // Borrowed from the caller, who must keep the value alive until write returns; a null pointer
  // goes out as JSON null.
  const boost::json::value* Data = nullptr;
  std::string Msg;
};

// {"code","data","ok","page","size","total"}
struct PageEnvelope {
  int64_t Code = 200;
  const boost::json::value* Data = nullptr;
  bool Ok = true;
  int64_t Page = 0;
  int64_t Size = 0;
  int64_t Total = 0;
};

template <class E>
Field<E> dataField() {
  return Out<E>("data", [](const E& e) { return e.Data ? *e.Data : boost::json::value(nullptr); });
}

const std::vector<Field<Envelope>>& envelopeFields() {
  // Built on first use and then shared. The order of the rows is the order of the members in the
  // body, which the tests compare byte for byte.
  static const std::vector<Field<Envelope>> f = {
      Out("code", &Envelope::Code),
      dataField<Envelope>(),
      Out("msg", &Envelope::Msg),
  };
  return f;
}

const std::vector<Field<PageEnvelope>>& pageFields() {
  using R = PageEnvelope;
  static const std::vector<Field<R>> f = {
      Out("code", &R::Code), dataField<R>(),       Out("ok", &R::Ok),
      Out("page", &R::Page), Out("size", &R::Size), Out("total", &R::Total),
  };
  return f;
}

template <class E>
void write(http::Context& ctx, const std::vector<Field<E>>& fields, const E& envelope) {
  ctx.Data(200, "application/json; charset=utf-8", utils::MarshalJSON(writeAll(fields, envelope)));
}

}  // namespace

void Success(http::Context& ctx, const boost::json::value& data, std::string_view msg) {
  write(ctx, envelopeFields(), Envelope{200, &data, std::string(msg)});
}

void Fail(http::Context& ctx, const boost::json::value& data, std::string_view msg) {
  write(ctx, envelopeFields(), Envelope{400, &data, std::string(msg)});
}

void DataPagination(http::Context& ctx, const boost::json::value& data, int64_t total, const utils::PaginationQ& q) {
  write(ctx, pageFields(), PageEnvelope{200, &data, true, q.CurrentPage, q.PageSize, total});
}

vorn::Error BindPaging(const http::Context& ctx, utils::PaginationQ& q) {
  // Other keys and empty values are passed over, so q keeps what it held: page=3&size= changes
  // only CurrentPage. The first bad number ends the loop, but a field bound before it stays
  // changed.
  for (const auto& [key, value] : ctx.QueryParams()) {
    int64_t* field = key == "size" ? &q.PageSize : key == "page" ? &q.CurrentPage : nullptr;
    if (!field) continue;
    if (value.empty()) continue;
    auto v = utils::ParseInt(value);
    if (!v) return v.error();
    *field = *v;
  }
  return {};
}

}  // namespace vorn::response
