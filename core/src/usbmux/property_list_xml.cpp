#include "property_list_xml.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <expat.h>

#include "zorvik/core/property_list.hpp"

namespace zorvik {

namespace {

using plist_value::Kind;
using plist_value::Value;

enum class Element : std::uint8_t { Plist, Array, Dict, Key, String, Integer, Real, True, False, Data, Date };

struct Name {
  std::string_view text;
  Element element;
};
constexpr Name kNames[] = {
    {"plist", Element::Plist},     {"array", Element::Array}, {"dict", Element::Dict}, {"key", Element::Key},
    {"string", Element::String},   {"integer", Element::Integer}, {"real", Element::Real},
    {"true", Element::True},       {"false", Element::False}, {"data", Element::Data}, {"date", Element::Date},
};

std::string_view name_of(Element element) {
  for (const Name& name : kNames) {
    if (name.element == element) return name.text;
  }
  return {};
}

bool is_container(Element e) { return e == Element::Array || e == Element::Dict; }
// Elements whose text is their value.
bool holds_text(Element e) {
  return e == Element::Key || e == Element::String || e == Element::Integer || e == Element::Real ||
         e == Element::Data || e == Element::Date;
}

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A name or a value's text as a message shows it: printable ASCII, cut short.
std::string shown(std::string_view name) {
  constexpr std::size_t kLongest = 32;
  std::string out;
  for (const char c : name.substr(0, kLongest)) out.push_back(c >= ' ' && c < 0x7f ? c : '?');
  if (name.size() > kLongest) out += "...";
  return out;
}

// The two public identifiers of the property list's document type.
bool is_plist_public_id(std::string_view id) {
  return id == "-//Apple//DTD PLIST 1.0//EN" || id == "-//Apple Computer//DTD PLIST 1.0//EN";
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_xml_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_xml_space(text.back())) text.remove_suffix(1);
  return text;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The value of a hex digit, or 16 for any other character.
unsigned hex_value(char c) {
  if (is_digit(c)) return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  return 16;
}

// Decimal digits an integer may have: Python's int() refuses more (its
// guard against slow conversions), so plistlib reads no such list.
constexpr std::size_t kMostDecimalDigits = 4300;

struct Integer {
  std::string refused;     // why the text is no integer; empty for one
  bool fits = false;       // within -2^63 .. 2^64 - 1
  std::uint64_t bits = 0;  // a negative value as its two's complement
};

// An integer's text as Python's plistlib reads it: "0x" or "0X" first and
// then hex digits (white space may follow), or else decimal digits (a
// leading 0 too) after an optional sign, white space around. Python's int()
// takes more (underscores, digits of other scripts, Unicode white space),
// which is refused here, and so is any other text.
Integer integer_of(std::string_view text) {
  constexpr const char* kNotANumber = "that is not a number";
  unsigned base = 10;
  bool negative = false;
  if (text.starts_with("0x") || text.starts_with("0X")) {
    base = 16;
    text.remove_prefix(2);
    if (!text.empty() && is_xml_space(text.front())) return {kNotANumber};
    text = trimmed(text);
  } else {
    text = trimmed(text);
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
      negative = text.front() == '-';
      text.remove_prefix(1);
    }
    if (text.size() > kMostDecimalDigits) return {"of more than " + std::to_string(kMostDecimalDigits) + " digits"};
  }
  if (text.empty()) return {kNotANumber};
  Integer out{{}, true, 0};
  for (const char c : text) {
    const unsigned digit = hex_value(c);
    if (digit >= base) return {kNotANumber};
    if (out.bits > (std::numeric_limits<std::uint64_t>::max() - digit) / base) out.fits = false;
    out.bits = out.bits * base + digit;
  }
  if (negative && out.bits > std::uint64_t{1} << 63) out.fits = false;
  if (negative) out.bits = ~out.bits + 1;
  return out;
}

bool equals_ignoring_case(std::string_view text, std::string_view lower) {
  return text.size() == lower.size() &&
         std::equal(text.begin(), text.end(), lower.begin(), [](char a, char b) { return (a | 0x20) == b; });
}

// A real's text as Python's float() reads it: white space around an
// optional sign and then "inf", "infinity" or "nan" in any case, or digits
// with an optional point (a digit on either side) and an optional exponent.
// Read to the nearest double, as Python does (not through the locale).
// Underscores and digits of other scripts, which Python also takes, and any
// other text give nothing.
std::optional<double> real_of(std::string_view text) {
  text = trimmed(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  double value = 0;
  if (equals_ignoring_case(text, "inf") || equals_ignoring_case(text, "infinity")) {
    value = std::numeric_limits<double>::infinity();
  } else if (equals_ignoring_case(text, "nan")) {
    value = std::numeric_limits<double>::quiet_NaN();
  } else {
    // Digits, point, digits: where the first digit that is not 0 stands,
    // to tell an overflow from an underflow.
    std::size_t at = 0;
    const auto digits = [&] {
      const std::size_t from = at;
      while (at < text.size() && is_digit(text[at])) ++at;
      return at - from;
    };
    const std::size_t whole = digits();
    std::size_t fraction = 0;
    if (at < text.size() && text[at] == '.') {
      ++at;
      fraction = digits();
    }
    if (whole + fraction == 0) return std::nullopt;
    const std::size_t mantissa_end = at;
    long long exponent = 0;
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
      ++at;
      bool below = false;
      if (at < text.size() && (text[at] == '+' || text[at] == '-')) below = text[at++] == '-';
      const std::size_t from = at;
      for (; at < text.size() && is_digit(text[at]); ++at) exponent = std::min(exponent * 10 + (text[at] - '0'), 1LL << 40);
      if (at == from) return std::nullopt;
      if (below) exponent = -exponent;
    }
    if (at != text.size()) return std::nullopt;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (end != text.data() + text.size()) return std::nullopt;
    if (error == std::errc::result_out_of_range) {
      // Beyond a double's range: infinity when the number is at least 1,
      // else 0, as Python rounds it. The place of its first digit that is
      // not 0 (0 for units, -1 for tenths) tells which.
      const std::size_t first = text.substr(0, mantissa_end).find_first_of("123456789");
      if (first == std::string_view::npos) return std::nullopt;  // all zeros: always in range
      const auto signed_whole = static_cast<long long>(whole);
      const auto signed_first = static_cast<long long>(first);
      const long long place = (first < whole ? signed_whole - 1 - signed_first : signed_whole - signed_first) + exponent;
      value = place >= 0 ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (error != std::errc()) {
      return std::nullopt;
    }
  }
  return negative ? -value : value;
}

// A date as Python's plistlib reads one that it can make a date of:
// YYYY-MM-DD, then optionally THH, :MM and :SS, then Z, and nothing after
// (plistlib ignores what follows the Z; such a date is refused here); a
// real date of the years 1 to 9999 and a time of day. The text is kept.
bool is_date(std::string_view text) {
  std::size_t at = 0;
  const auto number = [&](std::size_t digits, int& value) {
    if (text.size() - at < digits) return false;
    value = 0;
    for (std::size_t i = 0; i < digits; ++i, ++at) {
      if (!is_digit(text[at])) return false;
      value = value * 10 + (text[at] - '0');
    }
    return true;
  };
  const auto separator = [&](char c) {
    if (at == text.size() || text[at] != c) return false;
    ++at;
    return true;
  };
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!number(4, year) || !separator('-') || !number(2, month) || !separator('-') || !number(2, day)) return false;
  if (separator('T')) {
    if (!number(2, hour)) return false;
    if (separator(':')) {
      if (!number(2, minute)) return false;
      if (separator(':') && !number(2, second)) return false;
    }
  }
  if (!separator('Z') || at != text.size()) return false;
  const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year < 1 || month < 1 || month > 12) return false;
  const int days = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  return day >= 1 && day <= days && hour < 24 && minute < 60 && second < 60;
}

