// The convolution operation of the ciphertext tile tensor.

#include "math/CTileTensor.h"
#include "math/TTConvolution.h"

namespace kestrova {

// Convolves this tensor with filters by handing the work to TTConvolution. Diagonalized shapes are
// reported as an error first, and biases is passed on as the pointer it came in as.
CTileTensor CTileTensor::getConvolution(const CTileTensor& filters,
                                        const CTileTensor* biases,
                                        int strideRows,
                                        int strideCols) const
{
  if (shape.isDiagonalized())
    shape.reportError(
        "This convolution method currently doesn't work with a diagonal shape",
        -1);
  return TTConvolution::getConvolution(*this, filters, biases, strideRows,
                                       strideCols);
}

} // namespace kestrova
