/*
 * Scores stored experience cases against a query embedding by dot product and turns the nearest
 * cases' labels into votes or temperature-weighted class probabilities. The leave-one-out routines
 * take each sampled case out of the pool, predict its label from the remaining cases and count
 * hits. That gives a vote accuracy, a trust figure above the majority-label baseline, and a best k
 * and temperature from a fixed grid. CaseMatrix packs equal-width embeddings into lane-interleaved
 * blocks so one query is scored against many cases per pass, and it is built once per
 * leave-one-out run and reused for every held-out case.
 */
#include "core/system1/decide.h"

// Experience arithmetic: neighbours, votes, leave-one-out figures, trust and
// the search over the k and temperature grid.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "core/json/json.h"
#include "core/system1/decide/internal.h"
#include "core/unicode.h"

namespace kelavant::decide {

using internal::rank_key;

namespace {

// Held-out cases of the leave-one-out figures.
constexpr std::size_t kLooSample = 2000;
// The neighbour count and temperature of memory_trust's vote.
constexpr std::size_t kTrustK = 8;
constexpr double kTrustTemperature = 0.2;
// The search grid of best_knn_by_loo, k-major.
constexpr std::array<std::uint64_t, 6> kGridK = {1, 2, 4, 8, 16, 32};
constexpr std::array<double, 5> kGridTemperature = {0.02, 0.05, 0.1, 0.2, 1.0};
// Thirty cells, indexed ki * 5 + ti, so cell 7 is k = 2 with temperature 0.1.
constexpr std::size_t kGridCells = kGridK.size() * kGridTemperature.size();

// One candidate for a query: its similarity and the label of the case it came from.
struct Neighbour {
  float similarity;
  std::size_t label;
};

// The selection order: larger similarity first. A NaN similarity ranks below
// every number (rank_key), so that the order stays a strict weak ordering
// (unit vectors never produce one); floats compare the same as doubles.
bool nearer(const Neighbour& a, const Neighbour& b) {
  return rank_key(a.similarity) > rank_key(b.similarity);
}

// Moves the k nearest neighbours to the front (in no particular order).
// REQUIRES: k <= list.size().
void select_top(std::vector<Neighbour>& list, std::size_t k) {
  // With k of zero nothing is chosen, and with k at or above the size every element already
  // belongs to the top k.
  if (k == 0 || k >= list.size()) return;
  // Placing the k-th nearest at index k - 1 leaves every nearer neighbour before it.
  std::nth_element(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(k - 1), list.end(),
                   nearer);
}

// The norm is floored at 1e-12, so a zero vector comes back as zeros instead of NaNs.
std::vector<float> unit(std::span<const float> v) {
  float sum = 0.0f;
  for (float x : v) sum += x * x;
  const float norm = std::fmax(std::sqrt(sum), 1e-12f);
  std::vector<float> out(v.begin(), v.end());
  for (float& x : out) x /= norm;
  return out;
}

// Similarities of `query` to every case but `skip`.
std::vector<Neighbour> neighbours(std::span<const float> query,
                                  std::span<const ExperienceCase> cases,
                                  std::optional<std::size_t> skip) {
  std::vector<Neighbour> list;
  list.reserve(cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (skip && *skip == i) continue;
    list.push_back({similarity(query, cases[i].embedding), cases[i].label});
  }
  return list;
}

// neighbours(query, matrix.cases(), skip), measured through the matrix.
std::vector<Neighbour> neighbours_of(const internal::CaseMatrix& matrix,
                                     std::span<const float> query,
                                     std::optional<std::size_t> skip) {
  const std::span<const ExperienceCase> cases = matrix.cases();
  // Entries line up with cases by index, so the skipped index refers to the same case in both.
  const std::vector<float> sims = matrix.similarities(query);
  std::vector<Neighbour> list;
  list.reserve(cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (skip && *skip == i) continue;
    list.push_back({sims[i], cases[i].label});
  }
  return list;
}

// Votes of the k nearest neighbours of `list`, one per neighbour, for labels
// below max(class_count, 1).
std::vector<std::uint64_t> nearest_votes(std::vector<Neighbour>& list, std::size_t class_count,
                                         std::uint64_t k) {
  // At least one slot, so a class count of zero still yields a non-empty vote vector for
  // first_argmax.
  const std::size_t classes = std::max<std::size_t>(class_count, 1);
  std::vector<std::uint64_t> votes(classes, 0);
  // k is clamped to the available neighbours: k = 32 with 10 neighbours uses all 10.
  const auto used = static_cast<std::size_t>(std::min<std::uint64_t>(k, list.size()));
  select_top(list, used);
  for (std::size_t i = 0; i < used; ++i) {
    // Labels at or above the class count take a neighbour slot but cast no vote.
    if (list[i].label < classes) ++votes[list[i].label];
  }
  return votes;
}

// Largest similarity of the first k, or minus infinity.
double best_of(const std::vector<Neighbour>& list, std::size_t k) {
  double best = -std::numeric_limits<double>::infinity();
  // REQUIRES: k <= list.size(); with k of zero the result stays minus infinity.
  for (std::size_t i = 0; i < k; ++i) best = std::fmax(best, list[i].similarity);
  return best;
}

// Index of the first largest entry (the lowest class wins a tie).
template <class T>
std::size_t first_argmax(const std::vector<T>& v) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < v.size(); ++i) {
    if (v[i] > v[best]) best = i;
  }
  return best;
}

}  // namespace

