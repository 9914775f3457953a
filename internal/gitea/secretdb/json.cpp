/*
 * Parses JSON into a tree that can be edited and writes it back compactly. ParseJSON checks the
 * depth, collects the number tokens from the text, then lets nlohmann's SAX parser drive Builder,
 * which grows the tree from the outermost value inwards and takes one token per number event.
 * Objects are sorted and rid of repeated keys as they close, which Member's binary search relies
 * on, and SerializeJSON walks the finished tree.
 */
#include "internal/gitea/secretdb/json.hpp"

#include <algorithm>
#include <deque>
#include <numeric>

#include <nlohmann/json.hpp>

#include "internal/base/jsondepth.hpp"

namespace hovrel::secretdb {

namespace {

// nlohmann hands integers over as values only, which loses "-0"; the number
// tokens are taken from the text instead, in the order the parser meets them.
std::deque<std::string_view> numberTokens(std::string_view s) {
  std::deque<std::string_view> out;
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '"') {
      for (++i; i < s.size() && s[i] != '"'; ++i) {
        // Steps over the escaped character, so that an escaped quote does not end the string;
        // digits inside strings and keys must not count as tokens.
        if (s[i] == '\\') ++i;
      }
      ++i;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      size_t start = i;
      while (i < s.size() && std::string_view("0123456789+-.eE").find(s[i]) != std::string_view::npos) ++i;
      // The tokens are views into the text, which has to outlive the Builder that holds them.
      out.push_back(s.substr(start, i - start));
    } else {
      ++i;
    }
  }
  return out;
}

class Builder : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit Builder(std::deque<std::string_view> numbers) : numbers_(std::move(numbers)) {}

  JSON root;
  std::string error;

  // put's pointer is never null, so as a bool it tells the parser to go on.
  bool null() override { return put(JSON{JSON::Kind::Null}); }
  bool boolean(bool v) override { return put(JSON{v ? JSON::Kind::True : JSON::Kind::False}); }
  bool number_integer(number_integer_t) override { return number(); }
  bool number_unsigned(number_unsigned_t) override { return number(); }
  bool number_float(number_float_t, const string_t&) override { return number(); }
  bool string(string_t& v) override { return put(JSON{JSON::Kind::String, std::move(v)}); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(JSON::Kind::Object); }
  bool key(string_t& k) override {
    // The key waits here until the object closes; its value lands at the same index of the
    // object's items.
    pendingKeys_.back().push_back(std::move(k));
    return true;
  }
  bool end_object() override {
    JSON& obj = *stack_.back();
    std::vector<std::string>& keys = pendingKeys_.back();
    std::vector<size_t> order(keys.size());
    std::iota(order.begin(), order.end(), size_t{0});
    // Sorting indices keeps keys and values paired, and stability keeps repeated keys in text
    // order. {"b":1,"a":2,"b":3} gives the order 1, 0, 2; index 0 is skipped because the next key
    // is also b, leaving a:2 and b:3.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return keys[a] < keys[b]; });
    std::vector<JSON> values;
    for (size_t i = 0; i < order.size(); ++i) {
      // Of a repeated key the last occurrence wins, as in Gitea's decoder.
      if (i + 1 < order.size() && keys[order[i + 1]] == keys[order[i]]) continue;
      obj.keys.push_back(std::move(keys[order[i]]));
      values.push_back(std::move(obj.items[order[i]]));
    }
    obj.items = std::move(values);
    pendingKeys_.pop_back();
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return open(JSON::Kind::Array); }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error = ex.what();
    return false;
  }

 private:
  bool number() {
    // Stops the parse with error left empty, which ParseJSON reports as "invalid JSON".
    if (numbers_.empty()) return false;
    JSON v{JSON::Kind::Number, std::string(numbers_.front())};
    numbers_.pop_front();
    return put(std::move(v));
  }
  JSON* put(JSON v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    JSON& parent = *stack_.back();
    parent.items.push_back(std::move(v));
    // The pointer stays good while this value is open: nothing is added to the parent until the
    // value has closed, so the parent's vector does not move its items.
    return &parent.items.back();
  }
  bool open(JSON::Kind k) {
    JSON* at = put(JSON{k});
    stack_.push_back(at);
    // Only objects get a key list, which is why end_array pops stack_ alone.
    if (k == JSON::Kind::Object) pendingKeys_.emplace_back();
    return true;
  }

  std::deque<std::string_view> numbers_;
  std::vector<JSON*> stack_;
  std::vector<std::vector<std::string>> pendingKeys_;
};

void escape(std::string& out, std::string_view s) {
  out += '"';
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u00";
          out += kHex[(c >> 4) & 0xf];
          out += kHex[c & 0xf];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

void write(std::string& out, const JSON& v) {
  switch (v.kind) {
    case JSON::Kind::Null:
      out += "null";
      return;
    case JSON::Kind::True:
      out += "true";
      return;
    case JSON::Kind::False:
      out += "false";
      return;
    case JSON::Kind::Number:
      out += v.text;
      return;
    case JSON::Kind::String:
      escape(out, v.text);
      return;
    case JSON::Kind::Array:
      out += '[';
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i > 0) out += ',';
        write(out, v.items[i]);
      }
      out += ']';
      return;
    case JSON::Kind::Object:
      out += '{';
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i > 0) out += ',';
        escape(out, v.keys[i]);
        out += ':';
        write(out, v.items[i]);
      }
      out += '}';
      return;
  }
}

}  // namespace

JSON* JSON::Member(std::string_view key) {
  if (kind != Kind::Object) return nullptr;
  auto it = std::lower_bound(keys.begin(), keys.end(), key);
  if (it == keys.end() || *it != key) return nullptr;
  // A key and its value share an index. The pointer leads into the tree, so the caller can change
  // the value in place.
  return &items[static_cast<size_t>(it - keys.begin())];
}

base::Result<JSON> ParseJSON(std::string_view text) {
  // The tree is destroyed and written out recursively.
  if (auto depth = base::CheckJSONDepth(text); !depth) return base::Fail(depth.error());
  Builder b(numberTokens(text));
  // The last argument makes anything after the first value an error, as in "{} x".
  bool ok = nlohmann::json::sax_parse(text, &b, nlohmann::json::input_format_t::json, true);
  if (!ok) return base::Fail(base::Error(b.error.empty() ? "invalid JSON" : b.error));
  return std::move(b.root);
}

std::string SerializeJSON(const JSON& v) {
  std::string out;
  write(out, v);
  return out;
}

}  // namespace hovrel::secretdb
