// The tests' builder of records, for the units of every module that takes
// them. Test code only.
#ifndef KELAVANT_CORE_LUMENWEAVE_PARSER_TESTING_H_
#define KELAVANT_CORE_LUMENWEAVE_PARSER_TESTING_H_

#include <string>
#include <utility>
#include <vector>

#include "core/lumenweave/parser.h"

namespace kelavant {

// A record with only the fields a test cares about: the links a record makes
// (its data, access points, events) come before its input and logic, which
// only a few tests set.
inline Atf MakeAtf(std::string id, std::string action = "", std::vector<std::string> data = {},
                   std::string access = "", std::string events = "", std::string input = "",
                   std::string logic = "") {
  Atf a;
  a.id = std::move(id);
  a.action = std::move(action);
  a.input = std::move(input);
  a.logic = std::move(logic);
  a.data_connections = std::move(data);
  a.access = std::move(access);
  a.events = std::move(events);
  return a;
}

}  // namespace kelavant

#endif  // KELAVANT_CORE_LUMENWEAVE_PARSER_TESTING_H_
