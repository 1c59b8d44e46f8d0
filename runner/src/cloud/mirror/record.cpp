// The mirror's act records and live-text items.

#include "cloud/mirror/record.hpp"

#include <utility>

#include "cloud/protocol.hpp"
#include "text/text.hpp"

namespace corvane::cloud::mirror::record {

namespace {

using event::Kind;
using json::Value;

constexpr std::string_view ellipsis = "…";

// The UTF-16 units of the character at `at`, and its bytes.
struct Step {
  std::size_t units;
  std::size_t length;
};

Step step_at(std::string_view text, std::size_t at) noexcept {
  const auto scalar = text::decode_at(text, at);
  return {scalar.valid && scalar.point > 0xFFFF ? 2U : 1U, scalar.length};
}

bool is_clean_name(const Value& name) {
  if (!name.is_string())
    return false;
  const auto& text = name.get_ref<const std::string&>();
  if (text.empty() || text::utf16_length(text) > name_limit)
    return false;
  for (std::size_t at = 0; at < text.size();) {
    const auto scalar = text::decode_at(text, at);
    if (scalar.valid && text::is_white_space(scalar.point))
      return false;
    at += scalar.length;
  }
  return true;
}

Value inventory(const Value& loaded) {
  auto list = [&loaded](const char* key) -> const Value* {
    if (!loaded.is_object())
      return nullptr;
    auto at = loaded.find(key);
    return at != loaded.end() && at->is_array() ? &*at : nullptr;
  };
  const Value none = Value::array();
  auto or_none = [&none](const Value* found) -> const Value& { return found ? *found : none; };
  Value servers = Value::array();
  for (const auto& server : or_none(list("mcpServers"))) {
    if (servers.size() >= entries_limit)
      break;
    if (auto fitted = fitted_server(server))
      servers.push_back(std::move(*fitted));
  }
  Value out = Value::object();
  out["plugins"] = entries(or_none(list("plugins")), {"name"}, {"source", "version"});
  out["skills"] = label(or_none(list("skills")));
  out["agents"] = label(or_none(list("agents")));
  out["mcpServers"] = std::move(servers);
  return out;
}

bool mirrored(const event::Event& event) {
  switch (event.kind) {
  case Kind::Prompt:
  case Kind::Reply:
  case Kind::Note:
    return true;
  case Kind::Tool:
    return event.tool.has_value();
  case Kind::Law:
    return event.law && !event.law->id.empty() && event.tool;
  case Kind::Status:
    return event.status.has_value();
  case Kind::Usage:
    return event.usage.has_value();
  case Kind::Hook:
    return event.hook && !event.hook->id.empty();
  default:
    return false;
  }
}

// The record shrunk while it measures past the limit: its tool input and server tools first,
// then its text halved while it can be.
void shrink(Value& record) {
  if (measure(record) <= act_limit)
    return;
  if (auto tool = record.find("tool"); tool != record.end() && tool->is_object())
    tool->erase("input");
  if (auto loaded = record.find("loaded"); loaded != record.end() && loaded->is_object())
    if (auto servers = loaded->find("mcpServers"); servers != loaded->end() && servers->is_array())
      for (auto& server : *servers)
        if (server.is_object())
          server.erase("tools");
  while (measure(record) > act_limit) {
    auto text = record.find("text");
    if (text == record.end() || !text->is_string())
      return;
    const std::size_t half = text::utf16_length(text->get_ref<const std::string&>()) / 2;
    if (half < 1)
      return;
    *text = clipped(text->get_ref<const std::string&>(), half);
  }
}

} // namespace

std::string clipped(std::string_view text, std::size_t limit) {
  if (text::utf16_length(text) <= limit)
    return std::string(text);
  const std::size_t room = limit == 0 ? 0 : limit - 1;
  std::size_t units = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const Step next = step_at(text, at);
    if (units + next.units > room)
      break;
    units += next.units;
    at += next.length;
  }
  std::string out(text.substr(0, at));
  if (limit > 0)
    out += ellipsis;
  return out;
}

void clip_field(Value& object, const char* key, std::size_t limit) {
  if (!object.is_object())
    return;
  auto at = object.find(key);
  if (at != object.end() && at->is_string())
    *at = clipped(at->get_ref<const std::string&>(), limit);
}

