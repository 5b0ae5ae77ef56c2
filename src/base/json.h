// A JSON value built in memory and written as text: what --json prints. Strings hold bytes,
// and the text is valid JSON whatever they are: control bytes are escaped, and a byte that is
// not part of valid UTF-8 is written as U+FFFD (callers give the bytes too where that loses
// anything: see valid_utf8). Objects keep their members in the order they were set.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace flashimg::json {

class value {
 public:
  enum class kind { null, boolean, number, string, array, object };

  value() = default;
  value(std::nullptr_t) {}
  value(bool b) : kind_(kind::boolean), boolean_(b) {}
  value(std::uint64_t n) : kind_(kind::number), number_(n) {}
  value(std::uint32_t n) : value(std::uint64_t{n}) {}
  value(std::int64_t n)
      : kind_(kind::number),
        number_(n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n)),
        negative_(n < 0) {}
  value(int n) : value(std::int64_t{n}) {}
  value(std::string s) : kind_(kind::string), text_(std::move(s)) {}
  value(const char* s) : value(std::string(s)) {}
  value(std::string_view s) : value(std::string(s)) {}

  static value array() { return with(kind::array); }
  static value object() { return with(kind::object); }

  kind type() const { return kind_; }
  // An object's member key set to v, added at the end where the object lacks it.
  value& set(const std::string& key, value v);
  // An array's next element.
  value& push(value v);
  // An object's member, or null where it has none.
  const value& operator[](const std::string& key) const;
  // An object's member, which must be there.
  value& at(const std::string& key);

  // The text, indented by two spaces a level, with a final newline.
  std::string text() const;

 private:
  static value with(kind k) {
    value v;
    v.kind_ = k;
    return v;
  }
  void write(std::string& out, int depth) const;

  kind kind_ = kind::null;
  bool boolean_ = false;
  std::uint64_t number_ = 0;
  bool negative_ = false;
  std::string text_;
  std::vector<std::string> keys_;  // an object's, one per item
  std::vector<value> items_;
};

// Whether text is valid UTF-8 (no overlong forms, surrogates or code points past U+10FFFF).
bool valid_utf8(std::string_view text);

// text as a JSON string, quotes included.
std::string quoted(std::string_view text);

}  // namespace flashimg::json
