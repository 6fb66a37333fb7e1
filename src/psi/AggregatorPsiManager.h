#ifndef KESTROVA_PSI_AGGREGATORPSIMANAGER_H_
#define KESTROVA_PSI_AGGREGATORPSIMANAGER_H_

#include <cstdint>
#include <vector>

#include "hebase/utils/Verbosity.h"

namespace kestrova {

class CTileTensor;
class HeContext;

/// The aggregator of private set intersection. It holds the secret key of
/// the PSI context: it decrypts the masked indicator vectors clients compute
/// over the bins of a source client, keeps the entries of the source's bins
/// in the source's row order and encrypts them again under the FL context.
/// The entries stay masked with the pads of the clients, which the
/// aggregator cannot compute.
///
/// Both contexts are held by reference and must outlive the manager. No
/// operation prints; the verbosity is only stored. Read-only after
/// construction.
class AggregatorPsiManager
{
public:
  AggregatorPsiManager(const HeContext& psiHe, const HeContext& flHe);

  /// Decrypts indicatorVector (PSI context, B entries), writes into out (a
  /// tensor of the FL context) the entry of bin mapping[r] at row r, and
  /// encrypts it at the top of the chain: rows interleaved with the FL slot
  /// count as tile size, then one column of tile size 1. The mapping comes
  /// from another party and is checked before decrypting: an empty mapping
  /// (std::invalid_argument) or an entry not below B (std::out_of_range) is
  /// refused and out is left unchanged.
  void rearrangeIndicatorVector(CTileTensor& out,
                                const CTileTensor& indicatorVector,
                                const std::vector<std::uint64_t>& mapping) const;

  const HeContext& getPsiContext() const { return psiHe; }
  const HeContext& getFlContext() const { return flHe; }

  void setVerbosity(Verbosity v) { verbosity = static_cast<int>(v); }
  Verbosity getVerbosity() const { return static_cast<Verbosity>(verbosity); }

private:
  const HeContext& psiHe;
  const HeContext& flHe;
  int verbosity = VERBOSITY_NONE;
};

} // namespace kestrova

#endif // KESTROVA_PSI_AGGREGATORPSIMANAGER_H_
