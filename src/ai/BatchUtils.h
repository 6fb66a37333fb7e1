#ifndef KESTROVA_AI_BATCHUTILS_H_
#define KESTROVA_AI_BATCHUTILS_H_

#include <memory>
#include <optional>
#include <vector>

namespace kestrova {

class CTileTensor;
class DoubleTensor;

/// Decides how many samples one encrypted batch holds, cuts plain tensors
/// into batches and joins them again. A list of batches is indexed first by
/// batch, then by item (model input or output). Static functions without
/// state: they may run concurrently.
class BatchUtils
{
public:
  using Tensors = std::vector<std::shared_ptr<const DoubleTensor>>;

  BatchUtils() = delete;

  /// The batch size by which given inputs are divided, or empty for one
  /// batch holding every sample: the fixed requirement when set; out of fit
  /// mode the system batch size when there is a batch dimension; in fit mode
  /// the fit batch size (assertion "hasBatchDim" when it is set without a
  /// batch dimension).
  static std::optional<int> computeBatchSizeForInputDivision(
      bool hasBatchDim,
      bool fitMode,
      std::optional<int> fitBatchSize,
      int systemBatchSize,
      std::optional<int> requirementForFixedBatchSize);

  /// The number of samples of a generated random input: the fixed
  /// requirement, else in fit mode the fit batch size when set, else the
  /// system batch size.
  static int computeBatchSizeForRandomGeneration(
      bool fitMode,
      std::optional<int> fitBatchSize,
      int systemBatchSize,
      std::optional<int> requirementForFixedBatchSize);

  /// The common original size of dimension dim of the tile tensors; -1 for
  /// an empty list. Different sizes throw std::runtime_error "Received
  /// multiple input items with different number of elements along the batch
  /// dimension (item 0 has <n> elements while item <i> has <m>".
  static int getBatchSizeAndVerifyAllSame(
      const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
      int dim);

  /// Cuts every tensor along dim into slices of batchSize samples (the last
  /// one holds the remainder); batch b holds slice b of every tensor. Every
  /// tensor must have the size of the first along dim, else std::runtime_error
  /// "HE model bad inputs: all inputs must have the same number of elements
  /// along the batch dimension. ..."; data must not be empty (assertion).
  static std::vector<Tensors> extractBatches(const Tensors& data,
                                             int dim,
                                             int batchSize);

  /// Item i of the result is the concatenation along dim of item i of every
  /// batch, in batch order. batches must not be empty and every batch must
  /// hold as many items as the first (assertions).
  static Tensors joinBatches(const std::vector<Tensors>& batches, int dim);
};

} // namespace kestrova

#endif // KESTROVA_AI_BATCHUTILS_H_