// Maps a stored label to its class index: a choice by option text, a score by its number below
// option_count, and a yes/no question by bool, 0/1 or "true"/"false"; anything else is an
// InvalidInput error.
Result<std::size_t> label_index(const Question& question, const json::Value& label) {
  switch (question.kind) {
    case QuestionKind::kChoice: {
      // A non-string label is matched by its JSON text, so the number 3 matches an option labelled
      // "3".
      const std::string text = label.is_string() ? label.as_string() : json::write(label);
      const auto& options = std::get<Criteria::Choice>(question.criteria.value).options;
      for (std::size_t i = 0; i < options.size(); ++i) {
        if (options[i].label == text) return i;
      }
      break;
    }
    case QuestionKind::kScore:
      if (label.is_u64() && label.as_u64() < question.option_count()) {
        return static_cast<std::size_t>(label.as_u64());
      }
      break;
    case QuestionKind::kNoul: {
      if (label.is_bool()) return label.as_bool() ? std::size_t{1} : std::size_t{0};
      if (label.is_u64() && label.as_u64() <= 1) return static_cast<std::size_t>(label.as_u64());
      if (label.is_string()) {
        std::string lower = label.as_string();
        for (char& c : lower) {
          // ASCII-only lowering, so "TRUE" and "True" are both accepted.
          if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        if (lower == "true") return std::size_t{1};
        if (lower == "false") return std::size_t{0};
      }
      break;
    }
  }
  return VantError::InvalidInput("question " + unicode::debug_quote(question.id) + ": bad label " +
                                 json::write(label));
}

// Dot product over the shorter length; it equals the cosine only when both inputs are unit
// vectors.
float similarity(std::span<const float> a, std::span<const float> b) {
  const std::size_t n = std::min(a.size(), b.size());
  float sum = 0.0f;
  for (std::size_t i = 0; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

std::vector<float> unit_vector(std::span<const float> v) { return unit(v); }

// Returns every index up to 2000 cases; above that, 2000 evenly spread indices in ascending order.
std::vector<std::size_t> loo_sample(std::size_t n) {
  std::vector<std::size_t> out;
  if (n <= kLooSample) {
    out.resize(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = i;
    return out;
  }
  out.resize(kLooSample);
  for (std::size_t i = 0; i < kLooSample; ++i) {
    // Widened to 128 bits so i * n cannot overflow; for n = 5000, i = 3 gives 7.
    out[i] = static_cast<std::size_t>(static_cast<unsigned __int128>(i) * n / kLooSample);
  }
  return out;
}

// Normalises the query, keeps its k most similar cases and weights each by exp((similarity - best)
// / t), summing weights per label and normalising to probabilities.
Knn knn(std::span<const float> query, std::span<const ExperienceCase> cases,
        std::size_t class_count, double temperature, std::uint64_t k) {
  std::vector<Neighbour> list = neighbours(unit(query), cases, std::nullopt);
  const auto used = static_cast<std::size_t>(std::min<std::uint64_t>(k, list.size()));
  select_top(list, used);
  const double best = best_of(list, used);
  // The floor keeps a zero or negative temperature from dividing by zero.
  const double t = std::fmax(temperature, 1e-6);
  Knn out;
  out.neighbours = used;
  out.probabilities.assign(class_count, 0.0);
  for (std::size_t i = 0; i < used; ++i) {
    if (list[i].label < class_count) {
      // Subtracting the best keeps exponents at or below zero: similarities 0.9 and 0.8 at t = 0.1
      // weigh 1 and about 0.37.
      out.probabilities[list[i].label] += std::exp((list[i].similarity - best) / t);
    }
  }
  double s = 0.0;
  for (double p : out.probabilities) s += p;
  // When no neighbour counted, the sum is floored and every probability stays zero.
  s = std::fmax(s, 1e-12);
  for (double& p : out.probabilities) p /= s;
  return out;
}

std::vector<std::uint64_t> votes_excluding(std::span<const float> query,
                                           std::span<const ExperienceCase> cases,
                                           std::size_t class_count, std::uint64_t k,
                                           std::optional<std::size_t> left_out) {
  std::vector<Neighbour> list = neighbours(unit(query), cases, left_out);
  return nearest_votes(list, class_count, k);
}

// Fraction of sampled cases whose plain majority vote among their k nearest other cases names
// their own label.
double loo_vote_accuracy(std::span<const ExperienceCase> cases, std::size_t class_count,
                         std::uint64_t k) {
  // A single case has no other case to vote, and k of zero casts no votes.
  if (cases.size() < 2 || k == 0) return 0.0;
  const std::vector<std::size_t> sample = loo_sample(cases.size());
  const internal::CaseMatrix matrix(cases);
  std::size_t hits = 0;
  for (std::size_t s : sample) {
    // votes_excluding(case s, cases, class_count, k, s).
    std::vector<Neighbour> list = neighbours_of(matrix, unit(cases[s].embedding), s);
    if (first_argmax(nearest_votes(list, class_count, k)) == cases[s].label) ++hits;
  }
  return static_cast<double>(hits) / static_cast<double>(sample.size());
}

// Share of the sample held by its most common label, the hit rate of always guessing that label.
double label_share(std::span<const ExperienceCase> cases, std::size_t class_count) {
  const std::vector<std::size_t> sample = loo_sample(cases.size());
  if (sample.empty()) return 0.0;
  const std::size_t classes = std::max<std::size_t>(class_count, 1);
  std::vector<std::size_t> per_label(classes, 0);
  for (std::size_t s : sample) {
    if (cases[s].label < classes) ++per_label[cases[s].label];
  }
  return static_cast<double>(*std::max_element(per_label.begin(), per_label.end())) /
         static_cast<double>(sample.size());
}

// Leave-one-out accuracy of a softmax vote over up to eight neighbours, rescaled so the
// majority-label share maps to 0 and perfect accuracy to 1.
double memory_trust(std::span<const ExperienceCase> cases, std::size_t class_count) {
  const std::size_t n = cases.size();
  if (n < 4) return 0.0;
  const std::size_t classes = std::max<std::size_t>(class_count, 1);
  std::vector<std::size_t> per_label(classes, 0);
  for (const ExperienceCase& c : cases) {
    if (c.label < classes) ++per_label[c.label];
  }
  const double base = static_cast<double>(*std::max_element(per_label.begin(), per_label.end())) /
                      static_cast<double>(n);
  // A single-label pool leaves nothing to learn and would make 1 - base zero below.
  if (base >= 1.0) return 0.0;

  const std::vector<std::size_t> sample = loo_sample(n);
  // The held-out case is excluded, so at most n - 1 neighbours exist.
  const std::size_t k = std::min(kTrustK, n - 1);
  const internal::CaseMatrix matrix(cases);
  std::size_t hits = 0;
  for (std::size_t s : sample) {
    std::vector<Neighbour> list = neighbours_of(matrix, cases[s].embedding, s);
    select_top(list, k);
    const double best = best_of(list, k);
    std::vector<double> votes(classes, 0.0);
    for (std::size_t i = 0; i < k; ++i) {
      if (list[i].label < classes) {
        votes[list[i].label] += std::exp((list[i].similarity - best) / kTrustTemperature);
      }
    }
    // Here the higher class wins a tie.
    std::size_t predicted = 0;
    for (std::size_t c = 1; c < classes; ++c) {
      if (votes[c] >= votes[predicted]) predicted = c;
    }
    if (predicted == cases[s].label) ++hits;
  }
  const double accuracy = static_cast<double>(hits) / static_cast<double>(sample.size());
  // With base 0.5 and accuracy 0.8 this gives 0.6; accuracy below the baseline clamps to 0.
  return std::clamp((accuracy - base) / (1.0 - base), 0.0, 1.0);
}

// Scores every k and temperature pair of the grid by leave-one-out accuracy over the sample and
// returns the best accuracy with its k and temperature; fewer than two cases give a default
// KnnChoice.
KnnChoice best_knn_by_loo(std::span<const ExperienceCase> cases, std::size_t class_count) {
  const std::size_t n = cases.size();
  if (n < 2) return KnnChoice{};
  const std::size_t classes = std::max<std::size_t>(class_count, 1);
  // The largest grid k is 32, but no more than n - 1 neighbours exist.
  const std::size_t top = std::min<std::size_t>(n - 1, kGridK.back());
  const std::vector<std::size_t> sample = loo_sample(n);

  const internal::CaseMatrix matrix(cases);
  std::array<std::size_t, kGridCells> totals{};
  std::vector<double> votes(classes);
  for (std::size_t s : sample) {
    std::vector<Neighbour> list = neighbours_of(matrix, cases[s].embedding, s);
    select_top(list, top);
    list.resize(top);
    // Sorted nearest first, the first `used` entries are the nearest neighbours for every k, so
    // one sort serves all grid cells.
    std::stable_sort(list.begin(), list.end(), nearer);
    const double best = list.empty() ? 0.0 : list.front().similarity;
    for (std::size_t ki = 0; ki < kGridK.size(); ++ki) {
      // Grid k values above top collapse to top and score like it.
      const auto used = static_cast<std::size_t>(std::min<std::uint64_t>(kGridK[ki], top));
      for (std::size_t ti = 0; ti < kGridTemperature.size(); ++ti) {
        std::fill(votes.begin(), votes.end(), 0.0);
        for (std::size_t i = 0; i < used; ++i) {
          if (list[i].label < classes) {
            votes[list[i].label] += std::exp((list[i].similarity - best) / kGridTemperature[ti]);
          }
        }
        if (first_argmax(votes) == cases[s].label) ++totals[ki * kGridTemperature.size() + ti];
      }
    }
  }
  // max_element takes the first maximum, so in this k-major order a tie goes to the smaller k,
  // then the smaller temperature.
  const std::size_t cell =
      static_cast<std::size_t>(std::max_element(totals.begin(), totals.end()) - totals.begin());
  return KnnChoice{static_cast<double>(totals[cell]) / static_cast<double>(sample.size()),
                   kGridK[cell / kGridTemperature.size()],
                   kGridTemperature[cell % kGridTemperature.size()]};
}

}  // namespace kelavant::decide

namespace kelavant::decide::internal {

// Keeps a view of the cases, which must outlive the matrix; it packs embeddings only if all share
// the first case's width.
CaseMatrix::CaseMatrix(std::span<const ExperienceCase> cases) : cases_(cases) {
  width_ = cases.empty() ? 0 : cases.front().embedding.size();
  uniform_ = std::all_of(cases.begin(), cases.end(),
                         [&](const ExperienceCase& c) { return c.embedding.size() == width_; });
  if (!uniform_) return;
  // Each block holds kLanes cases as width_ rows of kLanes floats; the last block is zero-padded.
  blocks_.assign((cases.size() + kLanes - 1) / kLanes * width_ * kLanes, 0.0f);
  for (std::size_t c = 0; c < cases.size(); ++c) {
    // Case c sits in block c / kLanes at lane c % kLanes, and its component i is kLanes floats
    // further per step of i.
    float* column = blocks_.data() + c / kLanes * width_ * kLanes + c % kLanes;
    for (std::size_t i = 0; i < width_; ++i) column[i * kLanes] = cases[c].embedding[i];
  }
}

// Returns one dot product per case, in case order, over min(query length, embedding width)
// components.
std::vector<float> CaseMatrix::similarities(std::span<const float> query) const {
  std::vector<float> out(cases_.size());
  // Mixed widths were never packed, so each case is scored one at a time.
  if (!uniform_) {
    for (std::size_t c = 0; c < cases_.size(); ++c) {
      out[c] = similarity(query, cases_[c].embedding);
    }
    return out;
  }
  // Four lanes to a vector register; kLanes / 4 registers of sums.
  using Lanes = float __attribute__((vector_size(16)));
  constexpr std::size_t kWidth = 4;
  constexpr std::size_t kVectors = kLanes / kWidth;
  const std::size_t length = std::min(query.size(), width_);
  for (std::size_t first = 0; first < cases_.size(); first += kLanes) {
    Lanes sums[kVectors] = {};
    // The block start first / kLanes * width_ * kLanes equals first * width_, because first is a
    // multiple of kLanes.
    const float* block = blocks_.data() + first * width_;
    for (std::size_t i = 0; i < length; ++i) {
      const Lanes q = {query[i], query[i], query[i], query[i]};
      const float* row = block + i * kLanes;
      for (std::size_t v = 0; v < kVectors; ++v) {
        Lanes x;
        // memcpy loads four floats without assuming the block is aligned for the vector type.
        std::memcpy(&x, row + v * kWidth, sizeof x);
        sums[v] += q * x;
      }
    }
    float all[kLanes];
    std::memcpy(all, sums, sizeof all);
    // Lanes past the last case are padding and are dropped.
    const std::size_t end = std::min(kLanes, cases_.size() - first);
    std::copy(all, all + end, out.begin() + static_cast<std::ptrdiff_t>(first));
  }
  return out;
}

}  // namespace kelavant::decide::internal