Value bounded(const Value& value, std::size_t depth) {
  if (value.is_string())
    return clipped(value.get_ref<const std::string&>(), string_limit);
  if (!value.is_array() && !value.is_object())
    return value;
  if (depth == 0)
    return clipped(json::compact(value), string_limit);
  if (value.is_object())
    return bounded_fields(value, depth - 1);
  Value out = Value::array();
  for (const auto& element : value) {
    if (out.size() >= members_limit)
      break;
    out.push_back(bounded(element, depth - 1));
  }
  return out;
}

Value bounded_fields(const Value& object, std::size_t depth) {
  Value out = Value::object();
  std::size_t kept = 0;
  for (auto it = object.begin(); it != object.end() && kept < members_limit; ++it) {
    if (text::utf16_length(it.key()) > key_limit)
      continue;
    out[it.key()] = bounded(it.value(), depth);
    ++kept;
  }
  return out;
}

void fit_output(Value& tool, const event::Event& event) {
  auto output = tool.find("output");
  if (output == tool.end() || !output->is_string())
    return;
  const auto& text = output->get_ref<const std::string&>();
  if (text.size() <= output_limit)
    return;
  std::size_t cut = output_limit - ellipsis.size();
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0U) == 0x80U)
    --cut;
  *output = text.substr(0, cut) + std::string(ellipsis);
  tool["outputBytes"] = event.tool && event.tool->output ? event.tool->output->size() : 0U;
}

std::string without_nul(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '\0')
      out += c;
  return out;
}

void without_nul(Value& value) {
  if (value.is_string()) {
    auto& text = value.get_ref<std::string&>();
    if (text.find('\0') != std::string::npos)
      text = without_nul(text);
  } else if (value.is_array()) {
    for (auto& element : value)
      without_nul(element);
  } else if (value.is_object()) {
    std::vector<std::string> marked;
    for (auto it = value.begin(); it != value.end(); ++it)
      if (it.key().find('\0') != std::string::npos)
        marked.push_back(it.key());
    for (const auto& key : marked) {
      Value moved = std::move(value[key]);
      value.erase(key);
      value[without_nul(key)] = std::move(moved);
    }
    for (auto& member : value)
      without_nul(member);
  }
}

std::optional<Value> entry_of(const Value& value, std::initializer_list<const char*> required,
                              std::initializer_list<const char*> optional) {
  if (!value.is_object())
    return std::nullopt;
  Value out = Value::object();
  for (const char* key : required) {
    auto at = value.find(key);
    if (at == value.end() || !at->is_string())
      return std::nullopt;
    out[key] = clipped(at->get_ref<const std::string&>(), name_limit);
  }
  for (const char* key : optional) {
    auto at = value.find(key);
    if (at != value.end() && at->is_string())
      out[key] = clipped(at->get_ref<const std::string&>(), name_limit);
  }
  return out;
}

Value entries(const Value& list, std::initializer_list<const char*> required,
              std::initializer_list<const char*> optional) {
  Value out = Value::array();
  if (!list.is_array())
    return out;
  for (const auto& element : list) {
    if (out.size() >= entries_limit)
      break;
    if (auto entry = entry_of(element, required, optional))
      out.push_back(std::move(*entry));
  }
  return out;
}

Value label(const Value& list) {
  Value out = Value::array();
  if (!list.is_array())
    return out;
  for (const auto& element : list) {
    if (out.size() >= entries_limit)
      break;
    if (element.is_string())
      out.push_back(clipped(element.get_ref<const std::string&>(), name_limit));
  }
  return out;
}

std::optional<Value> fitted_server(const Value& server) {
  auto out = entry_of(server, {"name", "status"}, {"source"});
  if (!out)
    return std::nullopt;
  if (auto tools = server.find("tools"); tools != server.end() && tools->is_array()) {
    Value fitted = Value::array();
    for (const auto& tool : *tools) {
      if (fitted.size() >= tools_limit)
        break;
      if (auto entry = fitted_tools(tool))
        fitted.push_back(std::move(*entry));
    }
    (*out)["tools"] = std::move(fitted);
  }
  return out;
}

