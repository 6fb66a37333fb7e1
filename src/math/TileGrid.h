#ifndef KESTROVA_MATH_TILEGRID_H_
#define KESTROVA_MATH_TILEGRID_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "hebase/utils/ParallelUtils.h"

namespace kestrova {

class HeContext;

/// The grid of tiles of a tile tensor: extents (the external sizes), their
/// column-major strides (dim 0 contiguous) and one tile per position in flat
/// order. T is CTile or PTile.
///
/// Every tile lives in its own heap object held by a shared pointer, so a
/// tile handed out by reference (for example to Python) stays a live object
/// when the grid is rebuilt; the grid itself never shares a tile with
/// another grid: copies are deep.
template <typename T>
class TileGrid
{
public:
  TileGrid() = default;
  TileGrid(TileGrid&&) noexcept = default;
  TileGrid& operator=(TileGrid&&) noexcept = default;

  /// Deep copies, one tile per iteration of a parallel loop.
  TileGrid(const TileGrid& src) { copyFrom(src); }
  TileGrid& operator=(const TileGrid& src)
  {
    if (this != &src)
      copyFrom(src);
    return *this;
  }

  /// Sets the extents and strides (already validated by the caller) and
  /// resizes the tiles to their product: existing tiles keep their flat
  /// positions, new positions get empty tiles of he, extra ones are dropped.
  void reshape(const HeContext& he,
               std::vector<std::size_t> newExtents,
               std::vector<std::size_t> newStrides)
  {
    std::size_t n = 1;
    for (std::size_t e : newExtents)
      n *= e;
    extents = std::move(newExtents);
    strides = std::move(newStrides);
    if (tiles.size() > n)
      tiles.resize(n);
    tiles.reserve(n);
    while (tiles.size() < n)
      tiles.push_back(std::make_shared<T>(he));
  }

  /// As reshape, but the tiles are the given ones (as many as the product of
  /// the extents), in flat order.
  void assign(std::vector<std::size_t> newExtents,
              std::vector<std::size_t> newStrides,
              std::vector<std::shared_ptr<T>> newTiles)
  {
    extents = std::move(newExtents);
    strides = std::move(newStrides);
    tiles = std::move(newTiles);
  }

  /// A new grid with the extents and strides of src whose tile i is made by
  /// fill(tile, src tile i) from an empty tile of he, one tile per iteration
  /// of a parallel loop.
  template <typename S, typename F>
  static TileGrid transformed(const HeContext& he,
                              const TileGrid<S>& src,
                              F&& fill)
  {
    TileGrid res;
    res.reshape(he, src.getExtents(), src.getStrides());
    ParallelUtils::parallelFor(src.size(), [&](long i) {
      fill(res.at(static_cast<int>(i)), src.at(static_cast<int>(i)));
    });
    return res;
  }

  /// No extents, strides or tiles.
  void clear()
  {
    extents.clear();
    strides.clear();
    tiles.clear();
  }

  bool empty() const { return extents.empty(); }
  int size() const { return static_cast<int>(tiles.size()); }
  const std::vector<std::size_t>& getExtents() const { return extents; }
  const std::vector<std::size_t>& getStrides() const { return strides; }

  T& at(int i) { return *tiles[static_cast<std::size_t>(i)]; }
  const T& at(int i) const { return *tiles[static_cast<std::size_t>(i)]; }
  const std::shared_ptr<T>& ptrAt(int i) const
  {
    return tiles[static_cast<std::size_t>(i)];
  }

private:
  void copyFrom(const TileGrid& src)
  {
    std::vector<std::shared_ptr<T>> copies(src.tiles.size());
    ParallelUtils::parallelFor(static_cast<long>(copies.size()), [&](long i) {
      copies[i] = std::make_shared<T>(*src.tiles[i]);
    });
    extents = src.extents;
    strides = src.strides;
    tiles = std::move(copies);
  }

  std::vector<std::size_t> extents;
  std::vector<std::size_t> strides;
  std::vector<std::shared_ptr<T>> tiles;
};

} // namespace kestrova

#endif // KESTROVA_MATH_TILEGRID_H_
