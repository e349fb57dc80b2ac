#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "support/json/detail/codec_scalars.h"

namespace support::json {

// How a field's absence is treated.
//   required:  a missing key fails the decode.
//   optional:  a std::optional member; a missing key (or null) gives no value.
//   defaulted: a missing key gives the default (the member's value in a default-constructed
//              record, or the value given to `defaulted`); such fields may also be missing from
//              the end of the positional array form.
enum class Presence { required, optional, defaulted };

namespace detail {

template <typename M>
inline constexpr bool is_std_optional = false;
template <typename U>
inline constexpr bool is_std_optional<std::optional<U>> = true;

template <typename M>
bool member_is_empty(const M& m) {
  if constexpr (is_std_optional<M>) {
    return !m.has_value();
  } else if constexpr (requires { m.empty(); }) {
    return m.empty();
  } else {
    return false;
  }
}

// One field of a record, with the record and member types erased, so a descriptor can hold them
// in a list and one compiled reader and writer (record_codec.cpp) serves every record type. The
// record is passed as an untyped pointer to the record the field belongs to.
class FieldBase {
 public:
  FieldBase(std::string name, Presence presence, bool omit_when_empty)
      : name_(std::move(name)), presence_(presence), omit_when_empty_(omit_when_empty) {}
  virtual ~FieldBase() = default;
  FieldBase(const FieldBase&) = delete;
  FieldBase& operator=(const FieldBase&) = delete;

  const std::string& name() const { return name_; }
  Presence presence() const { return presence_; }
  bool omit_when_empty() const { return omit_when_empty_; }

  virtual bool read(Reader& r, void* record) const = 0;
  virtual bool from_value(const Value& v, void* record, ValueDecoder& d) const = 0;
  // The key did not occur (or the positional array ended before this field).
  virtual void apply_missing(void* record) const = 0;
  virtual bool is_empty(const void* record) const = 0;
  virtual void write(Writer& w, const void* record) const = 0;
  virtual Value to_value(const void* record) const = 0;

 private:
  std::string name_;
  Presence presence_;
  bool omit_when_empty_;
};

template <typename T, typename M>
class FieldImpl final : public FieldBase {
 public:
  FieldImpl(std::string name, M T::*member, Presence presence, bool omit_when_empty, std::optional<M> default_value)
      : FieldBase(std::move(name), presence, omit_when_empty), member_(member), default_(std::move(default_value)) {}

  bool read(Reader& r, void* record) const override { return Codec<M>::read(r, of(record)); }
  bool from_value(const Value& v, void* record, ValueDecoder& d) const override {
    return Codec<M>::from_value(v, of(record), d);
  }
  void apply_missing(void* record) const override {
    if (this->presence() == Presence::optional) {
      // Also when the record's own initialiser gave the member a value: missing means none.
      of(record) = M{};
    } else if (default_) {
      of(record) = *default_;
    }
  }
  bool is_empty(const void* record) const override { return member_is_empty(of(record)); }
  void write(Writer& w, const void* record) const override { Codec<M>::write(w, of(record)); }
  Value to_value(const void* record) const override { return Codec<M>::to_value(of(record)); }

 private:
  M& of(void* record) const { return static_cast<T*>(record)->*member_; }
  const M& of(const void* record) const { return static_cast<const T*>(record)->*member_; }

  M T::*member_;
  std::optional<M> default_;
};

}  // namespace detail
}  // namespace support::json
