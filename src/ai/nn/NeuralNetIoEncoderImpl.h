#ifndef KESTROVA_AI_NN_NEURALNETIOENCODERIMPL_H_
#define KESTROVA_AI_NN_NEURALNETIOENCODERIMPL_H_

#include <iosfwd>
#include <memory>
#include <string>

#include "ai/ModelIoEncoderImpl.h"

namespace kestrova {

class ConvolutionNode;

/// The client-side encoder of neural networks: the generic model encoder
/// plus, in the image-to-column mode ("conv_image_to_col"), the rewriting of
/// the input image into columns so that the network's first convolution
/// becomes a matrix product. Every window the convolution's filter visits
/// (rows outer, columns inner) becomes, once per filter, one column of the
/// window's values: an image batch [rows, cols, B] becomes
/// [filterRows * filterCols, outRows * outCols * filters, B]. For that the
/// encoder keeps a weightless copy of the convolution.
///
/// Saved under the class name "NeuralNetIoEncoderImpl": the generic
/// encoder's record, channelsLast (1 byte), imageToColEnabled (1 byte) and,
/// when the latter is set, the convolution's own record (as its save writes
/// it). A refused load leaves the encoder unchanged.
///
/// Immutable once built or loaded; its const operations may run
/// concurrently.
class NeuralNetIoEncoderImpl : public ModelIoEncoderImpl
{
public:
  /// Empty, filled by loading; image-to-column off.
  explicit NeuralNetIoEncoderImpl(const HeContext& he);
  /// From an initialised network; image-to-column off.
  NeuralNetIoEncoderImpl(const HeModel& model, bool channelsLast);
  ~NeuralNetIoEncoderImpl() override;

  /// Keeps a copy of conv without weights and turns image-to-column on.
  void setImageToColDetails(const ConvolutionNode& conv);

  bool getChannelsLast() const { return channelsLast; }
  bool isImageToColEnabled() const { return imageToColEnabled; }
  /// The kept convolution; empty unless image-to-column is on.
  std::shared_ptr<const ConvolutionNode> getConvNode() const { return convNode; }

  /// The generic preprocessing (assertion "originals.size() == (isFitMode() ?
  /// 2 : 1)"), then, with image-to-column, the columns of its one result
  /// (assertion "tmp.size() == 1").
  Inputs preprocess(const Inputs& originals, bool skipScaling) const override;

  /// The input [rows, cols, B] (else the shape-check failure "Expecting shape
  /// ...") in image-to-column form; the input itself when the first input
  /// metadata's tile sizes are 1 in dims 0 and 1. std::out_of_range without
  /// input metadata or without a convolution input shape; std::logic_error
  /// when image-to-column is off.
  std::shared_ptr<const DoubleTensor> imageToCol(
      const std::shared_ptr<const DoubleTensor>& input) const;

  std::string getClassNameImpl() const override { return "NeuralNetIoEncoderImpl"; }
  void saveImpl(std::ostream& out) const override;
  void loadImpl(std::istream& in) override;

private:
  bool channelsLast = true;
  bool imageToColEnabled = false;
  std::shared_ptr<ConvolutionNode> convNode;
};

} // namespace kestrova

#endif // KESTROVA_AI_NN_NEURALNETIOENCODERIMPL_H_
