/*
 * Counts how often the same pair of feature and threshold occurs and gives short codes to repeated
 * pairs. Callers add all nodes first, then run calcTop, and then ask getCode. Later additions
 * change no code until calcTop runs again.
 */
#include "ai/decision_tree/DTreePlainHist.h"

#include <algorithm>
#include <iostream>
#include <vector>

namespace kestrova {

DTreePlainHist::DTreePlainHist() = default;

DTreePlainHist::~DTreePlainHist() = default;

void DTreePlainHist::add(int featureIndex, double threshold)
{
  ++hist[Key(featureIndex, threshold)];
}

void DTreePlainHist::calcTop(int n)
{
  std::vector<std::pair<Key, int32_t>> ordered(hist.begin(), hist.end());
  // A stable sort keeps the map's key order among equal counts, so the codes do not depend on the
  // order of the additions.
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  int64_t total = 0;
  for (const auto& entry : ordered)
    total += entry.second;
  codes.clear();
  int64_t saved = 0;
  if (n > 0 && !hist.empty()) {
    for (size_t i = 0; i < ordered.size(); ++i) {
      // Counts fall from here on, so no repeated pair follows. Counts 3, 2, 1 with n = 5 give N0
      // and N1, and saved is 2 + 1 = 3 of 6.
      if (ordered[i].second == 1)
        break;
      codes[ordered[i].first] = "N" + std::to_string(i);
      saved += ordered[i].second - 1;
      if (static_cast<int64_t>(i) + 1 >= n)
        break;
    }
  }
  if (verbose)
    std::cout << saved << " duplicate nodes out of " << total << " saved." << std::endl;
}

std::string DTreePlainHist::getCode(int featureIndex, double threshold) const
{
  const auto it = codes.find(Key(featureIndex, threshold));
  return it == codes.end() ? std::string() : it->second;
}

void DTreePlainHist::debugPrint(const std::string& title,
                                Verbosity verbosity,
                                std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  out << "Plain hist " << title << ": " << std::endl;
  for (const auto& [key, count] : hist)
    out << "Ind=" << key.first << ", threshold=" << key.second << " count=" << count
        << std::endl;
  out << "Codes:" << std::endl;
  for (const auto& [key, code] : codes)
    out << "Ind=" << key.first << ", threshold=" << key.second
        << " count=" << hist.at(key) << " code=" << code << std::endl;
}

} // namespace kestrova
