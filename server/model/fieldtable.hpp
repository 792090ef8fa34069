// The field tables behind every JSON form of a record: a record's table lists its keys in
// writing order, each with how its member is written, read from JSON and read from a form.
// Tables are built once (function-local statics) and used by the ToJSON / FromJSON functions of
// the records, here and in the answers of the services this one calls.
#pragma once

#include <boost/json.hpp>

#include <charconv>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/utils/escape.hpp"
#include "server/utils/result.hpp"
#include "server/utils/strings.hpp"

namespace vorn::model::fields {
namespace json = boost::json;

template <class T>
struct Field {
  const char* key;
  std::function<json::value(const T&)> write;
  std::function<vorn::Error(const json::value&, T&)> read;
  // Reads the field from the values a form gives its key; none for fields a form cannot carry
  // (records and lists of records).
  std::function<vorn::Error(const std::vector<std::string>&, T&)> readForm;
};

inline std::string typeName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::string: return "string";
    case json::kind::bool_: return "bool";
    case json::kind::array: return "array";
    case json::kind::object: return "object";
    case json::kind::null: return "null";
    default: return "number";
  }
}

template <class T>
vorn::Error mismatch(const char* record, const char* key, const json::value& v, const char* want) {
  return vorn::Error(std::string("json: cannot unmarshal ") + typeName(v) + " into Go struct field " + record + "." +
                     key + " of type " + want);
}

// Codecs of member types.
inline json::value enc(const std::string& s) { return json::string(s); }
inline json::value enc(int64_t n) { return n; }

inline vorn::Error dec(const json::value& j, std::string& out, const char* rec, const char* key) {
  if (j.is_null()) return {};
  if (!j.is_string()) return mismatch<void>(rec, key, j, "string");
  out = std::string(j.get_string());
  return {};
}

inline vorn::Error dec(const json::value& j, int64_t& out, const char* rec, const char* key) {
  if (j.is_null()) return {};
  if (j.is_int64()) {
    out = j.get_int64();
    return {};
  }
  if (j.is_uint64() && j.get_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
    out = static_cast<int64_t>(j.get_uint64());
    return {};
  }
  if (j.is_double()) {
    double d = j.get_double();
    // Only whole numbers inside int64's range convert; anything else (1e300,
    // NaN-like inputs, fractions) is a type mismatch rather than a wrapped value.
    if (d >= -9223372036854775808.0 && d < 9223372036854775808.0 && std::trunc(d) == d) {
      out = static_cast<int64_t>(d);
      return {};
    }
  }
  return mismatch<void>(rec, key, j, "int64");
}

inline json::value enc(const std::vector<int64_t>& list) {
  json::array a;
  for (auto n : list) a.push_back(n);
  return a;
}

inline vorn::Error dec(const json::value& j, std::vector<int64_t>& out, const char* rec, const char* key) {
  if (j.is_null()) {
    out.clear();
    return {};
  }
  if (!j.is_array()) return mismatch<void>(rec, key, j, "[]int");
  std::vector<int64_t> list;
  for (const auto& e : j.get_array()) {
    int64_t n = 0;
    if (auto err = dec(e, n, rec, key)) return mismatch<void>(rec, key, e, "int");
    list.push_back(n);
  }
  out = std::move(list);
  return {};
}

// A list of records as a JSON array, and back (null is an empty list); the records' own
// ToJSON / FromJSON are found beside their types.
template <class R>
json::value encList(const std::vector<R>& list) {
  json::array a;
  for (const auto& r : list) a.push_back(ToJSON(r));
  return a;
}

template <class R>
vorn::Error decList(const json::value& j, std::vector<R>& out, const char* rec, const char* key, const char* want) {
  if (j.is_null()) {
    out.clear();
    return {};
  }
  if (!j.is_array()) return mismatch<void>(rec, key, j, want);
  std::vector<R> list;
  for (const auto& e : j.get_array()) {
    R r;
    if (auto err = DecodeJSON(e, r)) return err;
    list.push_back(std::move(r));
  }
  out = std::move(list);
  return {};
}

// Codecs of form values: a scalar takes the key's first value; an empty value leaves the
// member as it is.
inline vorn::Error formInt(const std::string& text, int64_t& out, const char* rec, const char* key) {
  if (text.empty()) return {};
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return vorn::Error(std::string("form: cannot read ") + utils::Quoted(text) + " as an integer for field " + rec +
                       "." + key);
  }
  out = n;
  return {};
}

inline vorn::Error decForm(const std::vector<std::string>& values, std::string& out, const char*, const char*) {
  if (!values.empty()) out = values.front();
  return {};
}

inline vorn::Error decForm(const std::vector<std::string>& values, int64_t& out, const char* rec, const char* key) {
  return values.empty() ? vorn::Error() : formInt(values.front(), out, rec, key);
}

inline vorn::Error decForm(const std::vector<std::string>& values, std::vector<int64_t>& out, const char* rec,
                    const char* key) {
  std::vector<int64_t> list;
  for (const auto& v : values) {
    int64_t n = 0;
    if (auto err = formInt(v, n, rec, key)) return err;
    list.push_back(n);
  }
  out = std::move(list);
  return {};
}

