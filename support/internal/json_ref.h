// Ownership of json-c objects and the member lookup of the service
// configurations.
#pragma once

#include <json-c/json.h>

#include <utility>

namespace quelb {

// One reference to a json-c object, released at scope exit.
class JsonRef {
 public:
  explicit JsonRef(json_object *obj = nullptr) noexcept : obj_(obj) {}
  JsonRef(JsonRef &&o) noexcept : obj_(o.release()) {}
  JsonRef &operator=(JsonRef &&o) noexcept {
    reset(o.release());
    return *this;
  }
  JsonRef(const JsonRef &) = delete;
  JsonRef &operator=(const JsonRef &) = delete;
  ~JsonRef() { reset(); }

  json_object *get() const noexcept { return obj_; }
  explicit operator bool() const noexcept { return obj_ != nullptr; }
  json_object *release() noexcept { return std::exchange(obj_, nullptr); }
  void reset(json_object *obj = nullptr) noexcept {
    if (obj_) json_object_put(obj_);
    obj_ = obj;
  }

 private:
  json_object *obj_;
};

// The value of key in obj, borrowed; null when obj is no JSON object, the
// key is absent or its value is the JSON null (which counts as absent).
inline json_object *JsonMember(const json_object *obj, const char *key) noexcept {
  json_object *value = nullptr;
  if (!obj || !json_object_object_get_ex(obj, key, &value)) return nullptr;
  return value;
}

inline bool JsonIsObject(const json_object *obj) noexcept {
  return obj && json_object_is_type(obj, json_type_object);
}

}  // namespace quelb
