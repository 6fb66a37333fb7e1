// The round trip of the tile-tensor encoder under real CKKS encryption.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/TTEncoder.h"
#include "support/EncodableLayouts.h"

using namespace kestrova;

TEST(TTEncoderSealTest, EncryptedTensorsComeBackForEveryLayout)
{
  const int slots = 1024;
  std::shared_ptr<HeContext> he = HeContext::create(
      "SEAL_CKKS", HeConfigRequirement::insecure(slots, 1, 40, 10));
  ASSERT_EQ(he->slotCount(), slots);
  const TTEncoder encoder(*he);
  for (const TileLayout& layout : encodableLayouts(slots)) {
    SCOPED_TRACE(layout.name);
    DoubleTensor vals = numberedTensor(layout.shape.getOriginalSizes(false));
    // The first elements, 1, 2 and 3, become -1.875, -1.75 and -1.625, so the encoder also meets
    // negative and fractional values.
    for (int i = 0; i < vals.size(); ++i)
      vals.at(i) = vals.at(i) / 8.0 - 2.0;
    CTileTensor c(*he);
    encoder.encodeEncrypt(c, layout.shape, vals);
    const DoubleTensor back = encoder.decryptDecodeDouble(c);
    // An ASSERT, because the loop below reads back with the flat indexes of vals and needs both
    // tensors to have the same size.
    ASSERT_EQ(back.getShape(), vals.getShape());
    // CKKS is an approximate scheme and its noise changes the low digits, so the comparison needs
    // a tolerance instead of equality.
    for (int i = 0; i < vals.size(); ++i)
      EXPECT_NEAR(back.at(i), vals.at(i), 1e-4) << "element " << i;
  }
}
