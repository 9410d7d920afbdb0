/*
 * Looks up one key in a D-Bus property map and returns it as a C++ value, or as nullopt or an
 * empty list when the key is missing or has another type. The typed readers all go through Value,
 * which checks the dictionary, and then test the type themselves, because GLib's getters may only
 * be called on a value of their own type.
 */
#include "jux/machine/props.h"

namespace ruvo::jux::machine {

bus::Variant Value(GVariant* dict, const char* key) {
  // GLib's lookup takes only a dictionary, so null and other variants stop here. It also unwraps
  // the inner variant, so callers see a type such as `s` rather than `v`.
  if (dict == nullptr || !g_variant_is_of_type(dict, G_VARIANT_TYPE_VARDICT)) return nullptr;
  return bus::Variant(g_variant_lookup_value(dict, key, nullptr));
}

std::optional<std::string> Str(GVariant* dict, const char* key) {
  bus::Variant v = Value(dict, key);
  if (!v) return std::nullopt;
  if (g_variant_is_of_type(v.get(), G_VARIANT_TYPE_STRING) ||
      g_variant_is_of_type(v.get(), G_VARIANT_TYPE_OBJECT_PATH)) {
    return std::string(g_variant_get_string(v.get(), nullptr));
  }
  return std::nullopt;
}

std::optional<bool> Bool(GVariant* dict, const char* key) {
  bus::Variant v = Value(dict, key);
  if (!v || !g_variant_is_of_type(v.get(), G_VARIANT_TYPE_BOOLEAN)) return std::nullopt;
  return g_variant_get_boolean(v.get()) != FALSE;
}

std::optional<double> Double(GVariant* dict, const char* key) {
  bus::Variant v = Value(dict, key);
  if (!v) return std::nullopt;
  if (g_variant_is_of_type(v.get(), G_VARIANT_TYPE_DOUBLE)) return g_variant_get_double(v.get());
  // Whole numbers are accepted too: an int32 of 42 comes back as 42.0.
  if (std::optional<int64_t> i = Int(dict, key)) return static_cast<double>(*i);
  return std::nullopt;
}

std::optional<int64_t> Int(GVariant* dict, const char* key) {
  bus::Variant v = Value(dict, key);
  if (!v) return std::nullopt;
  const GVariantType* t = g_variant_get_type(v.get());
  if (g_variant_type_equal(t, G_VARIANT_TYPE_BYTE)) return g_variant_get_byte(v.get());
  if (g_variant_type_equal(t, G_VARIANT_TYPE_INT16)) return g_variant_get_int16(v.get());
  if (g_variant_type_equal(t, G_VARIANT_TYPE_UINT16)) return g_variant_get_uint16(v.get());
  if (g_variant_type_equal(t, G_VARIANT_TYPE_INT32)) return g_variant_get_int32(v.get());
  if (g_variant_type_equal(t, G_VARIANT_TYPE_UINT32)) return g_variant_get_uint32(v.get());
  if (g_variant_type_equal(t, G_VARIANT_TYPE_INT64)) return g_variant_get_int64(v.get());
  if (g_variant_type_equal(t, G_VARIANT_TYPE_UINT64)) {
    return static_cast<int64_t>(g_variant_get_uint64(v.get()));
  }
  return std::nullopt;
}

std::vector<std::string> Strs(GVariant* dict, const char* key) {
  std::vector<std::string> out;
  bus::Variant v = Value(dict, key);
  if (!v) return out;
  if (!g_variant_is_of_type(v.get(), G_VARIANT_TYPE("as")) &&
      !g_variant_is_of_type(v.get(), G_VARIANT_TYPE("ao"))) {
    return out;
  }
  GVariantIter it;
  g_variant_iter_init(&it, v.get());
  const gchar* s = nullptr;
  // The & formats borrow each string from v, so it is copied while v is alive. The format has to
  // match the element type.
  while (g_variant_iter_next(&it, g_variant_is_of_type(v.get(), G_VARIANT_TYPE("as")) ? "&s" : "&o",
                             &s)) {
    out.emplace_back(s);
  }
  return out;
}

}  // namespace ruvo::jux::machine
