#ifndef KESTROVA_HEBASE_MOCKUP_CIRCUITPLAINTEXT_H_
#define KESTROVA_HEBASE_MOCKUP_CIRCUITPLAINTEXT_H_

#include <complex>
#include <cstdint>
#include <memory>
#include <vector>

#include "hebase/mockup/TrackingPlaintext.h"

namespace kestrova {

class CircuitContext;

/// The plaintext of the circuit-recording context: its slot values in the
/// clear and the id under which the circuit knows it (its SET node, or the
/// ENCODE node that CircuitEncoder::encodeWithMTile recorded). Every
/// construction, encode and load takes a new id; a copy keeps the id.
class CircuitPlaintext : public TrackingPlaintext
{
public:
  explicit CircuitPlaintext(const CircuitContext& context);
  CircuitPlaintext(const CircuitPlaintext& src);
  CircuitPlaintext& operator=(const CircuitPlaintext&) = delete;
  ~CircuitPlaintext() override;

  std::shared_ptr<AbstractPlaintext> doClone() const override;

  /// The chain index, the values (int32 count, complex doubles) and the
  /// encoded-from-message-tile flag.
  std::streamoff save(std::ostream& out) const override;

  /// Reads what save writes (at most slotCount() values), then takes a new
  /// id and clears the flag: a loaded plaintext is recorded by its values.
  /// Nothing changes when the read fails.
  std::streamoff load(std::istream& in) override;

  /// A plaintext recorded from a message tile holds no values: target is
  /// recorded as a new ENCODE node at chainIndex reading the same
  /// EXTRACT_MTILE node. Any other plaintext is re-encoded from its values.
  void reencode(AbstractPlaintext& target, int chainIndex) const override;

  /// Ignored: the scale is always 1.
  void setScale(double scale) override;
  double getScale() const override { return 1.0; }

  uint64_t getId() const { return id; }
  const std::vector<std::complex<double>>& getRawValues() const
  {
    return rawVals;
  }
  bool isEncodedFromMTile() const { return encodedFromMTile; }
  /// The EXTRACT_MTILE node a message-tile plaintext was encoded from.
  uint64_t getMTileNodeId() const { return mtileNodeId; }

private:
  friend class CircuitEncoder;

  std::vector<std::complex<double>> rawVals;
  uint64_t id;
  bool encodedFromMTile = false;
  uint64_t mtileNodeId = 0;
  const CircuitContext& circuitContext;
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_MOCKUP_CIRCUITPLAINTEXT_H_
