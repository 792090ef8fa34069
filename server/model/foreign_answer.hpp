// What the decoders of the foreign answers share. Included only by server/model's sources.
#pragma once

#include "server/model/fieldtable.hpp"

namespace vorn::model::fields {

// An answer that must be an object, its members named exactly as the table names them.
template <class T>
vorn::Error readAnswer(const std::vector<Field<T>>& fields, const json::value& j, T& v) {
  if (!j.is_object()) return vorn::Error("not an object");
  return readMembers(fields, j.get_object(), v, Names::Exact);
}

}  // namespace vorn::model::fields
