// Sorting helpers on plain vectors, for any part of the engine.
#ifndef KELAVANT_CORE_SORTED_H_
#define KELAVANT_CORE_SORTED_H_

#include <algorithm>
#include <vector>

namespace kelavant {

// Sorts `v` ascending and drops repeated elements.
template <class T>
void sort_unique(std::vector<T>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

}  // namespace kelavant

#endif  // KELAVANT_CORE_SORTED_H_
