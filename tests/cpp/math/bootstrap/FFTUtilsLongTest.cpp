// The joined FFT transforms of a large ring on the mockup backend.

#include <gtest/gtest.h>

#include "math/bootstrap/seal/FFTLayer.h"
#include "math/bootstrap/seal/FFTUtils.h"
#include "support/BootstrapLinearSupport.h"

using namespace kestrova;

TEST(FFTUtilsLongTest, JoinedLayersOfTwoToTheFourteenSlots)
{
  // 2^(m/2 + 1) - 1 and 2^(m/2) diagonals for m = 14, in the order of each
  // transform.
  MockupBootstrap mb(1 << 14, uncachedConfig());
  const FFTUtils& fft = *mb.utils->fftUtils;
  struct Case
  {
    const std::vector<FFTLayer>* layers;
    size_t first, second;
  };
  for (const Case& c : {Case{&fft.coef2slotLayers, 128, 255}, Case{&fft.slot2coefLayers, 255, 128},
                        Case{&fft.slot2coefMirrorLayers, 255, 128}}) {
    ASSERT_EQ(c.layers->size(), 2u);
    EXPECT_EQ((*c.layers)[0].encodedCoefs.size(), c.first);
    EXPECT_EQ((*c.layers)[1].encodedCoefs.size(), c.second);
    EXPECT_EQ((*c.layers)[0].rotationSource.size(), c.first);
    EXPECT_EQ((*c.layers)[1].rotationSource.size(), c.second);
  }
}