// Base64 with white space anywhere, as data is written. Padding ends it;
// a last group of two or three characters needs the '=' that make it four,
// and one of a single character is none, as Python's plistlib reads data.
std::optional<std::string> base64_decoded(const std::string& text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t group = 0;
  int bits = 0;
  std::size_t sixes = 0;
  std::size_t pads = 0;
  for (const char c : text) {
    int six;
    if (c >= 'A' && c <= 'Z') {
      six = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      six = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      six = c - '0' + 52;
    } else if (c == '+') {
      six = 62;
    } else if (c == '/') {
      six = 63;
    } else if (c == '=') {
      ++pads;
      continue;
    } else if (is_xml_space(c)) {
      continue;
    } else {
      return std::nullopt;
    }
    if (pads > 0) return std::nullopt;
    ++sixes;
    group = (group << 6) | static_cast<std::uint32_t>(six);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((group >> bits) & 0xFF));
    }
  }
  const std::size_t last_group = sixes % 4;
  if (last_group == 1 || (last_group > 0 && pads < 4 - last_group)) return std::nullopt;
  return out;
}

class Reader {
 public:
  // With `build` false the document is only checked: nothing is kept but
  // the open elements, so a list refused for its size costs no memory.
  explicit Reader(bool build) : build_(build) {}