template <class T, class M>
Field<T> F(const char* rec, const char* key, M T::*member) {
  return Field<T>{key, [member](const T& v) { return enc(v.*member); },
                  [member, rec, key](const json::value& j, T& v) { return dec(j, v.*member, rec, key); },
                  [member, rec, key](const std::vector<std::string>& values, T& v) {
                    return decForm(values, v.*member, rec, key);
                  }};
}

// Reads a form into a record: keys match field keys exactly, unknown keys are ignored.
template <class T>
vorn::Error readForm(const std::vector<Field<T>>& fields, const std::vector<std::pair<std::string, std::string>>& form,
                     T& v) {
  for (const auto& f : fields) {
    if (!f.readForm) continue;
    std::vector<std::string> values;
    for (const auto& [k, val] : form)
      if (k == f.key) values.push_back(val);
    if (values.empty()) continue;
    if (auto err = f.readForm(values, v)) return err;
  }
  return {};
}

// Writes a record as an object, its fields in the table's order (fields that are only read left out).
template <class T>
json::value writeAll(const std::vector<Field<T>>& fields, const T& v) {
  json::object o;
  for (const auto& f : fields)
    if (f.write) o[f.key] = f.write(v);
  return o;
}

// How a member's name is matched to a field's key.
enum class Names { Fold, Exact };

// Reads the members of an object into a record: each member goes to the first field whose key
// matches its name, members that match none (or only a field that is never read) are ignored.
// With exact names the fields are read in the table's order, so that of two faulty members the
// first field's error is the one told.
template <class T>
vorn::Error readMembers(const std::vector<Field<T>>& fields, const json::object& o, T& v, Names names) {
  if (names == Names::Exact) {
    for (const auto& f : fields)
      if (const auto* val = f.read ? o.if_contains(f.key) : nullptr)
        if (auto err = f.read(*val, v)) return err;
    return {};
  }
  for (const auto& [k, val] : o) {
    for (const auto& f : fields) {
      if (utils::EqualFold(k, f.key)) {
        if (auto err = f.read ? f.read(val, v) : vorn::Error()) return err;
        break;
      }
    }
  }
  return {};
}

template <class T>
vorn::Error readAll(const std::vector<Field<T>>& fields, const json::value& j, T& v, const char* rec) {
  if (j.is_null()) return {};
  if (!j.is_object()) return vorn::Error(std::string("json: cannot unmarshal ") + typeName(j) + " into Go value of type model." + rec);
  return readMembers(fields, j.get_object(), v, Names::Fold);
}

// ---- Write-only fields: members of the documents this service answers with. ----

inline json::value enc(bool b) { return b; }

// A map of texts as an object, its members in key order.
inline json::value enc(const std::map<std::string, std::string>& m) {
  json::object o;
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

inline json::value enc(const std::vector<std::string>& list) {
  json::array a;
  for (const auto& s : list) a.push_back(json::string(s));
  return a;
}

// A field that is only ever written.
template <class T, class M>
Field<T> Out(const char* key, M T::*member) {
  return Field<T>{key, [member](const T& v) { return enc(v.*member); }, nullptr, nullptr};
}

// A field that is only ever written, by write (a member of a type without a codec here).
template <class T>
Field<T> Out(const char* key, std::function<json::value(const T&)> write) {
  return Field<T>{key, std::move(write), nullptr, nullptr};
}

// ---- Tolerant fields: members of foreign answers taken only when they have the expected type. ----

inline void loose(const json::value& j, std::string& out) {
  if (j.is_string()) out = std::string(j.get_string());
}
inline void loose(const json::value& j, std::optional<std::string>& out) {
  if (j.is_string()) out = std::string(j.get_string());
}
inline void loose(const json::value& j, bool& out) {
  if (j.is_bool()) out = j.get_bool();
}

// A member read when it has the member's type and left as it is otherwise.
template <class T, class M>
Field<T> Loose(const char* key, M T::*member) {
  return Field<T>{key, nullptr, [member](const json::value& j, T& v) {
                    loose(j, v.*member);
                    return vorn::Error();
                  }, nullptr};
}

// A record member read from an object (names matched exactly) and left as it is otherwise.
template <class T, class R>
Field<T> LooseRecord(const char* key, R T::*member, const std::vector<Field<R>>& (*table)()) {
  return Field<T>{key, nullptr, [member, table](const json::value& j, T& v) {
                    return j.is_object() ? readMembers(table(), j.get_object(), v.*member, Names::Exact)
                                         : vorn::Error();
                  }, nullptr};
}

// A list member read from an array whose objects become records (names matched exactly); other
// elements are skipped, and a member that is no array leaves the list as it is.
template <class T, class R>
Field<T> LooseList(const char* key, std::vector<R> T::*member, const std::vector<Field<R>>& (*table)()) {
  return Field<T>{key, nullptr, [member, table](const json::value& j, T& v) {
                    if (!j.is_array()) return vorn::Error();
                    for (const auto& e : j.get_array()) {
                      if (!e.is_object()) continue;
                      R r;
                      if (auto err = readMembers(table(), e.get_object(), r, Names::Exact)) return err;
                      (v.*member).push_back(std::move(r));
                    }
                    return vorn::Error();
                  }, nullptr};
}

}  // namespace vorn::model::fields
