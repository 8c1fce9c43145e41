/*
 * Turns JSON text into a Value tree and back. Reading lets nlohmann's SAX parser drive Builder:
 * each finished scalar or container goes through add into the innermost open container, or becomes
 * the result when none is open. Writing recurses over the Value tree, copies it into an nlohmann
 * tree and dumps that. A failed read carries a message starting with "JSON: ", while a failed
 * write is just an empty optional.
 */
#include "platform/cf/Json.h"

#include <cmath>
#include <exception>
#include <nlohmann/json.hpp>

namespace ostrel::cf::json {
namespace {

using nlohmann::json;

// Builds values straight from the parser's events, with an explicit stack of open
// containers, so nesting never grows the call stack.
class Builder {
 public:
  explicit Builder(std::size_t maxDepth) : maxDepth_(maxDepth) {}

  bool null() { return add(Value()); }
  bool boolean(bool b) { return add(Value::boolean(b)); }
  bool number_integer(json::number_integer_t v) { return add(Value::integer(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return add(Value::unsignedInteger(v)); }
  bool number_float(json::number_float_t v, const std::string&) {
    // Returning false from an event makes the parser stop, so one bad number rejects the whole
    // text.
    if (!std::isfinite(v)) return fail("number out of range");
    return add(Value::real(v));
  }
  bool string(json::string_t& s) { return add(Value::string(s)); }
  bool binary(json::binary_t&) { return fail("binary values are not JSON"); }
  bool start_object(std::size_t) { return open(true); }
  bool key(json::string_t& k) {
    // The key waits in its frame until the value is complete. A nested container gets a frame of
    // its own, so the outer key is still there when close hands the child over.
    stack_.back().key = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(false); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    return fail(e.what());
  }

  std::optional<Value> result() const { return done_ ? std::optional<Value>(top_) : std::nullopt; }
  const std::string& error() const { return error_; }

 private:
  struct Frame {
    bool isObject;
    Array items;
    Dictionary members;
    std::string key;
  };

  bool fail(std::string message) {
    // The first message wins, and the false result is what stops sax_parse.
    if (error_.empty()) error_ = "JSON: " + std::move(message);
    return false;
  }

  bool add(Value v) {
    if (stack_.empty()) {
      top_ = std::move(v);
      done_ = true;
    } else if (stack_.back().isObject) {
      // A repeated key keeps its last value: {"a":1,"a":2} gives a = 2.
      stack_.back().members.insert_or_assign(std::move(stack_.back().key), std::move(v));
    } else {
      stack_.back().items.push_back(std::move(v));
    }
    return true;
  }

  bool open(bool isObject) {
    // With the default of 512, the 513th container open at once fails. A limit of 0 still lets a
    // lone scalar through.
    if (stack_.size() >= maxDepth_) return fail("nesting too deep");
    stack_.push_back({isObject, {}, {}, {}});
    return true;
  }

  bool close() {
    // The frame must leave the stack first, so that add sees the parent and not the container
    // being closed.
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    return add(frame.isObject ? Value::dictionary(std::move(frame.members))
                              : Value::array(std::move(frame.items)));
  }

  std::size_t maxDepth_;
  std::vector<Frame> stack_;
  Value top_;
  bool done_ = false;
  std::string error_;
};

std::optional<json> toJson(const Value& v) {
  switch (v.type()) {
    case Type::Null:
      return json(nullptr);
    case Type::Boolean:
      return json(*v.asBool());
    case Type::Integer:
      // Has to come first: asInt64 gives nothing for these values, and dereferencing that would be
      // undefined.
      if (v.isUnsignedBeyondInt64()) return json(*v.asUInt64());
      return json(*v.asInt64());
    case Type::Real:
      // JSON has no NaN or infinity. The empty result travels up through every enclosing
      // container, so no partial text is written.
      if (!std::isfinite(*v.asDouble())) return std::nullopt;
      return json(*v.asDouble());
    case Type::String:
      return json(v.asString());
    case Type::Data:
    case Type::Date:
      return std::nullopt;
    case Type::Array: {
      json out = json::array();
      for (const Value& item : v.asArray()) {
        auto j = toJson(item);
        if (!j) return std::nullopt;
        out.push_back(std::move(*j));
      }
      return out;
    }
    case Type::Dictionary: {
      json out = json::object();
      for (const auto& [key, item] : v.asDictionary()) {
        auto j = toJson(item);
        if (!j) return std::nullopt;
        out[key] = std::move(*j);
      }
      return out;
    }
  }
  return std::nullopt;
}

}  // namespace

foundation::Result<Value> read(std::string_view text, std::size_t maxDepth) {
  Builder builder(maxDepth);
  try {
    if (json::sax_parse(text, &builder)) {
      if (std::optional<Value> result = builder.result()) return std::move(*result);
    }
  } catch (const std::exception& e) {
    return foundation::Result<Value>::failure(std::string("JSON: ") + e.what());
  }
  return foundation::Result<Value>::failure(builder.error().empty() ? "JSON: parse failed" : builder.error());
}

std::optional<std::string> write(const Value& value, bool pretty) {
  try {
    auto j = toJson(value);
    if (!j) return std::nullopt;
    // An indent of -1 puts everything on one line. The replace handler writes U+FFFD for malformed
    // UTF-8, where the default handler would throw.
    return j->dump(pretty ? 2 : -1, ' ', false, json::error_handler_t::replace);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace ostrel::cf::json
