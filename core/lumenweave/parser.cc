/*
 * Gives Atf records two JSON writers with the same key order (a value tree and appended compact
 * text), a reader that requires all seven keys, and the entity-tag parsing of markdown.
 * parse_markdown cuts the text with split_blocks, collects each block's tags with the
 * Unicode-class pattern, and turns them into records. The component and block names carry over
 * from block to block until a later tag replaces them, while the data, access, event and function
 * lists start empty in every block.
 */
#include "core/lumenweave/parser.h"

#include <utility>

#include "core/text.h"

namespace kelavant {

namespace {

json::Value string_list(const std::vector<std::string>& items) {
  json::Array a;
  a.reserve(items.size());
  for (const std::string& s : items) a.emplace_back(s);
  return json::Value(std::move(a));
}

}  // namespace

// Access and events are written as their joined strings, not as arrays; only data connections
// become an array.
json::Value to_json(const Atf& atf) {
  json::Object o;
  o.reserve(7);
  o.push_back(std::string(kAtfId), json::Value(atf.id));
  o.push_back(std::string(kAtfAction), json::Value(atf.action));
  o.push_back(std::string(kAtfInput), json::Value(atf.input));
  o.push_back(std::string(kAtfLogic), json::Value(atf.logic));
  o.push_back(std::string(kAtfDataConnections), string_list(atf.data_connections));
  o.push_back(std::string(kAtfAccess), json::Value(atf.access));
  o.push_back(std::string(kAtfEvents), json::Value(atf.events));
  return json::Value(std::move(o));
}

// Escapes every value through json::append_string and writes the keys raw, producing the same keys
// in the same order as to_json without building a tree.
void append_json(std::string& out, const Atf& atf) {
  // The keys need no escapes.
  auto key = [&out](std::string_view k, bool first) {
    out += first ? "\"" : ",\"";
    out += k;
    out += "\":";
  };
  out += '{';
  key(kAtfId, true);
  json::append_string(out, atf.id);
  key(kAtfAction, false);
  json::append_string(out, atf.action);
  key(kAtfInput, false);
  json::append_string(out, atf.input);
  key(kAtfLogic, false);
  json::append_string(out, atf.logic);
  key(kAtfDataConnections, false);
  out += '[';
  for (std::size_t i = 0; i < atf.data_connections.size(); ++i) {
    if (i) out += ',';
    json::append_string(out, atf.data_connections[i]);
  }
  out += ']';
  key(kAtfAccess, false);
  json::append_string(out, atf.access);
  key(kAtfEvents, false);
  json::append_string(out, atf.events);
  out += '}';
}

namespace lumenweave {

namespace {

using text::join;

// The Unicode form of the entity-tag pattern. Compiling it at every call would
// be allowed; caching keeps its white-space class and saves the compile. Never
// destroyed, as every static a call reaches: a call may still be matching on
// another thread while the process exits and runs static destructors.
const Regex& markdown_tag_re() {
  static const Regex& re = *new Regex(entity_tag_pattern(kUnicodeWhiteSpaceClass));
  return re;
}

}  // namespace

// With the ASCII class, "(Data  users)" matches with kind "Data" and name "users"; at least one
// white-space character is required, and the name allows only ASCII letters, digits and
// underscore.
std::string entity_tag_pattern(std::string_view white_space_class) {
  std::string p = "\\((Component|Block|Function|Data|Access|Event)";
  p += white_space_class;
  p += "+([A-Za-z0-9_]+)\\)";
  return p;
}

const Regex& entity_tag_re() {
  static const Regex& re =
      *new Regex(entity_tag_pattern(kAsciiWhiteSpaceClass));  // never destroyed
  return re;
}

// Each search resumes just past the last separator, so "a\n\n\nb" gives "a" and "\nb", and
// "\n\n\n\n" gives three empty pieces.
std::vector<std::string_view> split_blocks(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t begin = 0;
  while (true) {
    const std::size_t at = text.find("\n\n", begin);
    if (at == std::string_view::npos) break;
    out.push_back(text.substr(begin, at - begin));
    begin = at + 2;
  }
  out.push_back(text.substr(begin));
  return out;
}

std::vector<Atf> parse_markdown(std::string_view text) {
  const Regex& re = markdown_tag_re();
  std::vector<Atf> out;
  // Declared outside the loop so a component or block name seen earlier still applies to later
  // blocks; within a block, the last tag of each of the two kinds wins.
  std::string component;
  std::string block_name;
  std::vector<std::string_view> data;
  std::vector<std::string_view> access;
  std::vector<std::string_view> events;
  std::vector<std::string_view> functions;
  for (std::string_view block : split_blocks(text)) {
    data.clear();
    access.clear();
    events.clear();
    functions.clear();
    re.for_each_match(block, [&](const Regex::Match& m) {
      const std::string_view kind = m.group(1);
      const std::string_view name = m.group(2);
      if (kind == "Data") {
        data.push_back(name);
      } else if (kind == "Access") {
        access.push_back(name);
      } else if (kind == "Event") {
        events.push_back(name);
      } else if (kind == "Function") {
        functions.push_back(name);
      } else if (kind == "Component") {
        component.assign(name);
      } else {  // "Block"
        block_name.assign(name);
      }
    });
    // A record lists the block's Data tags, then the component and the block name unless they
    // equal its own id, so a record made for the block name does not list itself; for example
    // "(Component Shop) (Function pay) (Data cart)" gives id "pay" with data ["cart", "Shop"].
    auto add = [&](std::string_view id) {
      Atf atf;
      atf.id.assign(id);
      atf.action = "Dynamic Parse";
      atf.data_connections.reserve(data.size() + 2);
      for (std::string_view d : data) atf.data_connections.emplace_back(d);
      if (!component.empty() && component != id) atf.data_connections.push_back(component);
      if (!block_name.empty() && block_name != id) atf.data_connections.push_back(block_name);
      atf.access = join(access, ",");
      atf.events = join(events, ",");
      out.push_back(std::move(atf));
    };
    // Function tags take precedence, then the block name, then the component; a block that has
    // none of these yields no record.
    if (!functions.empty()) {
      for (std::string_view f : functions) add(f);
    } else if (!block_name.empty()) {
      add(block_name);
    } else if (!component.empty()) {
      add(component);
    }
  }
  return out;
}

}  // namespace lumenweave
}  // namespace kelavant

namespace kelavant::json {

Result<Atf> Reader<Atf>::read(const Value& v, const ReadContext& ctx) {
  // The reader is built once on first call and leaked, like the regexes above, and it lists the
  // seven keys in field order.
  static const StructReader<Atf>& kReader = *new StructReader<Atf>(std::move(  // never destroyed
      StructReader<Atf>("struct Atf")
          .required(kAtfId, &Atf::id)
          .required(kAtfAction, &Atf::action)
          .required(kAtfInput, &Atf::input)
          .required(kAtfLogic, &Atf::logic)
          .required(kAtfDataConnections, &Atf::data_connections)
          .required(kAtfAccess, &Atf::access)
          .required(kAtfEvents, &Atf::events)));
  return kReader.read(v, ctx);
}

}  // namespace kelavant::json
