#include "core/system1/lru.h"

#include <algorithm>

namespace kelavant {

std::optional<json::Value> Lru::get(std::string_view key) {
  ++tick_;
  auto it = map_.find(key);
  if (it == map_.end()) return std::nullopt;
  it->second.tick = tick_;
  history_.emplace_back(tick_, it->second.key);
  return it->second.answer;
}

void Lru::insert(std::string_view key, json::Value answer) {
  ++tick_;
  auto it = map_.find(key);
  if (it == map_.end()) {
    auto text = std::make_shared<const std::string>(key);
    const std::string_view view = *text;
    it = map_.emplace(view, Entry{std::move(text), json::Value(), 0}).first;
  }
  it->second.answer = std::move(answer);
  it->second.tick = tick_;
  history_.emplace_back(tick_, it->second.key);

  while (map_.size() > capacity_ && !history_.empty()) {
    Use oldest = std::move(history_.front());
    history_.pop_front();
    if (live(oldest)) map_.erase(std::string_view(*oldest.second));
  }

  if (history_.size() > 4 * std::max<std::size_t>(capacity_, 1)) {
    std::deque<Use> kept;
    for (Use& use : history_) {
      if (live(use)) kept.push_back(std::move(use));
    }
    history_ = std::move(kept);
  }
}

bool Lru::live(const Use& use) const {
  auto it = map_.find(std::string_view(*use.second));
  return it != map_.end() && it->second.tick == use.first;
}

}  // namespace kelavant