  IoResult<Value> read(std::string_view document) {
    // The daemon writes UTF-8; the document's own declaration is not asked.
    struct Free {
      void operator()(XML_Parser p) const { XML_ParserFree(p); }
    };
    const std::unique_ptr<std::remove_pointer_t<XML_Parser>, Free> owned(XML_ParserCreate("UTF-8"));
    if (!owned) return IoError{IoErrorKind::InvalidData, "XML property list: no memory for the parser"};
    parser_ = owned.get();
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, &Reader::on_start, &Reader::on_end);
    XML_SetCharacterDataHandler(parser_, &Reader::on_text);
    XML_SetStartDoctypeDeclHandler(parser_, &Reader::on_doctype);
    XML_SetEntityDeclHandler(parser_, &Reader::on_entity_declaration);
    XML_SetSkippedEntityHandler(parser_, &Reader::on_skipped_entity);
    XML_SetProcessingInstructionHandler(parser_, &Reader::on_instruction);
    // Comments and declarations: only to see the parse go on.
    XML_SetDefaultHandlerExpand(parser_, &Reader::on_other);
    // Never read a document type's external definitions (expat's default,
    // said here): they would be fetched from wherever the list names.
    XML_SetParamEntityParsing(parser_, XML_PARAM_ENTITY_PARSING_NEVER);