std::optional<Value> fitted_tools(const Value& tool) {
  if (!tool.is_object())
    return std::nullopt;
  auto name = tool.find("name");
  if (name == tool.end() || !name->is_string() || name->get_ref<const std::string&>().empty())
    return std::nullopt;
  Value risk(nullptr);
  if (auto at = tool.find("risk"); at != tool.end() && !at->is_null()) {
    if (!at->is_string())
      return std::nullopt;
    const auto& word = at->get_ref<const std::string&>();
    if (word != "low" && word != "read" && word != "high")
      return std::nullopt;
    risk = word;
  }
  Value out = Value::object();
  out["name"] = clipped(name->get_ref<const std::string&>(), name_limit);
  out["risk"] = std::move(risk);
  return out;
}

std::uint64_t measure(const Value& value) noexcept {
  return protocol::payload_bytes(value);
}

std::optional<Value> act_of(const event::Event& event, const redact::Redactor& redactor) {
  if (!mirrored(event))
    return std::nullopt;
  Value record;
  try {
    record = Value(event.to_json());
  } catch (...) {
    return std::nullopt;
  }
  // NULs go before the redactor looks, so a secret spelled with NULs between its letters is
  // found, and again after it.
  without_nul(record);
  redactor.value(record);
  without_nul(record);
  if (!record.is_object())
    return std::nullopt;
  if (event.kind == Kind::Prompt || event.kind == Kind::Reply || event.kind == Kind::Law ||
      event.kind == Kind::Note)
    if (!record.contains("text"))
      record["text"] = "";
  clip_field(record, "text", text_limit);
  if (auto agent = record.find("agent"); agent != record.end() && agent->is_object()) {
    clip_field(*agent, "id", id_limit);
    clip_field(*agent, "name", name_limit);
    clip_field(*agent, "label", name_limit);
  }
  if (auto law = record.find("law"); law != record.end() && law->is_object())
    clip_field(*law, "id", id_limit);
  if (auto hook = record.find("hook"); hook != record.end() && hook->is_object()) {
    clip_field(*hook, "id", id_limit);
    clip_field(*hook, "name", name_limit);
    clip_field(*hook, "subject", name_limit);
    if (auto subject = hook->find("subject"); subject != hook->end() && *subject == "")
      hook->erase(subject);
    clip_field(record, "text", hook_text_limit);
    if (auto text = record.find("text"); text != record.end() && *text == "")
      record.erase(text);
  }
  if (auto tool = record.find("tool"); tool != record.end() && tool->is_object()) {
    auto name = tool->find("name");
    if (name == tool->end() || !is_clean_name(*name))
      return std::nullopt;
    if (auto input = tool->find("input"); input != tool->end()) {
      Value taken = std::move(*input);
      tool->erase(input);
      if (taken.is_object())
        (*tool)["input"] = bounded_fields(taken, input_depth);
    }
    fit_output(*tool, event);
  }
  if (auto loaded = record.find("loaded"); loaded != record.end())
    *loaded = inventory(*loaded);
  shrink(record);
  return record;
}

std::vector<Value> deltas_of(const event::Delta& delta, const redact::Redactor& redactor) {
  Value item;
  try {
    item = Value(delta.to_json());
  } catch (...) {
    return {};
  }
  without_nul(item);
  redactor.value(item);
  without_nul(item);
  std::vector<Value> out;
  if (!item.is_object())
    return out;
  auto text = item.find("text");
  if (text == item.end() || !text->is_string() || text->get_ref<const std::string&>().empty())
    return out;
  const std::string whole = text->get_ref<const std::string&>();
  std::size_t start = 0;
  std::size_t units = 0;
  std::size_t at = 0;
  auto piece = [&](std::size_t end) {
    Value one = item;
    one["text"] = whole.substr(start, end - start);
    out.push_back(std::move(one));
  };
  while (at < whole.size()) {
    const Step next = step_at(whole, at);
    if (units + next.units > piece_limit) {
      piece(at);
      start = at;
      units = 0;
    }
    units += next.units;
    at += next.length;
  }
  piece(whole.size());
  return out;
}

} // namespace corvane::cloud::mirror::record
