#ifndef KESTROVA_MATH_CTILEREDUCER_H_
#define KESTROVA_MATH_CTILEREDUCER_H_

namespace kestrova {

class CTile;

/// Folds a stream of ciphertext tiles into one result tile with a binary
/// operation, usually CTile::add or CTile::multiply. Subclasses decide the
/// order in which the operation is applied, which matters for products since
/// each one costs a level.
///
/// The result tile is held by reference and overwritten by the first tile
/// pushed; it must outlive the reducer. A reducer keeps copies of the tiles
/// it still has to combine and is used by one thread at a time.
class CTileReducer
{
public:
  /// The operation applied to the accumulator: acc = acc (op) operand.
  using OpFunction = void (*)(CTile& accumulator, const CTile& operand);
  using OpMember = void (CTile::*)(const CTile& operand);

  /// With a member operation of CTile (CTile::add, CTile::multiply, ...).
  CTileReducer(CTile& result, OpMember op);

  /// With a free operation; a null one falls back to nothing and must not be
  /// given.
  CTileReducer(CTile& result, OpFunction op);

  virtual ~CTileReducer();

  CTileReducer(const CTileReducer&) = delete;
  CTileReducer& operator=(const CTileReducer&) = delete;

  /// Adds a tile to the reduction (a copy is kept where needed). A tile of
  /// another context than the result is refused before anything changes.
  virtual void push(const CTile& tile) = 0;

  /// Completes the reduction into the result tile. The base does nothing.
  virtual void flush();

  /// The number of tiles pushed so far.
  int getCount() const { return count; }

  /// Applies the operation: the function when set, otherwise the member
  /// operation on the accumulator.
  void runReduce(CTile& accumulator, const CTile& operand) const;

protected:
  CTile& result;
  OpFunction opFunction = nullptr;
  OpMember opMember = nullptr;
  int count = 0;
};

} // namespace kestrova

#endif // KESTROVA_MATH_CTILEREDUCER_H_