    // In pieces: expat copies what it is given into a buffer of its own, so
    // a refused list costs no more than a piece; and markup still unfinished
    // after a piece (expat scans it again from its start as each piece
    // arrives, and reads all of a tag's attributes once it ends) is refused
    // once it is longer than kLongestMarkup, so none longer than two pieces
    // is ever read.
    XML_Status status = XML_STATUS_OK;
    for (std::size_t at = 0; status == XML_STATUS_OK;) {
      const std::size_t length = std::min(kPiece, document.size() - at);
      const bool last = at + length == document.size();
      status = XML_Parse(parser_, document.data() + at, static_cast<int>(length), last ? XML_TRUE : XML_FALSE);
      at += length;
      if (last || !reason_.empty()) break;
      if (status == XML_STATUS_OK && at - done_ > kLongestMarkup) {
        reason_ = "markup longer than " + std::to_string(kLongestMarkup) + " bytes";
        break;
      }
    }
    if (!reason_.empty()) return refuse(reason_);
    if (status != XML_STATUS_OK) {
      const XML_Error code = XML_GetErrorCode(parser_);
      return refuse(std::string(XML_ErrorString(code)) + " at line " +
                    std::to_string(XML_GetCurrentLineNumber(parser_)) + ", column " +
                    std::to_string(XML_GetCurrentColumnNumber(parser_)));
    }
    if (!build_) return Value();
    if (pending_.size() != 1) return refuse("no value");  // expat saw the root end: not reached
    return std::move(pending_.front());
  }

 private:
  struct Open {
    Element element;
    std::size_t first = 0;   // where its items start in pending_
    std::size_t values = 0;  // values inside it so far (keys not counted)
    std::size_t keys = 0;    // keys of a dictionary so far
  };

  static IoError refuse(const std::string& why) {
    return IoError{IoErrorKind::InvalidData, "XML property list: " + why};
  }

  // Stops the parse at the first breach; the first reason is kept.
  void fail(std::string why) {
    if (!reason_.empty()) return;
    reason_ = std::move(why);
    XML_StopParser(parser_, XML_FALSE);
  }
  bool stopped() const { return !reason_.empty(); }

  bool charge(std::uint64_t bytes) {
    cost_ += bytes;
    if (cost_ <= kPropertyListMaxValueBytes) return true;
    fail("expands beyond " + std::to_string(kPropertyListMaxValueBytes) + " bytes");
    return false;
  }

  static Reader& self(void* data) { return *static_cast<Reader*>(data); }

  static void XMLCALL on_doctype(void* data, const XML_Char* name, const XML_Char* /*system_id*/,
                                 const XML_Char* public_id, int has_internal_subset) {
    Reader& r = self(data);
    if (has_internal_subset) return r.fail("internal subset in the document type");
    if (std::string_view(name) != "plist" || !public_id || !is_plist_public_id(public_id)) {
      r.fail("document type <!DOCTYPE " + shown(name) + "> is not the property list's");
    }
  }

  static void XMLCALL on_entity_declaration(void* data, const XML_Char* name, int, const XML_Char*, int,
                                            const XML_Char*, const XML_Char*, const XML_Char*, const XML_Char*) {
    self(data).fail("entity declaration " + shown(name));
  }

  // With an external definition named, expat skips an entity it does not
  // know instead of failing.
  static void XMLCALL on_skipped_entity(void* data, const XML_Char* name, int) {
    self(data).fail("undefined entity &" + shown(name) + ";");
  }

  // No writer of property lists puts any (the XML declaration is none).
  static void XMLCALL on_instruction(void* data, const XML_Char* target, const XML_Char*) {
    self(data).fail("processing instruction <?" + shown(target) + ">");
  }

  static void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char** attributes) {
    Reader& r = self(data);
    r.passed();
    // A tag's attributes are read whole before it is reported: only the
    // plist element's (its version) are taken, and ignored.
    if (attributes[0] && std::string_view(name) != "plist") {
      return r.fail("attribute " + shown(attributes[0]) + " on <" + shown(name) + ">");
    }
    r.start(name);
  }
  static void XMLCALL on_end(void* data, const XML_Char* /*name*/) {
    self(data).passed();
    self(data).end();
  }
  static void XMLCALL on_text(void* data, const XML_Char* text, int length) {
    self(data).passed();
    self(data).text(std::string_view(text, static_cast<std::size_t>(length)));
  }
  static void XMLCALL on_other(void* data, const XML_Char*, int) { self(data).passed(); }

  // Where the markup reported last ends.
  void passed() {
    done_ = static_cast<std::size_t>(XML_GetCurrentByteIndex(parser_) + XML_GetCurrentByteCount(parser_));
  }

  void start(std::string_view name) {
    if (stopped()) return;
    const Name* known = std::find_if(std::begin(kNames), std::end(kNames), [&](const Name& n) { return n.text == name; });
    if (known == std::end(kNames)) return fail("unknown element <" + shown(name) + ">");
    const Element element = known->element;
    Open* parent = open_.empty() ? nullptr : &open_.back();
    if (parent && (element == Element::Plist || (!is_container(parent->element) && parent->element != Element::Plist))) {
      return fail("element <" + shown(name) + "> inside <" + std::string(name_of(parent->element)) + ">");
    }
    if (element == Element::Plist) {
      open_.push_back({element, pending_.size()});
      return;
    }
    if (element == Element::Key) {
      if (!parent || parent->element != Element::Dict) return fail("key outside a dictionary");
      if (parent->keys > parent->values) return fail("key without a value in a dictionary");
      if (parent->keys == kPropertyListMaxDictionaryKeys) {
        return fail("more than " + std::to_string(kPropertyListMaxDictionaryKeys) + " keys in one dictionary");
      }
    } else if (parent && parent->element == Element::Dict && parent->keys == parent->values) {
      return fail("value without a key in a dictionary");
    } else if (parent && parent->element == Element::Plist && parent->values > 0) {
      return fail("more than one value in <plist>");
    }
    if (!charge(kPropertyListNodeBytes)) return;
    if (is_container(element)) {
      if (containers_ == kPropertyListMaxNesting) {
        return fail("nested deeper than " + std::to_string(kPropertyListMaxNesting) + " levels");
      }
      ++containers_;
    }
    text_.clear();
    open_.push_back({element, pending_.size()});
  }

  void text(std::string_view piece) {
    if (stopped() || open_.empty()) return;
    const Element element = open_.back().element;
    if (holds_text(element)) {
      if (!charge(piece.size())) return;
      if (build_) text_.append(piece);
      return;
    }
    if (std::all_of(piece.begin(), piece.end(), is_xml_space)) return;
    fail("text inside <" + std::string(name_of(element)) + ">");
  }

  void end() {
    if (stopped()) return;
    const Open done = open_.back();
    open_.pop_back();
    if (done.element == Element::Plist) {
      if (done.values == 0) fail("no value in <plist>");
      return;
    }
    if (is_container(done.element)) {
      --containers_;
      if (done.keys > done.values) return fail("key without a value in a dictionary");
    }
    if (build_) {
      auto value = make(done);
      if (!value) return;
      pending_.push_back(std::move(*value));
    }
    if (open_.empty()) return;
    Open& parent = open_.back();
    if (done.element == Element::Key) {
      ++parent.keys;
    } else {
      ++parent.values;
    }
  }

  // The value of an element that just ended, from its text or its items.
  std::optional<Value> make(const Open& done) {
    switch (done.element) {
      case Element::Array:
      case Element::Dict: {
        Value* items = pending_.data() + done.first;
        const std::size_t count = pending_.size() - done.first;
        if (done.element == Element::Dict && !unique_keys(items, count)) return std::nullopt;
        Value value =
            Value::container(done.element == Element::Dict ? Kind::Dictionary : Kind::Array, items, count);
        pending_.resize(done.first);
        return value;
      }
      case Element::Key:
      case Element::String:
        return Value::with_text(Kind::String, text_);
      case Element::Integer: {
        const Integer integer = integer_of(text_);
        if (!integer.refused.empty()) {
          fail("<integer> " + integer.refused + ": \"" + shown(text_) + "\"");
          return std::nullopt;
        }
        // One beyond 64 bits is kept as no integer at all, never clamped.
        return integer.fits ? Value::scalar(Kind::Integer, integer.bits) : Value::scalar(Kind::WideInteger, 0);
      }
      case Element::Real: {
        const auto real = real_of(text_);
        if (!real) {
          fail("<real> that is not a number: \"" + shown(text_) + "\"");
          return std::nullopt;
        }
        std::uint64_t bits = 0;
        std::memcpy(&bits, &*real, sizeof bits);
        return Value::scalar(Kind::Real, bits);
      }
      case Element::True:
        return Value::scalar(Kind::Boolean, 1);
      case Element::False:
        return Value::scalar(Kind::Boolean, 0);
      case Element::Data: {
        const auto bytes = base64_decoded(text_);
        if (!bytes) {
          fail("<data> that is not base64");
          return std::nullopt;
        }
        return Value::with_text(Kind::Data, *bytes);
      }
      case Element::Date:
        if (!is_date(text_)) {
          fail("<date> that is not a date: \"" + shown(text_) + "\"");
          return std::nullopt;
        }
        return Value::with_text(Kind::Date, text_);
      case Element::Plist:
        break;
    }
    return std::nullopt;
  }

  // Whether the dictionary's keys (every other item, from the first) are all
  // different: sorted, so that no key chosen by the sender costs more than
  // its share of one sort.
  bool unique_keys(const Value* items, std::size_t count) {
    std::vector<std::string_view> keys;
    keys.reserve(count / 2);
    for (std::size_t i = 0; i < count; i += 2) keys.push_back(items[i].text());
    std::sort(keys.begin(), keys.end());
    const auto twice = std::adjacent_find(keys.begin(), keys.end());
    if (twice == keys.end()) return true;
    fail("key \"" + shown(*twice) + "\" twice in one dictionary");
    return false;
  }

  // What expat is given at once, and the longest markup (a tag, a comment,
  // a declaration) it is left to finish: a few times what any writer puts in
  // one, small enough that what expat does with it takes a few ms.
  static constexpr std::size_t kPiece = std::size_t{256} << 10;
  static constexpr std::size_t kLongestMarkup = std::size_t{256} << 10;

  const bool build_;
  XML_Parser parser_ = nullptr;
  std::size_t done_ = 0;  // where the markup reported last ends
  std::string reason_;
  std::uint64_t cost_ = 0;
  std::size_t containers_ = 0;
  std::vector<Open> open_;      // at most the nesting limit and two more
  std::vector<Value> pending_;  // finished items of the open containers, then the root
  std::string text_;            // the text of the open leaf so far
};

}  // namespace

IoResult<Value> read_xml_property_list(std::string_view document) {
  // Each value and key costs a node, and its start tag is a '<' not followed
  // by '/'; text takes no more than the document holds. Only a list that
  // could take more than the limit is first checked without keeping
  // anything, so that one that does is refused before its tree is built.
  std::size_t starts = 0;
  for (std::size_t at = document.find('<'); at != std::string_view::npos; at = document.find('<', at + 1)) {
    starts += at + 1 == document.size() || document[at + 1] != '/';
  }
  const std::uint64_t most = std::uint64_t{starts} * kPropertyListNodeBytes + document.size();
  if (most > kPropertyListMaxValueBytes) {
    auto checked = Reader(false).read(document);
    if (!checked) return checked;
  }
  return Reader(true).read(document);
}

}  // namespace zorvik
