#ifndef KESTROVA_HEBASE_MTILE_H_
#define KESTROVA_HEBASE_MTILE_H_

#include <complex>
#include <cstddef>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "hebase/Tile.h"

namespace kestrova {

class HeContext;
class AbstractMessage;

/// A message tile: holds unencoded slot values (an AbstractMessage) so that
/// they can travel where tiles travel, for example to a step that encodes
/// them later (Encoder::encode and Encoder::encodeEncrypt accept an MTile).
/// It is not a ciphertext: it supports no arithmetic, and it is never saved
/// or loaded; every such operation throws "not implemented".
class MTile : public Tile
{
  std::shared_ptr<AbstractMessage> impl;

public:
  /// An empty message of the context.
  explicit MTile(const HeContext& he);

  /// A message of n zeros; n must not exceed the context's slot count.
  MTile(const HeContext& he, size_t n);

  ~MTile() override;

  /// Replaces the values.
  void set(const std::vector<std::complex<double>>& vals);

  /// Stores one value; throws std::invalid_argument "MTile::set - invalid
  /// index" unless index < slotCount().
  void set(size_t index, std::complex<double> value);

  /// The values held.
  std::vector<std::complex<double>> getValues() const;

  // ----- Saveable -----

  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;
  int getContextId() const override;

  // ----- Tile -----

  Tile* clone() const override;
  std::shared_ptr<Tile> cloneSharedPtr() const override;
  int64_t getEstimatedMemoryUsageBytes() const override;
  void reduceChainIndex() override;
  void setChainIndex(int chainIndex) override;
  int getChainIndex() const override;
  void setScale(double scale) override;
  double getScale() const override;
  void toDevice(DeviceType type, int deviceId) override;
  Device getCurrentDevice() const override;
  int slotCount() const override;
  bool isEncrypted() const override { return false; }
  void addTo(CTile& target) const override;
  void addToRaw(CTile& target) const override;
  void subFrom(CTile& target) const override;
  void subFromRaw(CTile& target) const override;
  void multiplyToRaw(CTile& target) const override;
  void multiplyTo(CTile& target) const override;
  void rotate(int n) override;

  // ----- Access -----

  const AbstractMessage& getMessage() const { return *impl; }
  AbstractMessage& getMessage() { return *impl; }

  // ----- Saved body -----

  void saveImpl(std::ostream& stream) const override;
  void loadImpl(std::istream& stream) override;
  std::string getClassNameImpl() const override { return "MTile"; }
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_MTILE_H_
