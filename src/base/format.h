// Go-style text: printf verbs (%s %d %v %q %w %T %x %f %g %t with flags, width and precision,
// %-*s), quoting, and durations ("1h0m0s", "1.5s"). Every user-visible message of the system
// is produced with these helpers so that texts come out byte for byte as documented.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace base {

using Duration = std::chrono::nanoseconds;
using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

// Go's strconv.Quote: a double-quoted text with Go escapes.
std::string Quote(std::string_view s);
// Go's strings.Join: the parts with `sep` between them.
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
// Go's time.Duration.String: "0s", "1.5s", "1m30s", "1h0m0s", "300ms", "1µs", "-2s".
std::string FormatDuration(Duration d);
// Go's time.ParseDuration ("3h", "1m30s", "300ms", "-1.5h"; units ns us µs ms s m h).
Result<Duration> ParseDuration(std::string_view s);
// Go's strconv.FormatFloat(v, 'g', -1, 64), as printed by %v.
std::string FormatFloat(double v);

template <class T>
concept Stringer = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};

// One argument of Sprintf. Built implicitly from the usual value types.
class FmtArg {
 public:
  enum class Type { kNil, kInt, kUint, kFloat, kBool, kString, kError, kDuration, kList, kMap };

  FmtArg() : type_(Type::kNil), type_name_("<nil>") {}
  FmtArg(std::nullptr_t) : FmtArg() {}
  FmtArg(bool b) : type_(Type::kBool), i_(b), type_name_("bool") {}
  FmtArg(char c) : type_(Type::kInt), i_(c), type_name_("int32") {}
  template <std::signed_integral T>
  FmtArg(T v) : type_(Type::kInt), i_(v), type_name_(sizeof(T) == 8 ? "int64" : "int") {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  FmtArg(T v) : type_(Type::kUint), u_(v), type_name_(sizeof(T) == 8 ? "uint64" : "uint") {}
  template <std::floating_point T>
  FmtArg(T v) : type_(Type::kFloat), f_(v), type_name_("float64") {}
  FmtArg(const char* s) : type_(Type::kString), s_(s ? s : ""), type_name_("string") {}
  FmtArg(std::string_view s) : type_(Type::kString), s_(s), type_name_("string") {}
  FmtArg(const std::string& s) : type_(Type::kString), s_(s), type_name_("string") {}
  FmtArg(const Error& e) : type_(Type::kError), err_(e), type_name_("error") {}
  template <class Rep, class Period>
  FmtArg(std::chrono::duration<Rep, Period> d)
      : type_(Type::kDuration),
        i_(std::chrono::duration_cast<Duration>(d).count()),
        type_name_("duration") {}
  template <class T>
  FmtArg(const std::optional<T>& o) : FmtArg(o ? FmtArg(*o) : FmtArg()) {}
  template <class T>
  FmtArg(const std::vector<T>& v) : type_(Type::kList), type_name_("list") {
    for (const auto& x : v) items_.emplace_back(x);
  }
  template <class T>
  FmtArg(const std::set<T>& v) : type_(Type::kList), type_name_("list") {
    for (const auto& x : v) items_.emplace_back(x);
  }
  template <class K, class V, class C>
  FmtArg(const std::map<K, V, C>& m) : type_(Type::kMap), type_name_("map") {
    for (const auto& [k, v] : m) {
      items_.emplace_back(k);
      items_.emplace_back(v);
    }
  }
  template <class K, class V>
  FmtArg(const std::unordered_map<K, V>& m) : type_(Type::kMap), type_name_("map") {
    for (const auto& [k, v] : m) {
      items_.emplace_back(k);
      items_.emplace_back(v);
    }
  }
  template <Stringer T>
    requires(!std::convertible_to<T, std::string_view> && !std::same_as<T, Error>)
  FmtArg(const T& v) : type_(Type::kString), s_(v.String()), type_name_("stringer") {}

  // Renders this argument for one verb with the parsed flags.
  struct Spec {
    char verb = 'v';
    bool minus = false, plus = false, sharp = false, zero = false, space = false;
    int width = -1;
    int precision = -1;
  };
  std::string Render(const Spec& spec) const;
  Type type() const { return type_; }
  const Error& error() const { return err_; }
  int64_t int_value() const { return i_; }
  const std::string& type_name() const { return type_name_; }
  FmtArg& WithTypeName(std::string name) {
    type_name_ = std::move(name);
    return *this;
  }

 private:
  std::string RenderPlain(const Spec& spec) const;
  Type type_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  std::string s_;
  Error err_;
  std::vector<FmtArg> items_;  // list items, or key, value, key, value... for maps
  std::string type_name_;
};

// Formats with Go printf semantics. Missing arguments print "%!v(MISSING)", extra ones
// "%!(EXTRA ...)", like Go.
std::string VSprintf(std::string_view format, const std::vector<FmtArg>& args);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  return VSprintf(format, std::vector<FmtArg>{FmtArg(args)...});
}

// Go's fmt.Errorf: the formatted text as a new error; the argument formatted by %w becomes
// the wrapped cause (Is/FindKind see through it).
Error VErrorf(std::string_view format, const std::vector<FmtArg>& args);

template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  return VErrorf(format, std::vector<FmtArg>{FmtArg(args)...});
}

}  // namespace base
